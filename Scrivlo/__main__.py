"""Run Scrivlo: ``python -m Scrivlo [--data DIR]`` opens the main window (see ``--help``)."""
import sys

from Scrivlo.app import main

if __name__ == "__main__":
    sys.exit(main())

"""Run Scrivlo: ``python -m Scrivlo`` opens the main window with the descriptor editor."""
import sys
import tkinter
from tkinter import ttk

from Scrivlo import ledgerbox
from Scrivlo.phrasedesk import ChartDescriptor

TITLE = "Scrivlo"
NO_DISPLAY_EXIT = 2


def ensure_library():
    """Create the descriptor library, each category holding the empty placeholder, if there is none."""
    if ledgerbox.load("Descriptors", 1) is False:
        library = {label: [""] for label in ChartDescriptor.LABELS}
        ledgerbox.save("Descriptors", library, True, 1)


def open_main_window():
    """Return a new main window, or None after telling the user on stderr that there is no display."""
    try:
        root = tkinter.Tk()
    except tkinter.TclError as error:
        reason = " ".join(str(error).split())
        print("{}: cannot open a window ({}): a graphical display is needed; "
              "without one, run it under a virtual display: xvfb-run python -m Scrivlo".format(TITLE, reason),
              file=sys.stderr)
        return None
    root.title(TITLE)
    return root


def build(root):
    """Lay out the descriptor editor in a frame of root and return the panel."""
    frame = ttk.Frame(root, padding=10)
    frame.grid(row=0, column=0, sticky="nsew")
    return ChartDescriptor(frame, root)


def main():
    """Run the application until its main window closes; return the exit status."""
    ledgerbox.init()
    ensure_library()
    root = open_main_window()
    if root is None:
        return NO_DISPLAY_EXIT
    build(root)
    root.mainloop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Build the Scrivlo package and its C++ extension modules.

The metadata lives here rather than in pyproject.toml because the setuptools
release that still supports Python 3.6 predates the [project] table.
"""
from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup


def extension(name):
    """Return the extension module Scrivlo.<name>, built from <name>/<name>.cpp."""
    return Pybind11Extension(
        "Scrivlo." + name,
        ["{0}/{0}.cpp".format(name)],
        cxx_std=17,
    )


setup(
    name="Scrivlo",
    version="0.1.0",
    description="Clinical session notes: record store, descriptor editor and dictation",
    python_requires=">=3.6",
    packages=["Scrivlo"],
    ext_modules=[extension("ledgerbox")],
    cmdclass={"build_ext": build_ext},
    zip_safe=False,
)

"""Scrivlo: write clinical session notes from a library of stock phrases.

Submodules:
    ledgerbox   record store (pickle files below this folder)
    phrasedesk  descriptor editor panel (Tk)
    earshot     offline speech recogniser used for dictation

Run the application with ``python -m Scrivlo``.
"""

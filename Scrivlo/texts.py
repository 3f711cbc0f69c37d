"""What text the host keeps: the one rule for phrases, imports, notes and titles.

    check_text(text, where)   raise TextError unless the store and this Tk keep text unchanged
    tk_can_show(text)         whether this Tk can hold text at all (False only where Tcl refuses it)

A text is kept when it is a str without NUL (the panel and C strings end at it), without a lone
surrogate (UTF-8 cannot encode one, so no record or export could hold it) and, with a Tcl that takes
no character beyond U+FFFF (Python 3.6's), without such a character (an emoji), which would stop any
list that holds it from being shown.
"""
import functools
import tkinter


class TextError(ValueError):
    """A text that the store or this Tk would not keep as it is."""


def check_text(text, where):
    """Raise TextError, its message starting with where, unless text is a str kept unchanged."""
    if not isinstance(text, str):
        raise TextError("{} is {}, not text".format(where, type(text).__name__))
    if "\0" in text:
        raise TextError("{} holds a NUL character".format(where))
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise TextError("{} holds a lone surrogate".format(where)) from None
    if not tk_can_show(text):
        raise TextError("{} holds {!r}, a character beyond U+FFFF (such as an emoji) that Tk cannot show "
                        "with this Python".format(where, max(text)))


def tk_can_show(text):
    """Return whether this runtime's Tk can hold text: False only for a character beyond U+FFFF where
    Tcl refuses every string that holds one."""
    return not text or max(text) <= "\uffff" or tcl_takes_astral()


@functools.lru_cache(maxsize=None)
def tcl_takes_astral():
    """Return whether this runtime's Tcl takes characters beyond U+FFFF (Python 3.6's does not)."""
    try:
        tkinter.Tcl().call("string", "length", "\U0001F600")
    except tkinter.TclError:
        return False
    return True

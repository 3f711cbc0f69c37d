"""The editing keys of every text field in the window, and the Edit menu that names them.

    use_editing_keys(root)      Ctrl+Y and Ctrl+Shift+Z redo, Ctrl+A selects all, in every field of root's Tk
    edit_menu(menubar, root)    the Edit menu, acting on the field that has the focus

Tk on X11 gives Ctrl+Y to Paste, after Emacs's "yank": in a notes tool the clipboard may hold another
client's note, and Ctrl+Y is Redo to anyone who has used a word processor. Ctrl+A is likewise
select-all here rather than Emacs's start of line.
"""
import tkinter

# Virtual event, label, the key as the menu shows it.
ACTIONS = (("<<Undo>>", "Undo", "Ctrl+Z"), ("<<Redo>>", "Redo", "Ctrl+Y"), (None, None, None),
           ("<<Cut>>", "Cut", "Ctrl+X"), ("<<Copy>>", "Copy", "Ctrl+C"), ("<<Paste>>", "Paste", "Ctrl+V"),
           (None, None, None), ("<<SelectAll>>", "Select all", "Ctrl+A"))
EMACS_KEYS = (("<<Paste>>", ("<Control-Key-y>", "<Control-Lock-Key-Y>")),
              ("<<LineStart>>", ("<Control-Key-a>", "<Control-Lock-Key-A>")),
              ("<<SelectLineStart>>", ("<Control-Key-A>", "<Control-Lock-Key-a>")))
OWN_KEYS = (("<<Redo>>", ("<Control-Key-y>", "<Control-Lock-Key-Y>", "<Control-Key-Z>", "<Control-Lock-Key-z>")),
            ("<<SelectAll>>", ("<Control-Key-a>", "<Control-Lock-Key-A>")))


def use_editing_keys(root):
    """Give the keys their word-processor meaning in every widget of root's Tk."""
    for event, sequences in EMACS_KEYS:
        root.event_delete(event, *sequences)
    for event, sequences in OWN_KEYS:
        root.event_add(event, *sequences)


def act_on_focus(root, event):
    widget = root.focus_get()
    if widget is not None:
        widget.event_generate(event)


def edit_menu(menubar, root):
    menu = tkinter.Menu(menubar, tearoff=False)
    for event, label, accelerator in ACTIONS:
        if event is None:
            menu.add_separator()
        else:
            menu.add_command(label=label, accelerator=accelerator,
                             command=lambda event=event: act_on_focus(root, event))
    return menu

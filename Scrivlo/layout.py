"""A column whose content keeps its natural size and scrolls when the column is smaller.

The descriptor panel lays itself out at about a thousand pixels wide; beside a note on a small screen
it cannot have them all, and scroll bars keep every part of it reachable rather than cut off.
"""
import tkinter
from tkinter import ttk


class ScrolledColumn:
    """A frame of parent (.frame) holding .inside, which grows with the column but never below its
    natural size, with scroll bars for what the column cannot show."""

    def __init__(self, parent):
        self.frame = ttk.Frame(parent)
        self.frame.columnconfigure(0, weight=1)
        self.frame.rowconfigure(0, weight=1)
        self.canvas = tkinter.Canvas(self.frame, highlightthickness=0, borderwidth=0)
        self.canvas.grid(row=0, column=0, sticky="nsew")
        self.down = ttk.Scrollbar(self.frame, orient="vertical", command=self.canvas.yview)
        self.down.grid(row=0, column=1, sticky="ns")
        self.across = ttk.Scrollbar(self.frame, orient="horizontal", command=self.canvas.xview)
        self.across.grid(row=1, column=0, sticky="ew")
        self.canvas.configure(yscrollcommand=self.down.set, xscrollcommand=self.across.set)
        self.inside = ttk.Frame(self.canvas)
        self.window = self.canvas.create_window(0, 0, window=self.inside, anchor="nw")
        self.canvas.bind("<Configure>", lambda event: self.fit())
        self.inside.bind("<Configure>", lambda event: self.canvas.configure(scrollregion=self.canvas.bbox("all")))

    def natural_size(self):
        return self.inside.winfo_reqwidth(), self.inside.winfo_reqheight()

    def fit(self):
        width, height = self.natural_size()
        self.canvas.itemconfigure(self.window, width=max(width, self.canvas.winfo_width()),
                                  height=max(height, self.canvas.winfo_height()))

    def show(self, widget):
        """Scroll the least that brings widget, somewhere in .inside, into view."""
        self.canvas.update_idletasks()
        self.canvas.xview_moveto(self.start(self.canvas.canvasx(0), widget.winfo_rootx() - self.inside.winfo_rootx(),
                                            widget.winfo_width(), self.canvas.winfo_width(), self.inside.winfo_width()))
        self.canvas.yview_moveto(self.start(self.canvas.canvasy(0), widget.winfo_rooty() - self.inside.winfo_rooty(),
                                            widget.winfo_height(), self.canvas.winfo_height(),
                                            self.inside.winfo_height()))

    @staticmethod
    def start(shown_from, position, size, shown, whole):
        """Return where the view along one axis starts (a fraction of whole) to show position..position+size,
        or as much of its start as the view holds."""
        size = size if size < shown else 1
        if position < shown_from:
            shown_from = position
        elif position + size > shown_from + shown:
            shown_from = position + size - shown
        return max(0, shown_from) / max(whole, 1)

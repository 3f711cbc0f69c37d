"""The phrase finder: a search field over every saved phrase and the list of the phrases that match.

    PhraseFinder(parent, source, choose, stamp=None)   the finder in a frame of parent
    insert_joined(text, phrase)                        put a chosen phrase in at a Text's cursor, joined

The list lists the first LISTED matches and says how many more there are: filling a Tk list costs per
row, and a search that matches thousands of phrases is narrowed by typing, not by scrolling.
"""
import tkinter
from tkinter import ttk

from Scrivlo.joining import join

LISTED = 300
NEVER_READ = object()


def insert_joined(text, phrase):
    """Insert phrase at the cursor of the tkinter Text text, joined to the line before the cursor as a
    typist would join it, as one step to undo; show the cursor and give text the focus."""
    text.edit_separator()
    text.insert("insert", join(text.get("insert linestart", "insert"), phrase))
    text.edit_separator()
    text.see("insert")
    text.focus_set()


class HitList(tkinter.Listbox):
    """The list of matches. Text put in at its cursor, as a dictation puts its words into whichever
    widget has the focus, goes into the search field at that field's cursor: a list has no cursor."""

    def __init__(self, parent, search_field, **options):
        super().__init__(parent, **options)
        self.search_field = search_field

    def insert(self, index, *elements):
        if index == tkinter.INSERT:
            self.search_field.insert("insert", "".join(map(str, elements)))
        else:
            super().insert(index, *elements)


class PhraseFinder:
    """Finder in a frame of parent over source(), a list of (category, phrase); choose(phrase) receives
    the phrase that the user picks with Enter or a double-click.

    stamp(), when given, returns a token that changes whenever source() would return something new
    (library.stamp); the finder then reads source() again only when the token has changed.
    """

    def __init__(self, parent, source, choose, stamp=None):
        self.source = source
        self.choose = choose
        self.stamp = stamp
        self.frame = ttk.Frame(parent)
        self.frame.columnconfigure(1, weight=1)
        self.frame.rowconfigure(1, weight=1)
        ttk.Label(self.frame, text="Find phrase:").grid(row=0, column=0, sticky="w")
        self.query = tkinter.StringVar(self.frame)
        self.entry = ttk.Entry(self.frame, textvariable=self.query)
        self.entry.grid(row=0, column=1, columnspan=2, sticky="ew")
        # Tab from the search field reaches the list, where Up, Down and Enter work as in the field.
        self.hits = HitList(self.frame, self.entry, height=10, width=45, exportselection=False,
                            activestyle="none")
        self.hits.grid(row=1, column=0, columnspan=2, sticky="nsew")
        scrollbar = ttk.Scrollbar(self.frame, orient="vertical", command=self.hits.yview)
        scrollbar.grid(row=1, column=2, sticky="ns")
        across = ttk.Scrollbar(self.frame, orient="horizontal", command=self.hits.xview)
        across.grid(row=2, column=0, columnspan=2, sticky="ew")
        self.hits.configure(yscrollcommand=scrollbar.set, xscrollcommand=across.set)
        self.more = ttk.Label(self.frame, wraplength=400, justify="left")
        self.more.grid(row=3, column=0, columnspan=3, sticky="ew")
        self.preview = ttk.Label(self.frame, wraplength=400, justify="left")
        self.preview.grid(row=4, column=0, columnspan=3, sticky="ew")
        self.frame.bind("<Configure>", self.wrap_labels)
        self.query.trace_add("write", lambda *args: self.refilter())
        # The phrases are read anew when the search field gets the focus and when the pointer comes onto
        # the list, never by a click there: rows that moved between the clicks of a double-click would
        # put another phrase than the one clicked into the note.
        self.entry.bind("<FocusIn>", lambda event: self.reload())
        self.hits.bind("<Enter>", lambda event: self.reload())
        for widget in (self.entry, self.hits):
            widget.bind("<Return>", self.pick)
            widget.bind("<KP_Enter>", self.pick)
            widget.bind("<Down>", lambda event: self.move(1))
            widget.bind("<Up>", lambda event: self.move(-1))
        self.hits.bind("<<ListboxSelect>>", lambda event: self.show_preview())
        self.hits.bind("<Double-Button-1>", self.pick)
        self.read_stamp = NEVER_READ
        self.phrases = []
        self.folded = []
        self.shown = []
        self.reload()

    def wrap_labels(self, event):
        for label in (self.more, self.preview):
            label.configure(wraplength=max(event.width - 10, 100))

    def reload(self):
        """Read the phrases anew from the source, unless its stamp says they are unchanged, and filter
        them again if they have changed."""
        # Taken before the read: a write between the two makes the next stamp differ, not get lost.
        stamp = self.stamp() if self.stamp is not None else NEVER_READ
        if stamp is not NEVER_READ and stamp == self.read_stamp:
            return
        phrases = self.source()
        self.read_stamp = stamp
        if phrases == self.phrases:
            return
        self.phrases = phrases
        self.folded = [phrase.casefold() for _, phrase in self.phrases]
        self.refilter()

    def refilter(self):
        """List the first LISTED phrases that hold the query, ignoring case, select the first, and say
        how many more match."""
        query = self.query.get().casefold()
        matches = [index for index, folded in enumerate(self.folded) if query in folded]
        self.shown = matches[:LISTED]
        self.hits.delete(0, "end")
        if self.shown:
            self.hits.insert("end", *("{}: {}".format(*self.phrases[index]) for index in self.shown))
            self.select(0)
        unlisted = len(matches) - len(self.shown)
        self.more.configure(text="{:,} more phrases match: type more of the phrase to list them.".format(unlisted)
                            if unlisted else "")
        self.show_preview()

    def selected(self):
        """Return the phrase of the selected hit, or None."""
        picked = self.hits.curselection()
        return self.phrases[self.shown[picked[0]]][1] if picked else None

    def show_preview(self):
        picked = self.hits.curselection()
        self.preview.configure(text="{}: {}".format(*self.phrases[self.shown[picked[0]]]) if picked else "")

    def select(self, row):
        self.hits.selection_clear(0, "end")
        self.hits.selection_set(row)
        self.hits.activate(row)
        self.hits.see(row)

    def move(self, step):
        """Select the hit step rows from the selected one."""
        if self.shown:
            picked = self.hits.curselection()
            self.select(min(max((picked[0] + step) if picked else 0, 0), len(self.shown) - 1))
            self.show_preview()
        return "break"

    def pick(self, event=None):
        phrase = self.selected()
        if phrase is not None:
            self.choose(phrase)
        return "break"

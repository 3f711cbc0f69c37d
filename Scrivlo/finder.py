"""The phrase finder: a search field over every saved phrase and the list of the phrases that match."""
import tkinter
from tkinter import ttk


class PhraseFinder:
    """Finder in a frame of parent over source(), a list of (category, phrase); choose(phrase) receives
    the phrase that the user picks with Enter or a double-click."""

    def __init__(self, parent, source, choose):
        self.source = source
        self.choose = choose
        self.frame = ttk.Frame(parent)
        self.frame.columnconfigure(1, weight=1)
        self.frame.rowconfigure(1, weight=1)
        ttk.Label(self.frame, text="Find phrase:").grid(row=0, column=0, sticky="w")
        self.query = tkinter.StringVar(self.frame)
        self.entry = ttk.Entry(self.frame, textvariable=self.query)
        self.entry.grid(row=0, column=1, columnspan=2, sticky="ew")
        # The list never keeps the focus: the keys stay in the search field, and a dictation there
        # goes into the query rather than into a list that cannot take text.
        self.hits = tkinter.Listbox(self.frame, height=10, width=45, exportselection=False, takefocus=0,
                                    activestyle="none")
        self.hits.grid(row=1, column=0, columnspan=2, sticky="nsew")
        scrollbar = ttk.Scrollbar(self.frame, orient="vertical", command=self.hits.yview)
        scrollbar.grid(row=1, column=2, sticky="ns")
        across = ttk.Scrollbar(self.frame, orient="horizontal", command=self.hits.xview)
        across.grid(row=2, column=0, columnspan=2, sticky="ew")
        self.hits.configure(yscrollcommand=scrollbar.set, xscrollcommand=across.set)
        self.preview = ttk.Label(self.frame, wraplength=400, justify="left")
        self.preview.grid(row=3, column=0, columnspan=3, sticky="ew")
        self.frame.bind("<Configure>", lambda event: self.preview.configure(wraplength=max(event.width - 10, 100)))
        self.query.trace_add("write", lambda *args: self.refilter())
        # The phrases are read anew when the search field gets the focus and when the pointer comes onto
        # the list, never by a click there: rows that moved between the clicks of a double-click would
        # put another phrase than the one clicked into the note.
        self.clicked = False
        self.entry.bind("<FocusIn>", lambda event: self.focus_in())
        self.hits.bind("<Enter>", lambda event: self.reload())
        self.entry.bind("<Return>", self.pick)
        self.entry.bind("<KP_Enter>", self.pick)
        self.entry.bind("<Down>", lambda event: self.move(1))
        self.entry.bind("<Up>", lambda event: self.move(-1))
        self.hits.bind("<FocusIn>", lambda event: self.hand_focus_to_entry())
        self.hits.bind("<<ListboxSelect>>", lambda event: self.show_preview())
        self.hits.bind("<Double-Button-1>", self.pick)
        self.phrases = []
        self.folded = []
        self.shown = []
        self.reload()

    def hand_focus_to_entry(self):
        """Give the search field the focus that a click has given the list, keeping the rows as shown."""
        self.clicked = True
        self.entry.focus_set()

    def focus_in(self):
        if self.clicked:
            self.clicked = False
        else:
            self.reload()

    def reload(self):
        """Read the phrases anew from the source and filter them again if they have changed."""
        phrases = self.source()
        if phrases == self.phrases:
            return
        self.phrases = phrases
        self.folded = [phrase.casefold() for _, phrase in self.phrases]
        self.refilter()

    def refilter(self):
        """Show every phrase that holds the query, ignoring case, and select the first."""
        query = self.query.get().casefold()
        self.shown = [index for index, folded in enumerate(self.folded) if query in folded]
        self.hits.delete(0, "end")
        if self.shown:
            self.hits.insert("end", *("{}: {}".format(*self.phrases[index]) for index in self.shown))
            self.hits.selection_set(0)
        self.show_preview()

    def selected(self):
        """Return the phrase of the selected hit, or None."""
        picked = self.hits.curselection()
        return self.phrases[self.shown[picked[0]]][1] if picked else None

    def show_preview(self):
        picked = self.hits.curselection()
        self.preview.configure(text="{}: {}".format(*self.phrases[self.shown[picked[0]]]) if picked else "")

    def move(self, step):
        """Select the hit step rows from the selected one."""
        if self.shown:
            picked = self.hits.curselection()
            row = min(max((picked[0] + step) if picked else 0, 0), len(self.shown) - 1)
            self.hits.selection_clear(0, "end")
            self.hits.selection_set(row)
            self.hits.see(row)
            self.show_preview()
        return "break"

    def pick(self, event=None):
        phrase = self.selected()
        if phrase is not None:
            self.choose(phrase)
        return "break"

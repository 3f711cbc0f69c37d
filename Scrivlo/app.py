"""The Scrivlo application: the main window and its start and end.

Start-up takes the record folder's lock, checks that no one else may change the folder, points the
store at it, checks the library, then lays out the descriptor panel above the phrase finder on the
left and the session note on the right.
"""
import argparse
import datetime
import os
import sys
import tkinter
import traceback
from tkinter import ttk

from Scrivlo import (datafolder, dialogs, drafts, earshot, editing, ledgerbox, library, notes, notetemplates, pdfexport,
                     safewrite, spelling, trust)
from Scrivlo.finder import PhraseFinder, insert_joined
from Scrivlo.layout import ScrolledColumn
from Scrivlo.lock import AlreadyLocked, FolderLock
from Scrivlo.notepane import NotePane, Unshowable
from Scrivlo.phrasedesk import ChartDescriptor
from Scrivlo.status import StatusLine

TITLE = dialogs.APP
NO_DISPLAY_EXIT = 2
REFUSED_EXIT = 1
CACHE_KEY = "window"
# The Note menu: label, method, key, the key as the menu shows it. Text gives some of the keys
# editing actions (Control-o opens a line); bound on the note itself they come first and stop those.
NOTE_MENU = (("New", "new_note", "<Control-n>", "Ctrl+N"), ("Open...", "open_note", "<Control-o>", "Ctrl+O"),
             ("Save...", "save_note", "<Control-s>", "Ctrl+S"), ("Delete...", "delete_note", None, ""),
             ("Export...", "export_note", "<Control-e>", "Ctrl+E"), ("Copy to clipboard", "copy_note", None, ""),
             ("Add fields to note", "add_fields", "<Control-Return>", "Ctrl+Enter"),
             ("Find phrase", "find", "<Control-f>", "Ctrl+F"), (None, None, None, None),
             ("Quit", "close", "<Control-q>", "Ctrl+Q"))
QUIT_GROUP = -2
KEYS = tuple((key, method) for _, method, key, _ in NOTE_MENU if key)
BUTTONS = (("Add fields to note", "add_fields"), ("New", "new_note"), ("Open...", "open_note"),
           ("Save...", "save_note"), ("Delete...", "delete_note"), ("Export...", "export_note"), ("Copy", "copy_note"))
BUTTONS_PER_ROW = 4
FINDER_ROWS = 6
# The largest window the default leaves room for on a 1366 x 768 screen, with a panel and a title bar.
DEFAULT_MOST = (1360, 700)
# The width the note's column gets at the start when the panel would leave it less.
NOTE_WIDTH = 460
# What a desktop's panel and the title bar take of the screen's height.
SCREEN_MARGIN = 68


def now():
    return datetime.datetime.now()


def field_lines(panel):
    """Return "Category: text" for every panel field that holds text, in the order of LABELS."""
    return ["{}: {}".format(label, entry.get()) for label, entry in zip(panel.LABELS, panel.descriptor_entries)
            if entry.get().strip()]


def remembered():
    """Return the window settings kept in the cache, or {} when there are none or they are damaged."""
    try:
        settings = ledgerbox.load_data_cache(CACHE_KEY)
    except Exception:  # a damaged cache only costs the remembered settings
        return {}
    if not isinstance(settings, dict):
        return {}
    return {key: value for key, value in settings.items() if key in ("geometry", "note") and isinstance(value, str)}


def remember(settings):
    try:
        ledgerbox.save_cache(settings, CACHE_KEY)
    except Exception:  # a damaged cache: start it again rather than lose the settings
        ledgerbox.save("cache", {CACHE_KEY: settings}, True, 2)


def described(title, record):
    """Name a saved note for a question: its title, with its client and session date when it has them."""
    details = ", ".join(part for part in (record.get("client"), record.get("date")) if part) if record else "damaged"
    return "{!r} ({})".format(title, details) if details else repr(title)


class Application:
    """The main window's parts, wired together, in root.

    For the parts that plug in later: root, note (the NotePane), header (its NoteHeader), menus (the
    menu bar's menus by label), show_status(text) and phrases().
    """

    def __init__(self, root):
        self.root = root
        root.title(TITLE)
        root.columnconfigure(0, weight=1)
        root.rowconfigure(0, weight=1)
        editing.use_editing_keys(root)
        columns = ttk.Panedwindow(root, orient="horizontal")
        columns.grid(row=0, column=0, sticky="nsew")

        # On the left the panel, which keeps its own layout, above the finder, which takes what is left;
        # the column scrolls where the window is too small for the panel.
        self.left = ScrolledColumn(columns)
        left = self.left.inside
        left.configure(padding=(10, 10, 6, 6))
        left.columnconfigure(0, weight=1)
        left.rowconfigure(1, weight=1)
        panel_frame = ttk.Frame(left)
        panel_frame.grid(row=0, column=0, sticky="nw")
        self.panel = ChartDescriptor(panel_frame, root)
        self.finder = PhraseFinder(left, library.entries, self.insert_phrase, stamp=library.stamp)
        self.finder.frame.grid(row=1, column=0, sticky="nsew", pady=(6, 0))
        self.finder.hits.configure(height=FINDER_ROWS)
        columns.add(self.left.frame, weight=0)
        root.bind("<FocusIn>", self.scroll_to_focus)

        # On the right the note, the work area, in the full height of the window.
        right = ttk.Frame(columns, padding=(6, 10, 10, 6))
        right.columnconfigure(0, weight=1)
        right.rowconfigure(1, weight=1)
        actions = ttk.Frame(right)
        actions.grid(row=0, column=0, sticky="w", pady=(0, 4))
        self.buttons = {}
        for position, (text, action) in enumerate(BUTTONS):
            self.buttons[action] = ttk.Button(actions, text=text, command=getattr(self, action))
            self.buttons[action].grid(row=position // BUTTONS_PER_ROW, column=position % BUTTONS_PER_ROW,
                                      sticky="ew", padx=(0, 4), pady=(0, 2))
        self.note = NotePane(right)
        self.note.frame.grid(row=1, column=0, sticky="nsew")
        self.header = self.note.header
        columns.add(right, weight=1)
        self.columns = columns
        columns.bind("<Configure>", self.place_divider)

        self.status = StatusLine(root)
        self.status.frame.grid(row=1, column=0, sticky="ew")
        self.menus = self.build_menu()
        for sequence, action in KEYS:
            self.bind_key(sequence, getattr(self, action))
        root.protocol("WM_DELETE_WINDOW", self.close)
        self.fit_default_size()
        self.spelling = spelling.install(self, datafolder.personal_words())
        pdfexport.install(self, safewrite.write_bytes)
        notetemplates.install(self)
        # Quit ends the menu, below what the parts above added to it.
        self.add_note_commands(self.menus["Note"], NOTE_MENU[QUIT_GROUP:])

    def build_menu(self):
        menubar = tkinter.Menu(self.root, tearoff=False)
        note_menu = tkinter.Menu(menubar, tearoff=False)
        self.add_note_commands(note_menu, NOTE_MENU[:QUIT_GROUP])
        library_menu = tkinter.Menu(menubar, tearoff=False)
        library_menu.add_command(label="Export library...", command=self.export_library)
        library_menu.add_command(label="Import library...", command=self.import_library)
        menus = {"Note": note_menu, "Edit": editing.edit_menu(menubar, self.root), "Library": library_menu}
        for label, menu in menus.items():
            menubar.add_cascade(label=label, menu=menu)
        self.root.configure(menu=menubar)
        return menus

    def add_note_commands(self, note_menu, entries):
        for label, method, _, accelerator in entries:
            if label is None:
                note_menu.add_separator()
            else:
                note_menu.add_command(label=label, command=getattr(self, method), accelerator=accelerator)

    def bind_key(self, sequence, action):
        """Run action for sequence anywhere in the window; in the note and the search field the key
        does nothing else."""
        def handler(event):
            action()
            return "break"
        for widget in (self.root, self.note.text, self.finder.entry):
            widget.bind(sequence, handler)

    def fit_default_size(self):
        """Open as large as a 1366 x 768 screen holds, and no larger than this screen."""
        width, height = (min(most, screen) for most, screen in zip(
            DEFAULT_MOST, (self.root.winfo_screenwidth(), self.root.winfo_screenheight() - SCREEN_MARGIN)))
        self.root.geometry("{}x{}".format(width, height))

    def place_divider(self, event):
        """Give the left column its natural width, less what the note needs, once the window has its size."""
        if event.width <= 1:
            return
        self.columns.unbind("<Configure>")
        natural = self.left.natural_size()[0] + self.left.down.winfo_reqwidth()
        self.columns.sashpos(0, max(0, min(natural, event.width - NOTE_WIDTH)))

    def scroll_to_focus(self, event):
        """Keep the field that the keyboard reaches in view in the scrolled column."""
        if str(event.widget).startswith(str(self.left.inside) + "."):
            self.left.show(event.widget)

    def show_status(self, text):
        self.status.show(text)

    def phrases(self):
        return library.phrases()

    # Settings kept between runs.

    def restore_size(self):
        geometry = remembered().get("geometry")
        if geometry:
            try:
                self.root.geometry(geometry)
            except tkinter.TclError:
                pass  # not a geometry: keep the natural size

    def restore_note(self):
        title = remembered().get("note")
        if title:
            try:
                note = notes.load(title)
                if note is not None:
                    self.note.show(title, note["text"], notes.header_of(note))
            except (notes.NoteError, Unshowable):
                pass  # a damaged note, or text this Tk cannot hold, is reported when the user opens it

    def close(self):
        changed = self.note.changed()
        drafts.keep_now(self)
        if not self.may_discard():
            return
        if changed:
            drafts.discard(self)
        try:
            remember({"geometry": "{}x{}".format(self.root.winfo_width(), self.root.winfo_height()),
                      "note": self.note.title})
        except Exception:  # the settings are a convenience: failing to keep them must not keep the window open
            traceback.print_exc()
        # The panel's delete confirmation is a main window of its own, which would keep the event loop
        # (and the folder's lock) alive without this window: end the loop, whatever else is open.
        self.root.quit()
        self.root.destroy()

    # The note.

    def may_discard(self):
        return not self.note.changed() or dialogs.ask_yes_no(
            self.root, "unsaved note", "The note has changes that are not saved. Discard them?", default_yes=False)

    def insert_phrase(self, phrase):
        insert_joined(self.note.text, phrase)

    def add_fields(self):
        self.note.append_lines(field_lines(self.panel))

    def find(self):
        self.finder.entry.focus_set()
        self.finder.entry.select_range(0, "end")

    def new_note(self):
        if self.may_discard():
            self.note.show("", "")
            self.note.text.focus_set()
            self.show_status("New note")

    def open_note(self):
        listing = notes.listing()
        if not listing:
            dialogs.info(self.root, "open note", "There are no saved notes yet.")
            return
        if not self.may_discard():
            return
        title = dialogs.choose_note(self.root, listing)
        if title is None:
            return
        try:
            note = notes.load(title)
        except notes.DamagedNote as damage:
            self.offer_to_delete_damaged(title, damage)
            return
        if note is None:
            dialogs.error(self.root, "open note", "The note {!r} is no longer there.".format(title))
            return
        try:
            self.note.show(title, note["text"], notes.header_of(note))
        except Unshowable as error:
            dialogs.error(self.root, "open note", "The note {!r} cannot be opened here; the window is left as it "
                                                  "was.".format(title), str(error))
            return
        self.note.text.focus_set()
        remember({"note": title})
        self.show_status("Opened {!r}".format(title))

    def offer_to_delete_damaged(self, title, damage):
        if dialogs.ask_yes_no(self.root, "damaged note",
                              "The note {!r} is damaged and cannot be opened ({}).\n\nDelete it? Saving another "
                              "note under its title replaces it too.".format(title, damage), default_yes=False):
            notes.delete(title)
            self.show_status("Deleted the damaged note {!r}".format(title))

    def save_note(self):
        problem = self.header.problem()
        if problem:
            dialogs.error(self.root, "save note", "The note was not saved.", problem)
            return
        title = dialogs.ask_title(self.root, self.note.title)
        if title is None:
            return
        text, header, moment = self.note.content(), self.header.get(), now()
        try:
            saved = notes.save(title, text, moment, replace=title == self.note.title, header=header)
            if not saved and self.may_replace(title):
                saved = notes.save(title, text, moment, replace=True, header=header)
        except notes.NoteError as error:
            dialogs.error(self.root, "save note", "The note was not saved.", str(error))
            return
        if saved:
            self.note.mark_saved(title)
            self.header.keep_type()
            remember({"note": title})
            self.show_status("Saved {!r} at {:%H:%M}".format(title, moment))

    def may_replace(self, title):
        """Ask whether the note shown may replace the other saved note called title; No is the default."""
        try:
            other = notes.load(title)
        except notes.DamagedNote:
            other = None
        shown = described(self.note.title, self.header.get()) if self.note.title else "the unsaved note shown"
        return dialogs.ask_yes_no(
            self.root, "save note", "Another note is saved as {}.\n\nReplace it with {}? The other note would be "
                                    "lost.".format(described(title, other), shown), default_yes=False)

    def delete_note(self):
        title = self.note.title
        if not title:
            dialogs.info(self.root, "delete note", "This note has not been saved, so there is nothing to delete.")
            return
        if dialogs.ask_yes_no(self.root, "delete note", "Delete the saved note {!r}?".format(title),
                              default_yes=False):
            notes.delete(title)
            self.note.show("", self.note.content(), self.header.get())
            self.note.text.edit_modified(True)
            self.show_status("Deleted {!r}; its text stays here, unsaved".format(title))

    def export_note(self):
        path = dialogs.ask_save_path(self.root, "export note", (self.note.title or "note") + ".txt", ".txt",
                                     "Text files")
        if path:
            self.write_export("export note", path, lambda: safewrite.write_text(path, self.note_as_text()))

    def note_as_text(self):
        return notes.as_text(self.header.get(), self.note.content())

    def write_export(self, what, path, write):
        try:
            write()
        except (OSError, ValueError) as error:  # a full disk, a FIFO as the target, a library that is damaged
            dialogs.error(self.root, what, "Nothing was written to {}.".format(path), dialogs.one_line(error))
            return
        self.show_status("Exported to {}".format(path))

    def copy_note(self):
        self.root.clipboard_clear()
        self.root.clipboard_append(self.note_as_text())
        self.show_status("Copied the note, with its header, to the clipboard")

    # The library.

    def export_library(self):
        path = dialogs.ask_save_path(self.root, "export library", "library.json", ".json", "JSON files")
        if path:
            self.write_export("export library", path, lambda: library.export(path))

    def import_library(self):
        path = dialogs.ask_open_path(self.root, "import library", ".json", "JSON files")
        if not path:
            return
        try:
            added = library.import_from(path)
        except library.LibraryError as error:
            dialogs.error(self.root, "import library", "Nothing was imported from {}.".format(path), str(error))
            return
        self.panel.saved_templates()
        self.finder.reload()
        self.show_status("Imported {} new phrases from {}".format(added, path))


def parse_arguments(argv):
    # The epilog as written, so that the folder stays on a line of its own, whole.
    parser = argparse.ArgumentParser(
        prog="scrivlo", description="Write session notes from a library of stock phrases.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Without --data or ${} the records live in your data folder:\n  {}\nThe folder must belong "
               "to you and be writable by you alone;\nthe application refuses one that others may change."
               .format(datafolder.ENVIRONMENT_VARIABLE, datafolder.user_data_folder()))
    parser.add_argument("--data", metavar="DIR",
                        help="keep the records in DIR (default: ${}, else your data folder, below)".format(
                            datafolder.ENVIRONMENT_VARIABLE))
    return parser.parse_args(argv)


def say(message):
    print("{}: {}".format(TITLE, message), file=sys.stderr, flush=True)


def open_root():
    """Return a withdrawn main window and None, or None and why no window can open."""
    try:
        root = tkinter.Tk()
    except tkinter.TclError as error:
        return None, " ".join(str(error).split())
    root.withdraw()
    root.title(TITLE)
    return root, None


def refuse(root, what, message):
    """Say on stderr, and in a dialog when there is a window, why the application stops; return the status."""
    say(message)
    if root is not None:
        dialogs.error(root, what, message[0].upper() + message[1:] + ".")
        root.destroy()
    return REFUSED_EXIT


def unusable(error):
    return "the records cannot be used ({}); check that the folder exists and may be written, or choose " \
           "another with --data DIR".format(dialogs.one_line(error))


def open_library(root, no_window):
    """Check the library, offering to set a damaged one aside, and create it when there is none; return
    the exit status when the application cannot go on, else None."""
    try:
        damage = library.problem()
        if damage:
            path = library.path()
            if root is None:
                say("the library {} cannot be read ({}); move it aside to start empty".format(path, damage))
                return REFUSED_EXIT
            if not dialogs.damaged_library(root, path, damage):
                root.destroy()
                return REFUSED_EXIT
            say("moved the damaged library {} to {}".format(path, library.move_aside(now())))
        if root is None:
            say("cannot open a window ({}): a graphical display is needed; without one, run it under a "
                "virtual display: xvfb-run python -m Scrivlo".format(no_window))
            return NO_DISPLAY_EXIT
        library.ensure()
    except OSError as error:  # a library that may not be read, a folder where none may be created
        return refuse(root, "cannot start", unusable(error))
    return None


def prepare_folder(folder, bring_over_from):
    """Make the record folder folder ready for the store, its lock held; return the lock and the news
    of records brought over from bring_over_from (None: none looked for) for the user, or None.

    Nothing in folder is changed before the lock is held, and nothing in it is unpickled before it has
    passed the trust check. Raises AlreadyLocked, OSError, or trust.Untrusted with the reason.
    """
    datafolder.create(folder)
    lock = FolderLock(folder)
    try:
        distrust = trust.problem(folder)
        if distrust:
            raise trust.Untrusted(distrust)
        datafolder.point_store(folder)
        datafolder.create_record_folders()
        datafolder.remove_stale_temps()
        news = None
        if bring_over_from is not None:
            news = records_brought_over(bring_over_from, folder)
    except BaseException:
        lock.release()
        raise
    return lock, news


def records_brought_over(old, new):
    """Copy the records below the package (old) into the new data folder new when it holds none; return
    what the user must be told, or None."""
    if os.path.realpath(old) == os.path.realpath(new) or datafolder.record_files(new):
        return None
    try:
        if not datafolder.record_files(old):
            return None
        distrust = trust.problem(old)
        if distrust:
            return "the records in {} were not brought over: {}".format(old, distrust)
        count = datafolder.bring_over(old, new)
    except (OSError, datafolder.NotBroughtOver) as error:
        return "the records in {} were not brought over ({}); they are still there".format(
            old, dialogs.one_line(error))
    return "{} records from {} were copied into {} and checked; the old ones are still there".format(
        count, old, new)


def main(argv=None):
    """Run the application until its main window closes; return the exit status."""
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    # Every file and folder that the application and the store create is its user's alone.
    umask = os.umask(0o077)
    try:
        return run(arguments)
    finally:
        os.umask(umask)


def run(arguments):
    root, no_window = open_root()
    chosen = datafolder.folder_from(arguments.data)
    folder = os.path.abspath(chosen or datafolder.user_data_folder())
    try:
        lock, news = prepare_folder(folder, None if chosen else datafolder.package_folder())
    except AlreadyLocked:
        return refuse(root, "already open", "the library in {} is already open in another Scrivlo window".format(
            folder))
    except trust.Untrusted as distrust:
        return refuse(root, "folder not safe", str(distrust))
    except OSError as error:  # a --data that names a file, a folder that may not be written
        return refuse(root, "cannot start", unusable(error))
    try:
        if news:
            say(news)
        status = open_library(root, no_window)
        if status is not None:
            return status
        # Dictation listens for the saved phrases; the model loads while the window opens, so that
        # the first press does not wait for it.
        earshot.set_phrase_source(library.phrases, changed=library.stamp)
        earshot.preload()
        dialogs.report_errors(root)
        application = Application(root)
        application.restore_size()
        root.deiconify()
        # An unsaved note that a crash left behind comes before anything else, the last note included.
        if not drafts.offer_recovery(application):
            application.restore_note()
        drafts.install(application)
        if news:
            application.show_status(news)
        root.mainloop()
        return 0
    finally:
        lock.release()

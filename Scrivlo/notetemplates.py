"""Note templates: the text of a note kept under a name, to start new notes from.

    names()                                  the names offered, sorted: the user's, or the examples while there are none
    get(name)                                the template {"text": str, "session_type": str} offered as name, or None
    save(name, text, session_type, replace)  keep a template; False when one of that name exists and replace is false
    fill(text, header)                       text with {client} and {date} taken from a note's header
    install(app)                             "Save as template..." and "New from template..." in the Note menu

The user's templates are one record in the cache folder, apart from the notes:
    {"format": FORMAT, "templates": {name: {"text": str, "session_type": str}}}
One record rather than a file per template, so that a name is only a key and never part of a path,
and a save replaces the whole set in one rename. The examples below are constants, never written:
they are offered until the user keeps a template of their own.
"""
import datetime
import re
import tkinter
from tkinter import messagebox, simpledialog, ttk

from Scrivlo import ledgerbox

NAME = "note_templates"
FOLDER = 2
FORMAT = 1
PLACEHOLDER = re.compile(r"\{(client|date)\}")

EXAMPLES = {
    "Initial assessment (example)": {"session_type": "Initial assessment", "text": (
        "{client} attended an initial assessment on {date}.\n\n"
        "Reason for referral:\n\n"
        "Presenting concerns, in the client's words:\n\n"
        "Background (personal, family, medical, previous support):\n\n"
        "Current medication:\n\n"
        "Risk (self-harm, suicide, harm to others, safeguarding):\n\n"
        "Strengths and supports:\n\n"
        "Goals agreed with the client:\n\n"
        "Plan and next appointment:\n")},
    "Progress note (example)": {"session_type": "Follow-up session", "text": (
        "{client} attended a session on {date}.\n\n"
        "Focus of session:\n\n"
        "Interventions used:\n\n"
        "Progress since the last session:\n\n"
        "Risk:\n\n"
        "Actions taken:\n\n"
        "Plan for the next session:\n")},
    "Risk review (example)": {"session_type": "Risk review", "text": (
        "Risk review with {client} on {date}.\n\n"
        "Reason for the review:\n\n"
        "Thoughts of self-harm or suicide, now and recently:\n\n"
        "Plans, intent and access to means:\n\n"
        "Risk to others, and safeguarding concerns:\n\n"
        "Protective factors:\n\n"
        "Level of risk and the reasons for it:\n\n"
        "Safety plan agreed with the client:\n\n"
        "Actions taken and who was informed:\n\n"
        "Date of the next review:\n")},
}


class TemplateError(ValueError):
    """A name that cannot be a template's, or a stored record that holds no templates."""


def stored():
    """The user's templates, name -> template ({} when there is no record); TemplateError for a record
    that holds none, so that nothing is written over it."""
    record = ledgerbox.load(NAME, FOLDER)
    if record is False:
        return {}
    templates = record.get("templates") if isinstance(record, dict) else None
    if not (isinstance(templates, dict) and all(
            isinstance(name, str) and isinstance(template, dict) and isinstance(template.get("text"), str)
            for name, template in templates.items())):
        raise TemplateError("the record {!r} of the cache folder holds no note templates".format(NAME))
    return templates


def offered():
    return stored() or EXAMPLES


def names():
    return sorted(offered(), key=str.casefold)


def get(name):
    template = offered().get(name)
    if template is None:
        return None
    return {"text": template["text"], "session_type": str(template.get("session_type", ""))}


def checked_name(name):
    """The name as it is kept (without the spaces around it); TemplateError when it cannot be one."""
    kept = name.strip() if isinstance(name, str) else ""
    if not kept:
        raise TemplateError("a template needs a name")
    if any(ord(character) < 32 for character in kept):
        raise TemplateError("a template's name is one line of text")
    return kept


def save(name, text, session_type="", replace=False):
    """Keep text as the template name; return False when one of that name exists and replace is false."""
    name = checked_name(name)
    templates = dict(stored())
    if name in templates and not replace:
        return False
    templates[name] = {"text": text, "session_type": session_type}
    ledgerbox.save(NAME, {"format": FORMAT, "templates": templates}, True, FOLDER)
    return True


def fill(text, header):
    """Put the header's client and date in place of {client} and {date}, in one pass, so that a
    client called "{date}" stays as typed. A placeholder whose value is empty, and every other brace,
    stays as it is, to be filled in by hand."""
    def value(match):
        return str(header.get(match.group(1), "")).strip() or match.group(0)
    return PLACEHOLDER.sub(value, text)


def today():
    return datetime.date.today()


# The dialogs; the commands call them through the module, so that tests can answer them.

def ask_name(parent):
    return simpledialog.askstring("Scrivlo: save as template", "Name of the template:", parent=parent)


def ask_replace(parent, name):
    return messagebox.askyesno("Scrivlo: save as template", "A template called {!r} exists. Replace it?".format(name),
                               default=messagebox.NO, parent=parent)


def ask_discard(parent):
    return messagebox.askyesno("Scrivlo: new from template",
                               "The note has changes that are not saved. Discard them?", default=messagebox.NO,
                               parent=parent)


def show_error(parent, what, message):
    messagebox.showerror("Scrivlo: " + what, message, parent=parent)


class ChooseTemplate(simpledialog.Dialog):
    """The templates, and the client and date of the new note; result is (name, client, date) or None."""

    def __init__(self, parent, template_names, date):
        self.template_names = template_names
        self.date = date
        super().__init__(parent, "Scrivlo: new from template")

    def body(self, master):
        ttk.Label(master, text="Template:").grid(row=0, column=0, columnspan=2, sticky="w")
        self.choices = tkinter.Listbox(master, height=min(max(len(self.template_names), 3), 10), width=40,
                                       exportselection=False)
        self.choices.insert("end", *self.template_names)
        self.choices.selection_set(0)
        self.choices.activate(0)
        self.choices.bind("<Double-Button-1>", self.ok)
        self.choices.grid(row=1, column=0, columnspan=2, sticky="nsew", pady=(0, 6))
        self.client = ttk.Entry(master, width=30)
        self.session_date = ttk.Entry(master, width=12)
        self.session_date.insert(0, self.date)
        for row, (label, entry) in enumerate((("Client:", self.client), ("Session date:", self.session_date)), 2):
            ttk.Label(master, text=label).grid(row=row, column=0, sticky="w", padx=(0, 6))
            entry.grid(row=row, column=1, sticky="w")
        return self.choices

    def validate(self):
        try:
            datetime.datetime.strptime(self.session_date.get().strip(), "%Y-%m-%d")
        except ValueError:
            show_error(self, "new from template", "The session date is written YYYY-MM-DD, for example {}.".format(
                self.date))
            return False
        return bool(self.choices.curselection())

    def apply(self):
        self.result = (self.template_names[self.choices.curselection()[0]], self.client.get().strip(),
                       self.session_date.get().strip())


def choose(parent, template_names, date):
    return ChooseTemplate(parent, template_names, date).result


def save_as_template(app):
    """Keep the note's text and session type (no client, no date) as a template the user names."""
    text = app.note.content()
    if not text.strip():
        show_error(app.root, "save as template", "The note is empty: there is nothing to keep as a template.")
        return
    answer = ask_name(app.root)
    if answer is None:
        return
    session_type = str(app.header.get().get("session_type", ""))
    try:
        name = checked_name(answer)
        saved = save(name, text, session_type)
        if not saved and ask_replace(app.root, name):
            saved = save(name, text, session_type, replace=True)
    except TemplateError as error:
        show_error(app.root, "save as template", "The template was not saved: {}.".format(error))
        return
    if saved:
        app.show_status("Saved the template {!r}".format(name))


def new_from_template(app):
    """Start a new, unsaved note from a template, its placeholders filled from the header chosen."""
    if app.note.changed() and not ask_discard(app.root):
        return
    choice = choose(app.root, names(), today().isoformat())
    if choice is None:
        return
    name, client, date = choice
    template = get(name)
    header = {"client": client, "date": date, "session_type": template["session_type"]}
    app.note.show("", fill(template["text"], header))
    app.header.set(header)
    # Not saved anywhere yet, and the client typed in the dialog is the user's: closing asks first.
    app.note.text.edit_modified(True)
    app.note.text.mark_set("insert", "1.0")
    app.note.text.focus_set()
    app.show_status("New note from the template {!r}".format(name))


def install(app):
    """Add "New from template..." and "Save as template..." to app's Note menu, after its "New"."""
    menu = app.menus["Note"]
    position = menu_position(menu)
    for offset, (label, command) in enumerate((("New from template...", new_from_template),
                                               ("Save as template...", save_as_template))):
        menu.insert_command(position + offset, label=label, command=lambda command=command: command(app))


def menu_position(menu):
    """The index after the menu's "New" entry, or the end when it has none."""
    last = menu.index("end")
    for index in range(0 if last is None else last + 1):
        if menu.type(index) == "command" and menu.entrycget(index, "label") == "New":
            return index + 1
    return 0 if last is None else last + 1

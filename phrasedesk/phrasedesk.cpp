// phrasedesk: the descriptor editor panel, ChartDescriptor.
//
// ChartDescriptor is an ordinary Python class made with type(); only its
// method bodies are C++. They behave like the methods of a Python module:
// module globals (load, save, END, INSERT, W, N, E, Tk, SpeechRecognizer,
// ttk, index) are looked up when a method runs, methods reach one another
// through the instance, and the runtime's exceptions travel unchanged. That
// keeps monkeypatching, subclass overrides and the toolkit's callback error
// reporting working as they would for a panel written in Python.

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>

namespace py = pybind11;

namespace {

// The descriptor library is this one record of the store's saved-descriptors folder.
const char *const library_name = "Descriptors";
const int library_folder = 1;

const char *const labels[] = {"Focus of Session", "Interventions Used", "Progress", "Risk Assessment",
                              "Actions Taken",    "Plan",               "General"};

const char *const instruction_text = "Speech recognition requires\n"
                                     "internet access. To start\n"
                                     "simply press the left alt\n"
                                     "key the indicator above will\n"
                                     "turn green then speak\n"
                                     "distinctly and avoid\n"
                                     "punctuations other then\n"
                                     "periods. The text will\n"
                                     "be inserted were ever the\n"
                                     "cursor is when you press the\n"
                                     "alt key";

const char *const delete_question = "ARE YOU SURE YOU WANT TO DELETE ALL CURRENTLY SELECTED DESCRIPTORS";

// Raises the runtime's exception error_type with message; pybind11's own exception classes cover only
// some of the built-in types, and none of tkinter's.
[[noreturn]] void raise(py::handle error_type, const std::string &message)
{
    PyErr_SetString(error_type.ptr(), message.c_str());
    throw py::error_already_set();
}

// A module global read as Python code reads one: the module's namespace,
// then the builtins, else NameError.
py::object global(const py::module_ &desk, const char *name)
{
    py::dict names = desk.attr("__dict__");
    if (names.contains(name))
        return names[name];
    py::dict builtins = py::module_::import("builtins").attr("__dict__");
    if (builtins.contains(name))
        return builtins[name];
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

bool is_false(py::handle value) { return value.is(py::bool_(false)); }

py::object load_library(const py::module_ &desk) { return global(desk, "load")(library_name, library_folder); }

void store_library(const py::module_ &desk, py::handle library)
{
    global(desk, "save")(library_name, library, true, library_folder);
}

py::object item(py::handle sequence, py::ssize_t position) { return sequence[py::int_(position)]; }

std::string type_name(py::handle value) { return py::str(py::type::of(value).attr("__name__")); }

// The position of the first character of text that Tk cannot hold as it is, or -1. Tk ends a text at
// NUL (3.7 and later), and a surrogate (U+D800-U+DFFF, half of a pair, as a JSON import of a cut
// emoji gives) makes the runtime's tkinter crash when it builds a Tcl list holding one (3.7 and
// later: it goes on past the failed conversion) or fail when it reads one back (3.6). 3.6's Tcl holds
// no character above U+FFFF either, and its tkinter crashes on a list holding one. pybind11 offers no
// view of a string's characters, hence the runtime's own calls for them.
Py_ssize_t first_unshowable(py::handle text)
{
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text.ptr()) < 0)
        throw py::error_already_set();
#endif
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t position = 0; position < length; ++position) {
        const Py_UCS4 character = PyUnicode_READ(kind, data, position);
        if (character == 0 || (character >= 0xD800 && character <= 0xDFFF))
            return position;
#if PY_VERSION_HEX < 0x03070000
        if (character > 0xFFFF)
            return position;
#endif
    }
    return -1;
}

// Refuses text, which what names, for its character at position (found by first_unshowable).
[[noreturn]] void refuse_character(const py::module_ &desk, py::handle text, Py_ssize_t position,
                                   const std::string &what)
{
    const Py_UCS4 character = PyUnicode_READ_CHAR(text.ptr(), position);
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(character));
    const std::string found = what + " holds " + code + " at position " + std::to_string(position);
#if PY_VERSION_HEX < 0x03070000
    // As tkinter itself refuses such a character in a single string.
    if (character > 0xFFFF)
        raise(global(desk, "TclError"), found + ", above the range (U+0000-U+FFFF) allowed by Tcl");
#endif
    throw py::value_error(found + "; Tk cannot hold NUL or a surrogate (U+D800-U+DFFF) as text");
}

// Refuses text unless it is a string that Tk holds as it is: Tk would show an item that is no text as
// some text of its own, which a pick and ADD would then save beside it. what() names the text in the
// message; it is called only for one.
template <class Name>
void check_text(const py::module_ &desk, py::handle text, const Name &what)
{
    if (!py::isinstance<py::str>(text))
        throw py::type_error(what() + " must be a string, not " + type_name(text));
    const Py_ssize_t position = first_unshowable(text);
    if (position >= 0)
        refuse_character(desk, text, position, what());
}

std::string category_name(py::handle label) { return py::repr(label).cast<std::string>(); }

// The list of texts stored under label, refused before anything is shown or written unless it is a
// list of texts that check_text passes: a string would pass "in" as a substring test, and a tuple has
// no append.
py::object descriptors_of(const py::module_ &desk, py::handle library, py::handle label)
{
    py::object descriptors = library[label];
    if (!py::isinstance<py::list>(descriptors))
        throw py::type_error("descriptors of " + category_name(label) + " must be a list, not " +
                             type_name(descriptors));
    py::ssize_t number = 0;
    for (py::handle text : descriptors) {
        check_text(desk, text, [&] { return "descriptor " + std::to_string(number) + " of " + category_name(label); });
        ++number;
    }
    return descriptors;
}

// Hands Tk the whole choice list as one Tcl list object; configure(values=...)
// would first quote every text into Tcl source, which costs far more for long
// lists.
void set_choices(py::handle combobox, py::object choices)
{
    combobox.attr("tk").attr("call")(py::str(combobox), "configure", "-values", py::tuple(choices));
}

// The handlers hold the panel and look the method up only when they fire,
// so that an override, in a subclass or set on the instance, is what runs.
py::cpp_function command_handler(py::object panel, const char *method)
{
    return py::cpp_function([panel, method]() { return panel.attr(method)(); }, py::name(method));
}

py::cpp_function event_handler(py::object panel, const char *method)
{
    return py::cpp_function([panel, method](py::object) { return panel.attr(method)(); }, py::name(method),
                            py::arg("event"));
}

// tkinter keeps the command of a replaced binding until root is destroyed, and a root that offers no
// unbind keeps it for good; so the left-Alt handler reaches its panel through a weak reference, and
// a panel whose frame has gone (and the panel with it) dictates nothing.
py::cpp_function left_alt_handler(py::object panel)
{
    py::weakref reference(panel);
    return py::cpp_function(
        [reference](py::object) {
            py::object current = reference();
            return current.is_none() ? current : current.attr("speech_recognition")();
        },
        py::name("speech_recognition"), py::arg("event"));
}

// A grid row counted from the module variable index; after a category loop
// it holds the last position, and the rows below the categories follow it.
py::object row_below_index(const py::module_ &desk, int rows)
{
    return global(desk, "index") + py::int_(rows);
}

// Left half of the panel: a label and an entry per category, "ADD" below them.
void lay_out_entries(const py::module_ &desk, py::object panel, py::object frame)
{
    py::object ttk = global(desk, "ttk");
    py::object W = global(desk, "W");
    panel.attr("window_label") = ttk.attr("Label")(frame, py::arg("text") = "Descriptors");

    py::list entries;
    panel.attr("descriptor_entries") = entries;
    py::ssize_t position = 0;
    for (py::handle label : panel.attr("LABELS")) {
        desk.attr("index") = position;
        ttk.attr("Label")(frame, py::arg("text") = label + py::str(": "))
            .attr("grid")(py::arg("row") = position + 1, py::arg("column") = 0, py::arg("sticky") = W);
        entries.append(ttk.attr("Entry")(frame, py::arg("width") = 50));
        entries[global(desk, "index")].attr("grid")(py::arg("row") = row_below_index(desk, 1),
                                                    py::arg("column") = 1, py::arg("sticky") = W);
        ++position;
    }
    panel.attr("window_label").attr("grid")(py::arg("row") = 0, py::arg("column") = 0, py::arg("columnspan") = 2);

    py::object save_frame = ttk.attr("Frame")(frame);
    panel.attr("saveFrame") = save_frame;
    save_frame.attr("grid")(py::arg("row") = row_below_index(desk, 2), py::arg("column") = 0,
                            py::arg("columnspan") = 2);
    py::object submit = ttk.attr("Button")(save_frame, py::arg("text") = "ADD",
                                           py::arg("command") = command_handler(panel, "save_template"));
    panel.attr("submit") = submit;
    submit.attr("grid")(py::arg("row") = 0, py::arg("column") = 0, py::arg("sticky") = "E");
}

// Right-hand column: the saved lists, the delete button and the dictation help.
void lay_out_saved(const py::module_ &desk, py::object panel, py::object frame)
{
    py::object ttk = global(desk, "ttk");
    py::object W = global(desk, "W"), N = global(desk, "N"), E = global(desk, "E");
    py::object saved_frame = ttk.attr("Frame")(frame);
    panel.attr("savedFrame") = saved_frame;
    saved_frame.attr("grid")(py::arg("row") = 1, py::arg("column") = 2, py::arg("rowspan") = 10,
                             py::arg("sticky") = N, py::arg("padx") = 10);
    py::object heading = ttk.attr("Label")(saved_frame, py::arg("text") = "Saved Descriptors");
    panel.attr("saved_templates_label") = heading;

    // The style goes to the interpreter that draws the comboboxes, which need
    // not be the default root's.
    ttk.attr("Style")(frame).attr("configure")("spacing.TCombobox", py::arg("pady") = 10);

    py::list comboboxes;
    panel.attr("saved_descriptors") = comboboxes;
    py::ssize_t position = 0;
    for (py::handle label : panel.attr("LABELS")) {
        desk.attr("index") = position;
        ttk.attr("Label")(saved_frame, py::arg("text") = py::str("Saved ") + label + py::str(": "))
            .attr("grid")(py::arg("row") = position + 1, py::arg("column") = 0, py::arg("sticky") = W);
        comboboxes.append(ttk.attr("Combobox")(saved_frame, py::arg("state") = "readonly",
                                               py::arg("style") = "spacing.TCombobox"));
        py::object combobox = comboboxes[global(desk, "index")];
        combobox.attr("grid")(py::arg("row") = row_below_index(desk, 1), py::arg("column") = 1,
                              py::arg("sticky") = W);
        combobox.attr("bind")("<<ComboboxSelected>>", event_handler(panel, "load_template"));
        ++position;
    }

    py::object delete_button = ttk.attr("Button")(saved_frame, py::arg("text") = "Delete Selected Descriptors",
                                                  py::arg("command") = command_handler(panel, "delete_template"));
    panel.attr("delete") = delete_button;
    py::object listening = ttk.attr("Label")(saved_frame, py::arg("text") = "Listening: ");
    panel.attr("speech_recognition_label") = listening;
    py::object status =
        ttk.attr("Label")(saved_frame, py::arg("text") = std::string(22, ' '), py::arg("background") = "Red");
    panel.attr("speech_recognition_status") = status;
    py::object instruction = ttk.attr("Label")(saved_frame, py::arg("text") = instruction_text);
    panel.attr("speech_recognition_instruction") = instruction;

    heading.attr("grid")(py::arg("row") = 0, py::arg("column") = 0, py::arg("columnspan") = 2);
    delete_button.attr("grid")(py::arg("row") = row_below_index(desk, 2), py::arg("column") = 0,
                               py::arg("columnspan") = 2);
    listening.attr("grid")(py::arg("row") = row_below_index(desk, 3), py::arg("column") = 0,
                           py::arg("columnspan") = 2, py::arg("sticky") = W);
    // Same cell as "Listening: ", against its right edge.
    status.attr("grid")(py::arg("row") = row_below_index(desk, 3), py::arg("column") = 0, py::arg("columnspan") = 2,
                        py::arg("sticky") = E);
    instruction.attr("grid")(py::arg("row") = row_below_index(desk, 4), py::arg("column") = 0,
                             py::arg("columnspan") = 2);
}

void build_panel(const py::module_ &desk, py::object panel, py::object frame, py::object root)
{
    panel.attr("frame") = frame;
    panel.attr("root") = root;
    lay_out_entries(desk, panel, frame);
    lay_out_saved(desk, panel, frame);
    panel.attr("saved_templates")();
    panel.attr("frame").attr("focus_set")();
    // Each binding leaves a Tcl command behind; where root offers unbind, the one this module bound
    // there before goes with it, which also drops it from what root.destroy deletes. A host that has
    // unbound it by its id already leaves nothing to drop, and unbind then raises TclError.
    py::object commands = global(desk, "_left_alt_commands");
    py::object previous = commands.attr("get")(root);
    if (!previous.is_none() && py::hasattr(root, "unbind")) {
        try {
            root.attr("unbind")("<Alt_L>", previous);
        } catch (py::error_already_set &error) {
            if (!error.matches(global(desk, "TclError")))
                throw;
        }
    }
    commands[root] = root.attr("bind")("<Alt_L>", left_alt_handler(panel));
    panel.attr("transcription") = py::str("");
}

void refresh_choices(const py::module_ &desk, py::object panel)
{
    py::object comboboxes = panel.attr("saved_descriptors");
    py::ssize_t position = 0;
    for (py::handle label : panel.attr("LABELS")) {
        py::object library = load_library(desk);
        set_choices(item(comboboxes, position++), descriptors_of(desk, library, label));
    }
}

void load_picks(const py::module_ &desk, py::object panel)
{
    py::object END = global(desk, "END");
    py::object entries = panel.attr("descriptor_entries");
    py::ssize_t position = 0;
    for (py::handle combobox : panel.attr("saved_descriptors")) {
        py::object entry = item(entries, position++);
        entry.attr("delete")(0, END);
        entry.attr("insert")(END, combobox.attr("get")());
    }
}

void clear_panel(const py::module_ &desk, py::object panel)
{
    py::object END = global(desk, "END");
    for (py::handle entry : panel.attr("descriptor_entries"))
        entry.attr("delete")(0, END);
    for (py::handle combobox : panel.attr("saved_descriptors"))
        combobox.attr("set")("");
}

void add_entries(const py::module_ &desk, py::object panel)
{
    py::object library = load_library(desk);
    py::object labels = panel.attr("LABELS");
    py::ssize_t position = 0;
    for (py::handle entry : panel.attr("descriptor_entries")) {
        py::object label = item(labels, position++);
        py::object text = entry.attr("get")();
        py::object descriptors = descriptors_of(desk, library, label);
        // descriptors is a list, whose __contains__ is the runtime's "in".
        if (descriptors.contains(text))
            continue;
        // 3.6's Tk keeps a NUL it is given: saved, the library would be refused at the next start.
        check_text(desk, text, [&] { return "the text for " + category_name(label); });
        descriptors.attr("append")(text);
    }
    store_library(desk, library);
    panel.attr("saved_templates")();
    panel.attr("clear")();
}

// The YES of one confirmation window: removes what the comboboxes show now,
// not what they showed when the window opened.
void delete_shown(const py::module_ &desk, py::object panel, py::object window)
{
    py::object library = load_library(desk);
    py::object labels = panel.attr("LABELS");
    py::ssize_t position = 0;
    for (py::handle combobox : panel.attr("saved_descriptors")) {
        py::object label = item(labels, position++);
        py::object shown = combobox.attr("get")();
        if (shown.equal(py::str("")))
            continue;
        descriptors_of(desk, library, label).attr("remove")(shown);
        // splitlist, because a Tk build may hand the option back as Tcl source.
        py::object choices = combobox.attr("tk").attr("splitlist")(combobox.attr("cget")("values"));
        combobox.attr("set")(item(choices, 0));
    }
    // False is the store's "no record": writing it would replace the library
    // with a value that no panel can be built from.
    if (!is_false(library))
        store_library(desk, library);
    panel.attr("clear")();
    panel.attr("saved_templates")();
    window.attr("destroy")();
}

void ask_to_delete(const py::module_ &desk, py::object panel)
{
    py::object ttk = global(desk, "ttk");
    py::object window = global(desk, "Tk")();
    ttk.attr("Label")(window, py::arg("text") = delete_question)
        .attr("grid")(py::arg("row") = 0, py::arg("column") = 0, py::arg("columnspan") = 2);
    py::cpp_function ok([desk, panel, window]() { delete_shown(desk, panel, window); }, py::name("ok"));
    ttk.attr("Button")(window, py::arg("text") = "YES", py::arg("command") = ok)
        .attr("grid")(py::arg("row") = 1, py::arg("column") = 0);
    ttk.attr("Button")(window, py::arg("text") = "NO", py::arg("command") = window.attr("destroy"))
        .attr("grid")(py::arg("row") = 1, py::arg("column") = 1);
}

void dictate(const py::module_ &desk, py::object panel)
{
    py::object position = global(desk, "INSERT");
    py::object widget = panel.attr("root").attr("focus_get")();
    panel.attr("threaded_recognition")();
    panel.attr("frame").attr("after")(10, py::none());
    // Plain inequality, as in Python: a result that is no string still goes in.
    py::object transcription = panel.attr("transcription");
    if (!transcription.not_equal(py::str("")))
        return;
    // None: no widget of the window holds the focus, so the text has nowhere to go.
    if (!widget.is_none()) {
        try {
            widget.attr("insert")(position, transcription);
        } catch (py::error_already_set &error) {
            // Buttons, labels and frames have no insert; dictating there does nothing.
            if (!error.matches(PyExc_AttributeError))
                throw;
        }
        widget.attr("focus_set")();
    }
    panel.attr("frame").attr("update")();
    panel.attr("transcription") = py::str("");
}

void recognise(const py::module_ &desk, py::object panel)
{
    py::object recognizer = global(desk, "SpeechRecognizer")();
    panel.attr("transcription") =
        recognizer.attr("transcription")(panel.attr("speech_recognition_status"), panel.attr("frame"));
}

template <class Func, class... Extra>
void add_method(py::object &cls, const char *name, Func &&body, const Extra &...extra)
{
    cls.attr(name) = py::cpp_function(std::forward<Func>(body), py::name(name), py::is_method(cls), extra...);
}

py::object make_panel_class(const py::module_ &desk)
{
    py::list label_list;
    for (const char *label : labels)
        label_list.append(py::str(label));
    py::dict namespace_;
    namespace_["LABELS"] = label_list;
    namespace_["__module__"] = desk.attr("__name__");
    namespace_["__qualname__"] = py::str("ChartDescriptor");
    namespace_["__doc__"] = py::str(R"doc(Edit the saved descriptors of the seven note categories in a host's frame.

ChartDescriptor(frame, root) lays out one entry per category of LABELS in
frame, with read-only lists of the saved descriptors beside them, fills
the lists from the record "Descriptors" in store folder 1 (which has to
exist), gives frame the focus and binds the left Alt key on root to
dictation.)doc");
    py::object cls = py::module_::import("builtins").attr("type")("ChartDescriptor", py::tuple(), namespace_);

    // pybind11 takes a function named "__init__" for the constructor of one of
    // its own classes, which this one is not; hence the qualified name.
    cls.attr("__init__") = py::cpp_function(
        [desk](py::object self, py::object frame, py::object root) { build_panel(desk, self, frame, root); },
        py::name("ChartDescriptor.__init__"), py::is_method(cls), py::arg("frame"), py::arg("root"),
        R"doc(Build the panel in frame and bind the left Alt key on root.)doc");
    add_method(
        cls, "saved_templates", [desk](py::object self) { refresh_choices(desk, self); },
        R"doc(Set each category's list of choices from the descriptor library, read anew per category.)doc");
    add_method(
        cls, "load_template", [desk](py::object self) { load_picks(desk, self); },
        R"doc(Copy the text each list shows into its category's entry, emptying the others.)doc");
    add_method(
        cls, "clear", [desk](py::object self) { clear_panel(desk, self); },
        R"doc(Empty every entry and blank every list; the choices stay.)doc");
    add_method(
        cls, "save_template", [desk](py::object self) { add_entries(desk, self); },
        R"doc(Add each entry's text to its category in the library unless already there, then refresh and clear.)doc");
    add_method(
        cls, "delete_template", [desk](py::object self) { ask_to_delete(desk, self); },
        R"doc(Open a window asking whether to delete the descriptors the lists show; YES deletes them.)doc");
    add_method(
        cls, "speech_recognition", [desk](py::object self) { dictate(desk, self); },
        R"doc(Recognise speech and insert it at the cursor of the widget that had the focus.)doc");
    add_method(
        cls, "threaded_recognition", [desk](py::object self) { recognise(desk, self); },
        R"doc(Run one recognition with a new SpeechRecognizer and keep its text in transcription.)doc");
    return cls;
}

}  // namespace

PYBIND11_MODULE(phrasedesk, m)
{
    m.doc() = R"doc(Edit the descriptor library (stock phrases per note category) in a Tk panel.

ChartDescriptor(frame, root)        build the editor panel in frame; left Alt on root dictates
  .saved_templates()                refill the seven lists from the descriptor library
  .load_template()                  copy what the lists show into the entries
  .clear()                          empty the entries and blank the lists
  .save_template()                  add the entries' texts to the library ("ADD")
  .delete_template()                ask, then delete what the lists show ("Delete Selected Descriptors")
  .speech_recognition()             dictate into the widget that has the focus
  .threaded_recognition()           run one recognition into .transcription

The library is the record "Descriptors" in store folder 1: a mapping from each
of ChartDescriptor.LABELS to the list of that category's descriptor texts.)doc";

    // A later import wins where two export the same name.
    py::exec(R"(
from Scrivlo.ledgerbox import *
from Scrivlo.earshot import *
from tkinter import *
from tkinter import ttk
)",
             m.attr("__dict__"));
    m.attr("index") = 0;
    m.attr("_left_alt_commands") = py::module_::import("weakref").attr("WeakKeyDictionary")();
    m.attr("ChartDescriptor") = make_panel_class(m);
}

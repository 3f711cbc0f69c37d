// ledgerbox: the record store. Every record is one pickle file below ROOTDIR.
//
// The functions behave like a plain Python module's: they look up pickle, Path,
// os, ROOTDIR and DIRS as module attributes at every call, so that rebinding
// any of them redirects the calls that follow, and they let the runtime's own
// exceptions travel to the caller.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <cerrno>
#include <signal.h>
#include <unistd.h>
#endif

namespace py = pybind11;

namespace {

// A save writes ".ledgerbox-<pid>-<random>.tmp" next to the record and then
// renames it over the record; init removes the ones that a killed process left.
const char *const temp_prefix_text = ".ledgerbox-";
const char *const temp_suffix_text = ".tmp";

py::object steal(PyObject *result)
{
    if (result == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::str interned(const char *text)
{
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name);
}

// Every string and number that the calls hand to Python, made once: making them
// anew at every call was about half of what the store added to the work it delegates.
// Interned, they let the attribute look-ups compare names by address. They are
// made when the module loads and live as long as its functions, since pybind11
// must not touch Python from static initialisers or destructors.
struct Names {
    py::str pickle = interned("pickle"), Path = interned("Path"), os = interned("os");
    py::str ROOTDIR = interned("ROOTDIR"), DIRS = interned("DIRS");
    py::str save = interned("save"), load = interned("load"), save_cache = interned("save_cache");
    py::str load_cache = interned("load_cache"), load_from_dict = interned("load_from_dict");
    py::str exists = interned("exists"), dumps = interned("dumps"), update = interned("update");
    py::str open = interned("open"), write = interned("write"), flush = interned("flush");
    py::str fileno = interned("fileno"), close = interned("close"), fsync = interned("fsync");
    py::str replace = interned("replace"), remove = interned("remove"), walk = interned("walk");
    py::str path = interned("path"), splitext = interned("splitext");
    py::str extension = interned(".pkl"), backslash = interned("\\"), slash = interned("/");
    py::str write_new = interned("xb"), read = interned("rb"), empty = interned("");
    py::str cache = interned("cache"), temp_prefix = interned(temp_prefix_text);
    py::str temp_suffix = interned(temp_suffix_text);
    py::int_ templates_folder{0}, cache_folder{2};
};

// The module, whose attributes every call looks up afresh, and the names to look them up by.
struct Store {
    py::module_ module;
    std::shared_ptr<const Names> names;

    // What getattr finds on a plain module is the entry in its dict; going to the dict
    // directly skips the search of the module type's attributes, none of which has
    // these names. Anything else, a missing name or a module subclass, takes getattr.
    py::object get(const py::str &name) const
    {
        if (Py_TYPE(module.ptr()) == &PyModule_Type) {
            PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr());
            if (found != nullptr)
                return py::reinterpret_borrow<py::object>(found);
            if (PyErr_Occurred())
                throw py::error_already_set();
        }
        return module.attr(name);
    }
};

// callable(arguments...) and self.name(arguments...) as the interpreter itself
// makes them: no argument tuple, and no bound method for the method call.
#if PY_VERSION_HEX >= 0x03090000
template <class... Arguments>
py::object call(py::handle callable, const Arguments &...arguments)
{
    // The spare first slot lets the callee prepend an argument (a bound method's self) in place.
    PyObject *stack[] = {nullptr, py::handle(arguments).ptr()...};
    return steal(PyObject_Vectorcall(callable.ptr(), stack + 1, sizeof...(Arguments) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr));
}

template <class... Arguments>
py::object call_method(py::handle self, py::handle name, const Arguments &...arguments)
{
    PyObject *stack[] = {self.ptr(), py::handle(arguments).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, 1 + sizeof...(Arguments), nullptr));
}
#else
template <class... Arguments>
py::object call(py::handle callable, const Arguments &...arguments)
{
    return steal(PyObject_CallFunctionObjArgs(callable.ptr(), py::handle(arguments).ptr()..., nullptr));
}

template <class... Arguments>
py::object call_method(py::handle self, py::handle name, const Arguments &...arguments)
{
    return steal(PyObject_CallMethodObjArgs(self.ptr(), name.ptr(), py::handle(arguments).ptr()..., nullptr));
}
#endif

py::object concat(py::handle left, py::handle right)
{
    // Plain "+", so that a name that is no string fails as it would in Python.
    return steal(PyNumber_Add(left.ptr(), right.ptr()));
}

bool truthy(py::handle value)
{
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw py::error_already_set();
    return result != 0;
}

bool is_false(py::handle value) { return value.ptr() == Py_False; }

bool raised(py::error_already_set &error, PyObject *type) { return error.matches(type); }

// DIRS holds Windows folder entries ("\templates\"); elsewhere the backslashes
// become the platform separator so that the records land in real sub-folders.
py::object platform_entry([[maybe_unused]] const Names &names, py::object entry)
{
#ifdef _WIN32
    return entry;
#else
    if (!PyUnicode_Check(entry.ptr()))
        return entry;
    return steal(PyUnicode_Replace(entry.ptr(), names.backslash.ptr(), names.slash.ptr(), -1));
#endif
}

py::object record_folder(const Store &store, py::handle folder)
{
    py::object entry = store.get(store.names->DIRS)[folder];
    return concat(store.get(store.names->ROOTDIR), platform_entry(*store.names, entry));
}

void reject_unsafe_name(py::handle name)
{
    PyObject *text = name.ptr();
    Py_ssize_t length = PyUnicode_GetLength(text);
    if (length < 0)
        throw py::error_already_set();
    for (Py_UCS4 unsafe : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4('\0')}) {
        Py_ssize_t at = PyUnicode_FindChar(text, unsafe, 0, length, 1);
        if (at == -2)
            throw py::error_already_set();
        if (at >= 0)
            throw py::value_error("record name must not contain '/', '\\' or NUL: " +
                                  py::repr(name).cast<std::string>());
    }
}

struct RecordPath {
    py::object folder;  // ends with the separator
    py::object path;
};

RecordPath record_path(const Store &store, py::handle name, py::handle folder)
{
    RecordPath record;
    record.folder = record_folder(store, folder);
    record.path = concat(concat(record.folder, name), store.names->extension);
    reject_unsafe_name(name);
    return record;
}

bool exists(const Store &store, py::handle path)
{
    return truthy(call_method(call(store.get(store.names->Path), path), store.names->exists));
}

py::object builtin_open(const Names &names, py::handle path, py::handle mode)
{
    py::handle builtins(PyEval_GetBuiltins());
    py::object open = builtins[names.open];
    return call(open, path, mode);
}

void close_quietly(const Names &names, py::object &file)
{
    // Runs while another error is on its way out; that one is the one to report.
    try {
        call_method(file, names.close);
    } catch (py::error_already_set &) {
    }
}

// Runs use(file) and closes the file on every path, as a with-statement would.
template <class Use>
py::object using_file(const Names &names, py::object file, Use use)
{
    py::object result;
    try {
        result = use(file);
    } catch (...) {
        close_quietly(names, file);
        throw;
    }
    call_method(file, names.close);
    return result;
}

std::uint64_t random_tag()
{
    static std::mt19937_64 generator{std::random_device{}()};
    return generator();
}

long this_process()
{
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

bool process_alive(long pid)
{
    if (pid <= 0)
        return false;
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return false;
    DWORD code = 0;
    bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
#else
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

py::str temp_name()
{
    char name[64];
    std::snprintf(name, sizeof name, "%s%ld-%016llx%s", temp_prefix_text, this_process(),
                  static_cast<unsigned long long>(random_tag()), temp_suffix_text);
    return py::str(name);
}

bool is_temp_name(const Names &names, py::handle name)
{
    if (!PyUnicode_Check(name.ptr()))
        return false;
    Py_ssize_t starts = PyUnicode_Tailmatch(name.ptr(), names.temp_prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    Py_ssize_t ends = PyUnicode_Tailmatch(name.ptr(), names.temp_suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (starts < 0 || ends < 0)
        throw py::error_already_set();
    return starts && ends;
}

// The pid between the prefix and the next "-"; 0 when the name holds none.
long temp_owner(py::handle name)
{
    // Read as code points: a name from the file system may hold surrogate
    // escapes that no UTF-8 conversion accepts.
    Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (length < 0)
        throw py::error_already_set();
    Py_ssize_t start = static_cast<Py_ssize_t>(std::char_traits<char>::length(temp_prefix_text));
    long pid = 0;
    for (Py_ssize_t at = start; at < length; ++at) {
        Py_UCS4 character = PyUnicode_ReadChar(name.ptr(), at);
        if (character == '-')
            return at > start ? pid : 0;
        if (character < '0' || character > '9' || pid > 100000000L)
            return 0;
        pid = pid * 10 + static_cast<long>(character - '0');
    }
    return 0;
}

// Opens a new temporary file in folder for writing; returns its path and file.
std::pair<py::object, py::object> open_temp(const Names &names, py::handle folder)
{
    for (int attempt = 0;; ++attempt) {
        py::object path = concat(folder, temp_name());
        try {
            return {path, builtin_open(names, path, names.write_new)};
        } catch (py::error_already_set &error) {
            if (attempt >= 15 || !raised(error, PyExc_FileExistsError))
                throw;
        }
    }
}

// Writes data to a temporary file beside the record, makes it durable, then
// renames it over the record, so that a crash leaves the old or the new record.
void write_replacing(const Store &store, const RecordPath &record, py::handle data)
{
    const Names &names = *store.names;
    py::object os = store.get(names.os);
    auto temp = open_temp(names, record.folder);
    try {
        using_file(names, temp.second, [&](py::object &file) {
            call_method(file, names.write, data);
            call_method(file, names.flush);
            call_method(os, names.fsync, call_method(file, names.fileno));
            return py::object(py::none());
        });
        call_method(os, names.replace, temp.first, record.path);
    } catch (...) {
        try {
            call_method(os, names.remove, temp.first);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

void remove_stale_temps(const Store &store, py::handle folder)
{
    py::object os = store.get(store.names->os);
    if (!truthy(os.attr("path").attr("isdir")(folder)))
        return;
    long me = this_process();
    for (py::handle name : os.attr("listdir")(folder)) {
        if (!is_temp_name(*store.names, name))
            continue;
        long owner = temp_owner(name);
        // The store runs on one thread, so a file of this very process is a
        // leftover of an earlier process that had the same pid. A file whose
        // name holds no pid was not written by a save and is left alone.
        if (owner == 0 || (owner != me && process_alive(owner)))
            continue;
        py::object path = concat(folder, name);
        // A folder is no save's leftover; and a second instance starting at
        // the same moment may have removed the file first.
        if (truthy(os.attr("path").attr("isdir")(path)))
            continue;
        try {
            os.attr("remove")(path);
        } catch (py::error_already_set &error) {
            if (!raised(error, PyExc_FileNotFoundError))
                throw;
        }
    }
}

void init(const Store &store)
{
    const Names &names = *store.names;
    py::object path = store.get(names.os).attr("path");
    store.module.attr(names.ROOTDIR) = path.attr("dirname")(path.attr("realpath")(store.module.attr("__file__")));
    for (py::handle entry : store.get(names.DIRS)) {
        py::object folder =
            concat(store.get(names.ROOTDIR), platform_entry(names, py::reinterpret_borrow<py::object>(entry)));
        if (!exists(store, folder)) {
            try {
                store.get(names.os).attr("makedirs")(folder);
            } catch (py::error_already_set &error) {
                // Someone else created it since the test: it exists, as wanted.
                if (!raised(error, PyExc_FileExistsError))
                    throw;
            }
        }
        remove_stale_temps(store, folder);
    }
}

py::object save(const Store &store, py::handle name, py::handle contents, py::handle override, py::handle folder)
{
    RecordPath record = record_path(store, name, folder);
    if (exists(store, record.path) && is_false(override))
        return py::bool_(false);
    py::object data = call_method(store.get(store.names->pickle), store.names->dumps, contents);
    write_replacing(store, record, data);
    return py::bool_(true);
}

py::object load(const Store &store, py::handle name, py::handle folder)
{
    const Names &names = *store.names;
    RecordPath record = record_path(store, name, folder);
    if (!exists(store, record.path))
        return py::bool_(false);
    py::object pickle = store.get(names.pickle);
    return using_file(names, builtin_open(names, record.path, names.read),
                      [&](py::object &file) { return call_method(pickle, names.load, file); });
}

py::object remove(const Store &store, py::handle name, py::handle folder)
{
    RecordPath record = record_path(store, name, folder);
    if (exists(store, record.path))
        call_method(store.get(store.names->os), store.names->remove, record.path);
    return py::bool_(true);
}

py::list saved_templates(const Store &store)
{
    const Names &names = *store.names;
    py::list found;
    py::object os = store.get(names.os);
    py::object splitext = os.attr(names.path).attr(names.splitext);
    for (py::handle walked : call_method(os, names.walk, record_folder(store, names.templates_folder))) {
        for (py::handle file_name : walked[py::int_(2)]) {
            if (!is_temp_name(names, file_name))
                found.append(call(splitext, file_name)[py::int_(0)]);
        }
    }
    return found;
}

// Sets found to diction[key]; false when diction has no such key.
bool find(py::handle diction, py::handle key, py::object &found)
{
    PyObject *item = PyObject_GetItem(diction.ptr(), key.ptr());
    if (item != nullptr) {
        found = py::reinterpret_steal<py::object>(item);
        return true;
    }
    // Tested before pybind11 takes the error over, which costs more than the look-up.
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object load_from_dict(const Names &names, py::handle diction, py::handle key)
{
    py::object found;
    if (!find(diction, key, found))
        found = names.empty;
    return found;
}

py::dict single_entry(py::handle key, py::handle value)
{
    py::dict entry;
    entry[key] = value;
    return entry;
}

void save_cache(const Store &store, py::handle data, py::handle name)
{
    const Names &names = *store.names;
    py::object cache = call(store.get(names.load), names.cache, names.cache_folder);
    bool top_level = py::reinterpret_borrow<py::object>(name).equal(names.empty);
    if (is_false(cache)) {
        // A first save under a name keeps the name, so that it can be looked up.
        py::object contents = top_level ? py::reinterpret_borrow<py::object>(data) : single_entry(name, data);
        call(store.get(names.save), names.cache, contents, Py_True, names.cache_folder);
        return;
    }
    py::object entry;
    if (find(cache, name, entry))
        call_method(entry, names.update, data);
    else
        call_method(cache, names.update, top_level ? py::reinterpret_borrow<py::object>(data) : single_entry(name, data));
    call(store.get(names.save), names.cache, cache, Py_True, names.cache_folder);
}

py::object load_cache(const Store &store)
{
    const Names &names = *store.names;
    py::object cache = call(store.get(names.load), names.cache, names.cache_folder);
    if (!is_false(cache))
        return cache;
    call(store.get(names.save_cache), py::dict());
    return call(store.get(names.load_cache));
}

py::object load_data_cache(const Store &store, py::handle key)
{
    py::object cache = call(store.get(store.names->load_cache));
    return call(store.get(store.names->load_from_dict), cache, key);
}

}  // namespace

PYBIND11_MODULE(ledgerbox, m)
{
    m.doc() = R"doc(Keep the application's records as pickle files below ROOTDIR.

init()                              set ROOTDIR to this module's folder and create the record folders
save(name, contents, override=False, folder=0)
                                    pickle contents as a record; False if it exists and override is False
load(name, folder=0)                return a record's contents, or False when there is none
delete(name, folder=0)              remove a record; always True
saved_templates()                   list the names of the files below the templates folder
save_cache(data, name="")           merge data into the cache record, under name or at the top level
load_cache()                        return the whole cache record, creating an empty one if missing
load_data_cache(key)                return the cache entry under key, or ""
load_from_dict(diction, key)        return diction[key], or ""

A record lives at ROOTDIR + DIRS[folder] + name + ".pkl"; folder 0 holds
templates, 1 saved descriptors and 2 the cache.)doc";

    m.attr("pickle") = py::module_::import("pickle");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("os") = py::module_::import("os");
    m.attr("ROOTDIR") = py::str("");
    py::list dirs;
    for (const char *entry : {"\\templates\\", "\\saved_descriptors\\", "\\cache\\"})
        dirs.append(py::str(entry));
    m.attr("DIRS") = dirs;

    Store store{m, std::make_shared<const Names>()};
    // The functions take handles, which pybind11 passes on as they come; taking
    // objects cost about 14 ns more for every argument.
    m.def("init", [store]() { init(store); },
          R"doc(Set ROOTDIR to the folder of this module and create the missing record folders.

Also removes the temporary files that a save killed part-way left behind.)doc");
    m.def("save",
          [store](py::handle name, py::handle contents, py::handle override, py::handle folder) {
              return save(store, name, contents, override, folder);
          },
          py::arg("name"), py::arg("contents"), py::arg("override") = false, py::arg("folder") = 0,
          R"doc(Pickle contents as the record name in folder; return True once it is written.

An existing record is left untouched, and False returned, only when override
is False itself. The new record replaces the old one in a single rename, so a
failed or interrupted save leaves the old record as it was.)doc");
    m.def("load", [store](py::handle name, py::handle folder) { return load(store, name, folder); },
          py::arg("name"), py::arg("folder") = 0,
          R"doc(Return the object stored as the record name in folder, or False when there is none.)doc");
    m.def("delete", [store](py::handle name, py::handle folder) { return remove(store, name, folder); },
          py::arg("name"), py::arg("folder") = 0,
          R"doc(Remove the record name from folder if it exists; return True.)doc");
    m.def("saved_templates", [store]() { return saved_templates(store); },
          R"doc(Return the names, without extension, of the files below the templates folder.)doc");
    m.def("save_cache", [store](py::handle data, py::handle name) { save_cache(store, data, name); },
          py::arg("data"), py::arg("name") = "",
          R"doc(Merge data into the cache entry name, or into the top level when name is "".)doc");
    m.def("load_cache", [store]() { return load_cache(store); },
          R"doc(Return the whole cache, creating an empty cache record when there is none.)doc");
    m.def("load_data_cache", [store](py::handle key) { return load_data_cache(store, key); },
          py::arg("key"), R"doc(Return the cache entry under key, or "" when the cache has none.)doc");
    m.def("load_from_dict",
          [names = store.names](py::handle diction, py::handle key) { return load_from_dict(*names, diction, key); },
          py::arg("diction"), py::arg("key"), R"doc(Return diction[key], or "" when diction has no such key.)doc");
}

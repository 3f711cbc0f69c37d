// ledgerbox: the record store. Every record is one pickle file below ROOTDIR.
//
// The functions behave like a plain Python module's: they look up pickle, Path,
// os, ROOTDIR and DIRS as module attributes at every call, so that rebinding
// any of them redirects the calls that follow, and they let the runtime's own
// exceptions travel to the caller.

#include <pybind11/pybind11.h>

#include <cstdint>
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
const char *const temp_prefix = ".ledgerbox-";
const char *const temp_suffix = ".tmp";

py::object concat(py::handle left, py::handle right)
{
    // Plain "+", so that a name that is no string fails as it would in Python.
    PyObject *sum = PyNumber_Add(left.ptr(), right.ptr());
    if (sum == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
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
py::object platform_entry(py::object entry)
{
#ifdef _WIN32
    return entry;
#else
    if (!PyUnicode_Check(entry.ptr()))
        return entry;
    py::str backslash("\\"), slash("/");
    PyObject *mapped = PyUnicode_Replace(entry.ptr(), backslash.ptr(), slash.ptr(), -1);
    if (mapped == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(mapped);
#endif
}

py::object record_folder(const py::module_ &store, py::handle folder)
{
    py::object entry = store.attr("DIRS")[folder];
    return concat(store.attr("ROOTDIR"), platform_entry(entry));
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

RecordPath record_path(const py::module_ &store, py::handle name, py::handle folder)
{
    RecordPath record;
    record.folder = record_folder(store, folder);
    record.path = concat(concat(record.folder, name), py::str(".pkl"));
    reject_unsafe_name(name);
    return record;
}

bool exists(const py::module_ &store, py::handle path)
{
    return truthy(store.attr("Path")(path).attr("exists")());
}

py::object builtin_open(py::handle path, const char *mode)
{
    py::handle builtins(PyEval_GetBuiltins());
    return builtins[py::str("open")](path, mode);
}

void close_quietly(py::object &file)
{
    // Runs while another error is on its way out; that one is the one to report.
    try {
        file.attr("close")();
    } catch (py::error_already_set &) {
    }
}

// Runs use(file) and closes the file on every path, as a with-statement would.
template <class Use>
py::object using_file(py::object file, Use use)
{
    py::object result;
    try {
        result = use(file);
    } catch (...) {
        close_quietly(file);
        throw;
    }
    file.attr("close")();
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
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random_tag()));
    return py::str(temp_prefix + std::to_string(this_process()) + "-" + tag + temp_suffix);
}

bool is_temp_name(py::handle name)
{
    if (!PyUnicode_Check(name.ptr()))
        return false;
    py::str prefix(temp_prefix), suffix(temp_suffix);
    Py_ssize_t starts = PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    Py_ssize_t ends = PyUnicode_Tailmatch(name.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (starts < 0 || ends < 0)
        throw py::error_already_set();
    return starts && ends;
}

// The pid between the prefix and the next "-"; 0 when the name holds none.
long temp_owner(py::handle name)
{
    std::string text = py::str(name).cast<std::string>();
    std::size_t start = std::char_traits<char>::length(temp_prefix);
    std::size_t end = text.find('-', start);
    if (end == std::string::npos || end == start)
        return 0;
    long pid = 0;
    for (std::size_t at = start; at < end; ++at) {
        if (text[at] < '0' || text[at] > '9' || pid > 100000000L)
            return 0;
        pid = pid * 10 + (text[at] - '0');
    }
    return pid;
}

// Opens a new temporary file in folder for writing; returns its path and file.
std::pair<py::object, py::object> open_temp(py::handle folder)
{
    for (int attempt = 0;; ++attempt) {
        py::object path = concat(folder, temp_name());
        try {
            return {path, builtin_open(path, "xb")};
        } catch (py::error_already_set &error) {
            if (attempt >= 15 || !raised(error, PyExc_FileExistsError))
                throw;
        }
    }
}

// Writes data to a temporary file beside the record, makes it durable, then
// renames it over the record, so that a crash leaves the old or the new record.
void write_replacing(const py::module_ &store, const RecordPath &record, py::handle data)
{
    py::object os = store.attr("os");
    auto temp = open_temp(record.folder);
    try {
        using_file(temp.second, [&](py::object &file) {
            file.attr("write")(data);
            file.attr("flush")();
            os.attr("fsync")(file.attr("fileno")());
            return py::object(py::none());
        });
        os.attr("replace")(temp.first, record.path);
    } catch (...) {
        try {
            os.attr("remove")(temp.first);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

void remove_stale_temps(const py::module_ &store, py::handle folder)
{
    py::object os = store.attr("os");
    if (!truthy(os.attr("path").attr("isdir")(folder)))
        return;
    long me = this_process();
    for (py::handle name : os.attr("listdir")(folder)) {
        if (!is_temp_name(name))
            continue;
        long owner = temp_owner(name);
        // The store runs on one thread, so a file of this very process is a
        // leftover of an earlier process that had the same pid. A file whose
        // name holds no pid was not written by a save and is left alone.
        if (owner != 0 && (owner == me || !process_alive(owner)))
            os.attr("remove")(concat(folder, name));
    }
}

void init(const py::module_ &store)
{
    py::object path = store.attr("os").attr("path");
    store.attr("ROOTDIR") = path.attr("dirname")(path.attr("realpath")(store.attr("__file__")));
    for (py::handle entry : store.attr("DIRS")) {
        py::object folder = concat(store.attr("ROOTDIR"), platform_entry(py::reinterpret_borrow<py::object>(entry)));
        if (!exists(store, folder)) {
            try {
                store.attr("os").attr("makedirs")(folder);
            } catch (py::error_already_set &error) {
                // Someone else created it since the test: it exists, as wanted.
                if (!raised(error, PyExc_FileExistsError))
                    throw;
            }
        }
        remove_stale_temps(store, folder);
    }
}

py::object save(const py::module_ &store, py::handle name, py::handle contents, py::handle override,
                py::handle folder)
{
    RecordPath record = record_path(store, name, folder);
    if (exists(store, record.path) && is_false(override))
        return py::bool_(false);
    py::object data = store.attr("pickle").attr("dumps")(contents);
    write_replacing(store, record, data);
    return py::bool_(true);
}

py::object load(const py::module_ &store, py::handle name, py::handle folder)
{
    RecordPath record = record_path(store, name, folder);
    if (!exists(store, record.path))
        return py::bool_(false);
    py::object pickle = store.attr("pickle");
    return using_file(builtin_open(record.path, "rb"),
                      [&](py::object &file) { return pickle.attr("load")(file); });
}

py::object remove(const py::module_ &store, py::handle name, py::handle folder)
{
    RecordPath record = record_path(store, name, folder);
    if (exists(store, record.path))
        store.attr("os").attr("remove")(record.path);
    return py::bool_(true);
}

py::list saved_templates(const py::module_ &store)
{
    py::list names;
    py::object os = store.attr("os");
    py::object splitext = os.attr("path").attr("splitext");
    for (py::handle walked : os.attr("walk")(record_folder(store, py::int_(0)))) {
        for (py::handle file_name : walked[py::int_(2)]) {
            if (!is_temp_name(file_name))
                names.append(splitext(file_name)[py::int_(0)]);
        }
    }
    return names;
}

// Sets found to diction[key]; false when diction has no such key.
bool find(py::handle diction, py::handle key, py::object &found)
{
    try {
        found = diction[key];
        return true;
    } catch (py::error_already_set &error) {
        if (!raised(error, PyExc_KeyError))
            throw;
    }
    return false;
}

py::object load_from_dict(py::handle diction, py::handle key)
{
    py::object found;
    return find(diction, key, found) ? found : py::str("");
}

py::dict single_entry(py::handle key, py::handle value)
{
    py::dict entry;
    entry[key] = value;
    return entry;
}

void save_cache(const py::module_ &store, py::handle data, py::handle name)
{
    py::object cache = store.attr("load")("cache", 2);
    bool top_level = py::reinterpret_borrow<py::object>(name).equal(py::str(""));
    if (is_false(cache)) {
        // A first save under a name keeps the name, so that it can be looked up.
        py::object contents = top_level ? py::reinterpret_borrow<py::object>(data) : single_entry(name, data);
        store.attr("save")("cache", contents, true, 2);
        return;
    }
    py::object entry;
    if (find(cache, name, entry))
        entry.attr("update")(data);
    else
        cache.attr("update")(top_level ? py::reinterpret_borrow<py::object>(data) : single_entry(name, data));
    store.attr("save")("cache", cache, true, 2);
}

py::object load_cache(const py::module_ &store)
{
    py::object cache = store.attr("load")("cache", 2);
    if (!is_false(cache))
        return cache;
    store.attr("save_cache")(py::dict());
    return store.attr("load_cache")();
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

    py::module_ store = m;
    m.def("init", [store]() { init(store); },
          R"doc(Set ROOTDIR to the folder of this module and create the missing record folders.

Also removes the temporary files that a save killed part-way left behind.)doc");
    m.def("save",
          [store](py::object name, py::object contents, py::object override, py::object folder) {
              return save(store, name, contents, override, folder);
          },
          py::arg("name"), py::arg("contents"), py::arg("override") = false, py::arg("folder") = 0,
          R"doc(Pickle contents as the record name in folder; return True once it is written.

An existing record is left untouched, and False returned, only when override
is False itself. The new record replaces the old one in a single rename, so a
failed or interrupted save leaves the old record as it was.)doc");
    m.def("load", [store](py::object name, py::object folder) { return load(store, name, folder); },
          py::arg("name"), py::arg("folder") = 0,
          R"doc(Return the object stored as the record name in folder, or False when there is none.)doc");
    m.def("delete", [store](py::object name, py::object folder) { return remove(store, name, folder); },
          py::arg("name"), py::arg("folder") = 0,
          R"doc(Remove the record name from folder if it exists; return True.)doc");
    m.def("saved_templates", [store]() { return saved_templates(store); },
          R"doc(Return the names, without extension, of the files below the templates folder.)doc");
    m.def("save_cache", [store](py::object data, py::object name) { save_cache(store, data, name); },
          py::arg("data"), py::arg("name") = "",
          R"doc(Merge data into the cache entry name, or into the top level when name is "".)doc");
    m.def("load_cache", [store]() { return load_cache(store); },
          R"doc(Return the whole cache, creating an empty cache record when there is none.)doc");
    m.def("load_data_cache",
          [store](py::object key) { return store.attr("load_from_dict")(store.attr("load_cache")(), key); },
          py::arg("key"), R"doc(Return the cache entry under key, or "" when the cache has none.)doc");
    m.def("load_from_dict", [](py::object diction, py::object key) { return load_from_dict(diction, key); },
          py::arg("diction"), py::arg("key"), R"doc(Return diction[key], or "" when diction has no such key.)doc");
}

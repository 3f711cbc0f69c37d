// ledgerbox: the record store. Every record is one pickle file below ROOTDIR.
//
// The functions behave like a plain Python module's: they look up pickle, Path,
// os, ROOTDIR and DIRS as module attributes at every call, so that rebinding
// any of them redirects the calls that follow, and they let the runtime's own
// exceptions travel to the caller.

#include "pycall.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <thread>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace py = pybind11;
using pycall::call;
using pycall::call_method;
using pycall::call_method_unless;
using pycall::interned;
using pycall::steal;

namespace {

// A save writes ".ledgerbox-<pid>-<16 hex digits>.tmp" next to the record and
// then renames it over the record; init removes the ones that a killed process left.
const char *const temp_prefix_text = ".ledgerbox-";
const char *const temp_suffix_text = ".tmp";
constexpr Py_ssize_t temp_tag_digits = 16;

// os.open flags: a record is opened without blocking, so that a FIFO standing
// in its place cannot hang the caller before its type is seen; Windows has
// neither FIFOs in the file system nor O_NONBLOCK, and needs binary mode.
#ifdef _WIN32
constexpr int read_flags = _O_RDONLY | _O_BINARY, write_probe_flags = _O_WRONLY | _O_BINARY, folder_flags = 0;
#else
constexpr int read_flags = O_RDONLY | O_NONBLOCK, write_probe_flags = O_WRONLY | O_NONBLOCK;
constexpr int folder_flags = O_RDONLY | O_DIRECTORY;
#endif

// The file types of st_mode, as the runtime reports them on every platform.
constexpr long type_bits = 0170000, regular_file = 0100000, directory = 0040000, symbolic_link = 0120000;
constexpr long permission_bits = 07777;

// Every string and number that the calls hand to Python, made once: making them
// anew at every call was about half of what the store added to the work it delegates.
struct Names {
    py::str pickle = interned("pickle"), Path = interned("Path"), os = interned("os");
    py::str ROOTDIR = interned("ROOTDIR"), DIRS = interned("DIRS"), file = interned("__file__");
    py::str save = interned("save"), load = interned("load"), save_cache = interned("save_cache");
    py::str load_cache = interned("load_cache"), load_from_dict = interned("load_from_dict");
    py::str exists = interned("exists"), dumps = interned("dumps"), update = interned("update");
    py::str open = interned("open"), write = interned("write"), flush = interned("flush");
    py::str fileno = interned("fileno"), close = interned("close"), fsync = interned("fsync");
    py::str replace = interned("replace"), remove = interned("remove"), walk = interned("walk");
    py::str listdir = interned("listdir"), makedirs = interned("makedirs");
    py::str lstat = interned("lstat"), stat = interned("stat"), fstat = interned("fstat");
    py::str fchmod = interned("fchmod"), fchown = interned("fchown");
    py::str st_mode = interned("st_mode"), st_nlink = interned("st_nlink");
    py::str st_uid = interned("st_uid"), st_gid = interned("st_gid");
    py::str filename = interned("filename"), filename2 = interned("filename2");
    py::str path = interned("path"), splitext = interned("splitext"), realpath = interned("realpath");
    py::str dirname = interned("dirname"), normpath = interned("normpath"), sep = interned("sep");
    py::str name = interned("name"), windows = interned("nt");
    py::str extension = interned(".pkl"), backslash = interned("\\"), slash = interned("/");
    py::str write_new = interned("xb"), write_over = interned("wb"), read = interned("rb"), empty = interned("");
    py::str cache = interned("cache"), temp_prefix = interned(temp_prefix_text);
    py::str temp_suffix = interned(temp_suffix_text);
    py::int_ templates_folder{0}, cache_folder{2}, walked_files{2}, stem{0};
    py::int_ read_flags{::read_flags}, write_probe_flags{::write_probe_flags}, folder_flags{::folder_flags};
    // open()'s opener for a file that is to replace a record: until it takes the record's mode only
    // its owner may open it, so that no one else holds a descriptor that later reads the new record.
    py::object owner_only = py::cpp_function(
        [os_open = py::module_::import("os").attr("open"), mode = py::int_(0600)](py::handle path, py::handle flags) {
            return pycall::call(os_open, path, flags, mode);
        });
};

// The module, whose attributes every call looks up afresh, and the names to look them up by.
struct Store {
    py::module_ module;
    std::shared_ptr<const Names> names;

    py::object get(const py::str &name) const { return pycall::module_attribute(module, name); }
};

py::object concat(py::handle left, py::handle right)
{
    // Plain "+", so that a folder entry that is no string fails as it would in Python.
    return steal(PyNumber_Add(left.ptr(), right.ptr()));
}

bool is_false(py::handle value) { return value.ptr() == Py_False; }

// Windows behaviours follow the os module the store is given, so that they run,
// and are tested, wherever an os module names itself "nt".
bool on_windows(const Names &names, py::handle os) { return py::getattr(os, names.name).equal(names.windows); }

[[noreturn]] void raise_os_error(int code, const std::string &text, py::handle path)
{
    // The runtime's constructor picks the subclass of the error code (EISDIR: IsADirectoryError).
    py::object error = call(PyExc_OSError, py::int_(code), py::str(text), path);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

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

std::string quoted(py::handle name) { return py::repr(name).cast<std::string>(); }

void reject_unsafe_name(py::handle name, Py_ssize_t length)
{
    for (Py_UCS4 unsafe : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4('\0')}) {
        Py_ssize_t at = PyUnicode_FindChar(name.ptr(), unsafe, 0, length, 1);
        if (at == -2)
            throw py::error_already_set();
        if (at >= 0)
            throw py::value_error("record name must not contain '/', '\\' or NUL: " + quoted(name));
    }
}

Py_UCS4 upper_ascii(Py_UCS4 character) { return character >= 'a' && character <= 'z' ? character - 'a' + 'A' : character; }

// Windows takes the superscripts one to three for digits of COM and LPT names too.
bool device_digit(Py_UCS4 character)
{
    return (character >= '1' && character <= '9') || character == 0xB9 || character == 0xB2 || character == 0xB3;
}

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9, in any case and with any
// extension, open a device on Windows; a ":" opens a stream of the file.
void reject_windows_device_name(py::handle name, Py_ssize_t length)
{
    Py_ssize_t colon = PyUnicode_FindChar(name.ptr(), ':', 0, length, 1);
    if (colon == -2)
        throw py::error_already_set();
    Py_ssize_t stem = PyUnicode_FindChar(name.ptr(), '.', 0, length, 1);
    if (stem == -2)
        throw py::error_already_set();
    stem = stem < 0 ? length : stem;
    // Windows drops the spaces that end the part before the extension: "CON .txt" is the console.
    while (stem > 0 && PyUnicode_ReadChar(name.ptr(), stem - 1) == ' ')
        --stem;
    std::string upper;
    for (Py_ssize_t at = 0; at < stem && at < 3; ++at)
        upper += static_cast<char>(std::min<Py_UCS4>(upper_ascii(PyUnicode_ReadChar(name.ptr(), at)), 0x7F));
    bool device = false;
    if (stem == 3)
        device = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL";
    else if (stem == 4)
        device = (upper == "COM" || upper == "LPT") && device_digit(PyUnicode_ReadChar(name.ptr(), 3));
    if (colon >= 0 || device)
        throw py::value_error("record name names a Windows device or stream: " + quoted(name));
}

struct RecordPath {
    py::object folder;  // ends with the separator
    py::object path;
};

RecordPath record_path(const Store &store, py::handle name, py::handle folder)
{
    const Names &names = *store.names;
    RecordPath record;
    record.folder = record_folder(store, folder);
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(std::string("record name must be str, not ") + Py_TYPE(name.ptr())->tp_name);
    // The name's own characters, never its operators: a str subclass could make "+" return any path.
    record.path = steal(PyUnicode_Concat(steal(PyUnicode_Concat(record.folder.ptr(), name.ptr())).ptr(),
                                         names.extension.ptr()));
    Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (length < 0)
        throw py::error_already_set();
    reject_unsafe_name(name, length);
    if (on_windows(names, store.get(names.os)))
        reject_windows_device_name(name, length);
    return record;
}

bool exists(const Store &store, py::handle path)
{
    return py::bool_(call_method(call(store.get(store.names->Path), path), store.names->exists));
}

py::object builtin_open(const Names &names, py::handle path, py::handle mode, py::handle opener = py::handle())
{
    py::handle builtins(PyEval_GetBuiltins());
    py::object open = builtins[names.open];
    if (opener)
        return open(path, mode, py::arg("opener") = opener);
    return call(open, path, mode);
}

// Runs while another error is on its way out; that one is the one to report.
template <class Close>
void quietly(Close close)
{
    try {
        close();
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
        quietly([&] { call_method(file, names.close); });
        throw;
    }
    call_method(file, names.close);
    return result;
}

// Runs use(descriptor) and closes the descriptor on every path.
template <class Use>
void using_descriptor(const Names &names, py::handle os, py::object descriptor, Use use)
{
    try {
        use(descriptor);
    } catch (...) {
        quietly([&] { call_method(os, names.close, descriptor); });
        throw;
    }
    call_method(os, names.close, descriptor);
}

long file_mode(const Names &names, py::handle status) { return py::getattr(status, names.st_mode).cast<long>(); }

// A record is a regular file: reading a FIFO or a device would block or read
// what is no record, and replacing one would destroy what the host put there.
void require_regular_file(const Names &names, py::handle status, py::handle path)
{
    long type = file_mode(names, status) & type_bits;
    if (type == regular_file)
        return;
    if (type == directory)
        raise_os_error(EISDIR, std::strerror(EISDIR), path);
    const char *kind = type == 0010000 ? "a FIFO" : type == 0020000 ? "a character device"
                       : type == 0060000 ? "a block device" : type == 0140000 ? "a socket" : "no file";
    raise_os_error(EINVAL, std::string("not a regular file (") + kind + ")", path);
}

// Syncs a folder, so that the entries just made or removed in it survive a power cut. A folder that
// the caller may write but not read cannot be opened to be synced; the change in it is made all the
// same, so the call that made it does not report a failure.
void sync_folder(const Names &names, py::handle os, py::handle folder)
{
    py::object opened = call_method_unless(PyExc_PermissionError, os, names.open, folder, names.folder_flags);
    if (opened)
        using_descriptor(names, os, opened, [&](py::handle descriptor) { call_method(os, names.fsync, descriptor); });
}

std::uint64_t random_tag()
{
    static std::mt19937_64 generator{std::random_device{}()};
    return generator();
}

long long this_process()
{
#ifdef _WIN32
    return static_cast<long long>(_getpid());
#else
    return static_cast<long long>(getpid());
#endif
}

bool process_alive(long long pid)
{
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
    std::snprintf(name, sizeof name, "%s%lld-%0*llx%s", temp_prefix_text, this_process(),
                  static_cast<int>(temp_tag_digits), static_cast<unsigned long long>(random_tag()), temp_suffix_text);
    return py::str(name);
}

// The pid in a name of the exact form temp_name makes; 0 for every other name,
// which no save wrote and so is never taken for one.
long long temp_owner(const Names &names, py::handle name)
{
    if (!PyUnicode_Check(name.ptr()))
        return 0;
    // Read as code points: a name from the file system may hold surrogate
    // escapes that no UTF-8 conversion accepts.
    Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (length < 0)
        throw py::error_already_set();
    const auto prefix = static_cast<Py_ssize_t>(std::char_traits<char>::length(temp_prefix_text));
    const auto suffix = static_cast<Py_ssize_t>(std::char_traits<char>::length(temp_suffix_text));
    Py_ssize_t digits = length - prefix - 1 - temp_tag_digits - suffix;
    if (digits < 1 || digits > 10)
        return 0;
    Py_ssize_t starts = PyUnicode_Tailmatch(name.ptr(), names.temp_prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    Py_ssize_t ends = PyUnicode_Tailmatch(name.ptr(), names.temp_suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (starts < 0 || ends < 0)
        throw py::error_already_set();
    if (!starts || !ends)
        return 0;
    long long pid = 0;
    for (Py_ssize_t at = prefix; at < prefix + digits; ++at) {
        Py_UCS4 character = PyUnicode_ReadChar(name.ptr(), at);
        if (character < '0' || character > '9' || (at == prefix && character == '0'))
            return 0;
        pid = pid * 10 + static_cast<long long>(character - '0');
    }
    if (PyUnicode_ReadChar(name.ptr(), prefix + digits) != '-')
        return 0;
    for (Py_ssize_t at = prefix + digits + 1; at < length - suffix; ++at) {
        Py_UCS4 character = PyUnicode_ReadChar(name.ptr(), at);
        if (!((character >= '0' && character <= '9') || (character >= 'a' && character <= 'f')))
            return 0;
    }
    return pid;
}

// An error about the temporary file is told about the record: the temporary
// file's name means nothing to the caller.
void name_the_record(const Names &names, py::error_already_set &error, py::handle temp, py::handle record)
{
    if (!error.matches(PyExc_OSError))
        return;
    py::handle value = error.value();
    if (!py::getattr(value, names.filename).equal(temp))
        return;
    py::setattr(value, names.filename, record);
    if (py::getattr(value, names.filename2).equal(record))
        py::setattr(value, names.filename2, py::none());
}

// Opens a new temporary file in folder for writing, through opener when it is given; returns its path and file.
std::pair<py::object, py::object> open_temp(const Names &names, py::handle folder, py::handle record,
                                            py::handle opener)
{
    for (int attempt = 0;; ++attempt) {
        py::object path = concat(folder, temp_name());
        try {
            return {path, builtin_open(names, path, names.write_new, opener)};
        } catch (py::error_already_set &error) {
            if (attempt >= 15 || !error.matches(PyExc_FileExistsError)) {
                name_the_record(names, error, path, record);
                throw;
            }
        }
    }
}

void write_durably(const Names &names, py::handle os, py::object file, py::handle data)
{
    using_file(names, std::move(file), [&](py::object &opened) {
        call_method(opened, names.write, data);
        call_method(opened, names.flush);
        call_method(os, names.fsync, call_method(opened, names.fileno));
        return py::object();
    });
}

// Gives the new record the mode of the one it replaces, and its owner and group
// where the caller may, before it holds any data: at no moment is it more open
// than the old record.
void keep_attributes(const Names &names, py::handle os, py::handle file, py::handle status)
{
    py::object descriptor = call_method(file, names.fileno);
    // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    call_method_unless(PyExc_PermissionError, os, names.fchown, descriptor, py::getattr(status, names.st_uid),
                       py::getattr(status, names.st_gid));
    call_method_unless(PyExc_PermissionError, os, names.fchmod, descriptor,
                       py::int_(file_mode(names, status) & permission_bits));
}

// Windows refuses to replace a file that another process holds open (an
// indexer, a virus scanner, a second instance loading the record); such a hold
// ends within moments, so the replace is tried again for about a second.
void replace_file(const Names &names, py::handle os, bool windows, py::handle temp, py::handle target)
{
    for (int pause = 1;; pause *= 2) {
        if (!windows || pause > 512) {
            call_method(os, names.replace, temp, target);
            return;
        }
        if (call_method_unless(PyExc_PermissionError, os, names.replace, temp, target))
            return;
        py::gil_scoped_release released;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

// Writes data to a temporary file beside the record, makes it durable, then
// renames it over the record and syncs the folder, so that a crash leaves the
// old or the new record and a save that returned survives a power cut.
void write_record(const Store &store, const RecordPath &record, py::handle data)
{
    const Names &names = *store.names;
    py::object os = store.get(names.os);
    bool windows = on_windows(names, os);
    py::object target = record.path, folder = record.folder;
    py::object status = call_method_unless(PyExc_FileNotFoundError, os, names.lstat, target);
    if (status && (file_mode(names, status) & type_bits) == symbolic_link) {
        // Saved through the link, so that its target goes on receiving the record;
        // a dangling link gets its target, as open would give it.
        py::object os_path = py::getattr(os, names.path);
        target = call_method(os_path, names.realpath, target);
        folder = concat(call_method(os_path, names.dirname, target), py::getattr(os, names.sep));
        status = call_method_unless(PyExc_FileNotFoundError, os, names.stat, target);
    }
    if (status) {
        require_regular_file(names, status, record.path);
        if (py::getattr(status, names.st_nlink).cast<long long>() > 1) {
            // Every name of the record sees the new one only if it is written where it
            // lies; this one case gives up the crash safety of the rename.
            write_durably(names, os, builtin_open(names, target, names.write_over), data);
            return;
        }
        // A record the caller may not write is not replaced, as open(path, "wb") would refuse it;
        // one that a delete on another thread removed since is saved as a new record.
        py::object probe = call_method_unless(PyExc_FileNotFoundError, os, names.open, target, names.write_probe_flags);
        if (probe)
            using_descriptor(names, os, probe, [](py::handle) {});
        else
            status = py::object();
    }
    bool replacing = status && !windows;
    auto temp = open_temp(names, folder, record.path, replacing ? py::handle(names.owner_only) : py::handle());
    auto discard = [&] {
        quietly([&] { call_method(temp.second, names.close); });
        quietly([&] { call_method(os, names.remove, temp.first); });
    };
    try {
        if (replacing)
            keep_attributes(names, os, temp.second, status);
        write_durably(names, os, temp.second, data);
        replace_file(names, os, windows, temp.first, target);
    } catch (py::error_already_set &error) {
        discard();
        name_the_record(names, error, temp.first, record.path);
        throw;
    } catch (...) {
        discard();
        throw;
    }
    if (!windows)
        sync_folder(names, os, folder);
}

void remove_stale_temps(const Store &store, py::handle os, py::handle folder)
{
    const Names &names = *store.names;
    // Clean-up is no reason to stop the application: a folder that cannot be
    // listed has nothing to clean.
    py::object found = call_method_unless(PyExc_OSError, os, names.listdir, folder);
    if (!found)
        return;
    long long me = this_process();
    for (py::handle name : found) {
        long long owner = temp_owner(names, name);
        // A file of this process belongs to a save running on another thread; one
        // of a live process, to a save under way there.
        if (owner == 0 || owner == me || process_alive(owner))
            continue;
        // One that cannot be removed (a read-only folder or file system, a file in
        // use, a folder of that name) stays for a later start; a second instance
        // starting at the same moment may have removed it first.
        call_method_unless(PyExc_OSError, os, names.remove, concat(folder, name));
    }
}

void init(const Store &store)
{
    const Names &names = *store.names;
    py::object os = store.get(names.os);
    py::object os_path = py::getattr(os, names.path);
    py::setattr(store.module, names.ROOTDIR,
                call_method(os_path, names.dirname,
                            call_method(os_path, names.realpath, py::getattr(store.module, names.file))));
    bool windows = on_windows(names, os);
    for (py::handle entry : store.get(names.DIRS)) {
        py::object folder =
            concat(store.get(names.ROOTDIR), platform_entry(names, py::reinterpret_borrow<py::object>(entry)));
        // Someone else may create it between the test and makedirs: it exists, as wanted.
        if (!exists(store, folder) &&
            call_method_unless(PyExc_FileExistsError, os, names.makedirs, folder) && !windows)
            sync_folder(names, os, call_method(os_path, names.dirname, call_method(os_path, names.normpath, folder)));
        remove_stale_temps(store, os, folder);
    }
}

py::object save(const Store &store, py::handle name, py::handle contents, py::handle override, py::handle folder)
{
    RecordPath record = record_path(store, name, folder);
    if (exists(store, record.path) && is_false(override))
        return py::bool_(false);
    py::object data = call_method(store.get(store.names->pickle), store.names->dumps, contents);
    write_record(store, record, data);
    return py::bool_(true);
}

// Opens the record for reading; an empty object when it has gone since the existence test.
py::object open_record(const Names &names, py::handle os, py::handle path)
{
    py::object descriptor = call_method_unless(PyExc_FileNotFoundError, os, names.open, path, names.read_flags);
    if (!descriptor)
        return descriptor;
    try {
        require_regular_file(names, call_method(os, names.fstat, descriptor), path);
        return builtin_open(names, descriptor, names.read);
    } catch (...) {
        quietly([&] { call_method(os, names.close, descriptor); });
        throw;
    }
}

py::object load(const Store &store, py::handle name, py::handle folder)
{
    const Names &names = *store.names;
    RecordPath record = record_path(store, name, folder);
    if (!exists(store, record.path))
        return py::bool_(false);
    py::object file = open_record(names, store.get(names.os), record.path);
    if (!file)
        return py::bool_(false);
    py::object pickle = store.get(names.pickle);
    return using_file(names, file, [&](py::object &opened) { return call_method(pickle, names.load, opened); });
}

py::object remove(const Store &store, py::handle name, py::handle folder)
{
    const Names &names = *store.names;
    RecordPath record = record_path(store, name, folder);
    if (exists(store, record.path)) {
        py::object os = store.get(names.os);
        // A record removed by someone else since the test is gone, as asked.
        if (call_method_unless(PyExc_FileNotFoundError, os, names.remove, record.path) && !on_windows(names, os))
            sync_folder(names, os, record.folder);
    }
    return py::bool_(true);
}

py::list saved_templates(const Store &store)
{
    const Names &names = *store.names;
    py::list found;
    py::object os = store.get(names.os);
    py::object splitext = py::getattr(py::getattr(os, names.path), names.splitext);
    for (py::handle walked : call_method(os, names.walk, record_folder(store, names.templates_folder))) {
        for (py::handle file_name : walked[names.walked_files]) {
            if (temp_owner(names, file_name) == 0)
                found.append(call(splitext, file_name)[names.stem]);
        }
    }
    return found;
}

py::object load_from_dict(const Names &names, py::handle diction, py::handle key)
{
    py::object found = pycall::unless(PyExc_KeyError, PyObject_GetItem(diction.ptr(), key.ptr()));
    return found ? found : py::object(names.empty);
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
    py::object entry = pycall::unless(PyExc_KeyError, PyObject_GetItem(cache.ptr(), name.ptr()));
    if (entry)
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
templates, 1 saved descriptors and 2 the cache. Loading a record unpickles it,
which can run any code: the record folders must be writable by their owner only.)doc";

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

Also removes the temporary files that saves killed part-way in other processes
left behind; a file it cannot remove stays for a later start.)doc");
    m.def("save",
          [store](py::handle name, py::handle contents, py::handle override, py::handle folder) {
              return save(store, name, contents, override, folder);
          },
          py::arg("name"), py::arg("contents"), py::arg("override") = false, py::arg("folder") = 0,
          R"doc(Pickle contents as the record name in folder; return True once it is written.

An existing record is left untouched, and False returned, only when override
is False itself. The new record replaces the old one in a single rename, so a
failed or interrupted save leaves the old record as it was, and once save
returns the record survives a power cut. The new record keeps the old one's
mode (and its owner and group where the caller may set them); a record the
caller may not write raises PermissionError. A symbolic link is saved through
to its target; a record with more than one hard link is written in place.)doc");
    m.def("load", [store](py::handle name, py::handle folder) { return load(store, name, folder); },
          py::arg("name"), py::arg("folder") = 0,
          R"doc(Return the object stored as the record name in folder, or False when there is none.

A record path that holds no regular file (a FIFO, a device) raises OSError.)doc");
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

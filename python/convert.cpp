// Paths, names, errors, progress and the open archives of the module.
#include "convert.h"
#include "orvik/format.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

#include <sys/stat.h>

namespace orvik::python {

// How often a long call looks for Ctrl-C and tells the host's callable.
static const std::chrono::milliseconds kWatchInterval(10);

// orvik.BadDatFile, made by the module's init and kept for its life.
static PyObject* gBadDatFile = nullptr;

static const char* const kBadDatFileDoc =
    "The archive is not a DAT archive, or is damaged: its directory is cut\n"
    "short, or an entry's bytes are not where it says. It derives from\n"
    "ValueError (a damaged archive is a bad value given to the call), where\n"
    "zipfile.BadZipFile derives from Exception alone. `filename` is the\n"
    "archive as it was given, and `member` the name of the entry at fault;\n"
    "either is None when unknown, as in one a caller raises.";

PathArg ToPath(py::handle path)
{
    py::object text = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!text) {
        throw py::error_already_set();
    }
    py::object bytes = text;
    if (PyUnicode_Check(text.ptr())) {
        bytes = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
        if (!bytes) {
            throw py::error_already_set();
        }
    }
    std::string out(PyBytes_AS_STRING(bytes.ptr()),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    if (out.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte");
    }
    return PathArg{std::move(out), py::reinterpret_borrow<py::object>(path)};
}

std::optional<std::string> ToName(py::handle name)
{
    std::string out;
    if (PyBytes_Check(name.ptr())) {
        out.assign(PyBytes_AS_STRING(name.ptr()),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(name.ptr())));
    } else if (PyUnicode_Check(name.ptr()) && PyUnicode_KIND(name.ptr()) == PyUnicode_1BYTE_KIND) {
        // Its characters are latin-1 bytes already.
        out.assign(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(name.ptr())),
                   static_cast<std::size_t>(PyUnicode_GET_LENGTH(name.ptr())));
    } else if (PyUnicode_Check(name.ptr())) {
        py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsLatin1String(name.ptr()));
        if (!bytes) {
            PyErr_Clear();
            return std::nullopt;
        }
        out.assign(PyBytes_AS_STRING(bytes.ptr()),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    } else {
        throw py::type_error("a member's name is str or bytes, not " +
                             std::string(Py_TYPE(name.ptr())->tp_name));
    }
    if (out.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return out;
}

py::bytes NewBytes(std::size_t size, unsigned char** data)
{
    auto bytes = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes) {
        throw py::error_already_set();
    }
    *data = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes.ptr()));
    return bytes;
}

bool Refuses(py::handle object, const char* what)
{
    return py::hasattr(object, what) && !py::bool_(object.attr(what)());
}

bool IsFileObject(py::handle file)
{
    return !PyUnicode_Check(file.ptr()) && !PyBytes_Check(file.ptr()) &&
           !py::hasattr(file, "__fspath__") && py::hasattr(file, "read");
}

py::str NameText(const char* name)
{
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeLatin1(name, static_cast<Py_ssize_t>(std::strlen(name)), nullptr));
}

py::str FileNameText(const char* name)
{
    auto text = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(name, static_cast<Py_ssize_t>(std::strlen(name))));
    if (!text) {
        throw py::error_already_set();
    }
    return text;
}

// Raises OSError(number, text, filename): Python picks the subclass of the
// errno (FileNotFoundError, PermissionError, ...). A refusal that is the
// core's and not the system's gets the errno that comes closest, so that
// errno is never None.
[[noreturn]] static void RaiseOSError(int number, const std::string& text,
                                      const py::object& filename)
{
    PyErr_SetObject(PyExc_OSError, py::make_tuple(py::int_(number), text, filename).ptr());
    throw py::error_already_set();
}

// A rewrite's target the core refused unwritten: a directory, link or
// device named as the archive, or one with other hard links.
[[noreturn]] static void RaiseRefusedTarget(const PathArg& archive)
{
    struct stat st {};
    const bool seen = lstat(archive.bytes.c_str(), &st) == 0;
    if (seen && S_ISDIR(st.st_mode)) {
        RaiseOSError(EISDIR, std::strerror(EISDIR), archive.given);
    }
    if (seen && S_ISREG(st.st_mode) && st.st_nlink > 1) {
        RaiseOSError(EMLINK,
                     "the archive has other hard links, which would go on naming the old bytes",
                     archive.given);
    }
    RaiseOSError(EINVAL,
                 "not a regular file: a link or device named as the archive is never replaced",
                 archive.given);
}

void RaiseBadDatFile(const std::string& message, const PathArg& archive, const char* member)
{
    py::object error = py::reinterpret_borrow<py::object>(gBadDatFile)(message);
    error.attr("filename") = archive.given;
    error.attr("member") = member != nullptr ? py::object(NameText(member)) : py::none();
    PyErr_SetObject(gBadDatFile, error.ptr());
    throw py::error_already_set();
}

void Raise(const Error& error, const Subjects& subjects)
{
    const char* subject = error.subject.c_str();
    const PathArg* file = nullptr;
    if (subjects.archive != nullptr && subjects.archive->bytes == error.subject) {
        file = subjects.archive;
    }
    for (const PathArg* each : subjects.files) {
        if (file == nullptr && each->bytes == error.subject) {
            file = each;
        }
    }
    const py::object named = file != nullptr ? file->given : py::object(NameText(subject));
    const bool isArchive = file != nullptr && file == subjects.archive;
    const std::string quoted = py::repr(named);
    if (error.systemError != 0) {
        RaiseOSError(error.systemError, std::strerror(error.systemError), named);
    }
    switch (error.kind) {
    case ErrorKind::kOpen:
        if (file != nullptr) {
            // The core refuses what is not a regular file without asking the
            // system; a directory is told as Python's open() tells it.
            struct stat st {};
            const bool directory = stat(file->bytes.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            RaiseOSError(directory ? EISDIR : EINVAL,
                         directory ? std::strerror(EISDIR) : "not a regular file", named);
        }
        throw py::key_error("there is no member named " + quoted + " in the archive");
    case ErrorKind::kRead:
        if (isArchive) {
            RaiseBadDatFile("not a DAT archive: its directory is cut short", *file, nullptr);
        }
        if (file != nullptr) {
            RaiseOSError(EIO, "the file grew shorter while it was read", named);
        }
        if (subjects.archive != nullptr) {
            RaiseBadDatFile("the bytes of member " + quoted + " are not all in the archive",
                            *subjects.archive, subject);
        }
        break;
    case ErrorKind::kWrite:
        if (isArchive) {
            RaiseRefusedTarget(*file);
        }
        RaiseOSError(EIO, "can't write", named);
    case ErrorKind::kPack:
        if (subjects.overLimit != nullptr && error.subject == subjects.overLimit) {
            throw py::value_error("can't pack " + quoted + ": an archive holds " +
                                  std::to_string(kMaxEntryCount) + " entries at most");
        }
        throw py::value_error("can't pack " + quoted +
                              ": its file is the archive itself or not a regular file, or it "
                              "is longer than 2 GiB - 1 bytes, or the archive would be");
    case ErrorKind::kReplace:
        throw py::value_error("can't replace " + quoted +
                              " in place: the new bytes must have its length, and its bytes "
                              "lie after the directory, inside the archive");
    case ErrorKind::kStopped:
        break;
    }
    throw std::runtime_error("orvik: can't " + std::string(GetKindWord(error.kind)) + " " +
                             error.subject);
}

void AddBadDatFile(py::module_& module)
{
    // Class attributes, so that one raised as BadDatFile("...") has both.
    py::dict fields;
    fields["filename"] = py::none();
    fields["member"] = py::none();
    gBadDatFile = PyErr_NewExceptionWithDoc("orvik.BadDatFile", kBadDatFileDoc, PyExc_ValueError,
                                            fields.ptr());
    if (gBadDatFile == nullptr) {
        throw py::error_already_set();
    }
    // The module holds the reference from here on.
    module.add_object("BadDatFile", py::reinterpret_borrow<py::object>(gBadDatFile));
}

Watch::Watch(py::object callable, std::int64_t total, Reach reach)
    : progress_{&Watch::Report, this}, callable_(std::move(callable)), total_(total), reach_(reach)
{
}

bool Watch::Wait()
{
    // Told only when the lock is taken and each time a signal's handler
    // returned meanwhile, so the GIL is taken back every time. What runs
    // with it is Python's C API alone: a handler may run Python code, in
    // which a finalizing interpreter ends the thread.
    const Gil gil;
    try {
        if (!stop_ && PyErr_CheckSignals() != 0) {
            stop_.emplace(Raised::Fetch());
        }
    } catch (const ForcedUnwind&) {
        PassForcedUnwind();
    }
    return !stop_;
}

bool Watch::Report(void* context, const ProgressEvent& event)
{
    auto* self = static_cast<Watch*>(context);
    if (event.step == Step::kWait) {
        return self->Wait();
    }
    if (self->reach_ == kLockWaitOnly) {
        return true;
    }
    // A rewrite tells the bytes of the whole call once it holds the lock.
    if (event.step == Step::kPlan) {
        self->total_ = event.total;
        return true;
    }
    // The GIL is taken back at most every kWatchInterval, and at the last
    // byte: a piece is told every 32 KiB, and another thread may hold the GIL
    // for its switch interval (5 ms) each time.
    const std::int64_t done = self->finished_ + event.done;
    if (event.step == Step::kEnd) {
        self->finished_ += event.total;
    }
    const auto now = std::chrono::steady_clock::now();
    if (done < self->total_ && self->told_ >= 0 && now - self->last_ < kWatchInterval) {
        return true;
    }
    self->last_ = now;
    const Gil gil;
    try {
        return self->Tell(done);
    } catch (const ForcedUnwind&) {
        PassForcedUnwind();
    }
}

bool Watch::Tell(std::int64_t done)
{
    if (stop_ || declined_) {
        return false;
    }
    // Python's own signal handler only notes a signal; it is raised here,
    // where the call can still stop cleanly.
    if (PyErr_CheckSignals() != 0) {
        stop_.emplace(Raised::Fetch());
        return false;
    }
    if (done > total_) {
        total_ = done;
    }
    if (done == told_) {
        return true;
    }
    told_ = done;
    if (callable_.is_none()) {
        return true;
    }
    // False, and False alone, asks to stop: None from a callable that
    // returns nothing goes on.
    PyObject* const told = PyObject_CallFunction(
        callable_.ptr(), "LL", static_cast<long long>(done), static_cast<long long>(total_));
    if (told == nullptr) {
        stop_.emplace(Raised::Fetch());
        return false;
    }
    declined_ = told == Py_False;
    Py_DECREF(told);
    return !declined_;
}

thread_local PyThreadState* tLetGo = nullptr;

void PassForcedUnwind()
{
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing() != 0;
#else
    const bool finalizing = _Py_IsFinalizing() != 0;
#endif
    if (!finalizing) {
        throw;
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

void Watch::RaiseStop()
{
    if (declined_) {
        throw std::logic_error("orvik: a declined call is told by its result, not raised");
    }
    if (!stop_) {
        throw std::runtime_error("orvik: the call stopped with nothing to stop it");
    }
    Raised stop = std::move(*stop_);
    stop_.reset();
    stop.Raise();
}

} // namespace orvik::python

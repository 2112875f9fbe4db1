// What the module's two halves share: paths and names from Python objects,
// the core's failures raised as Python exceptions, the progress callback that
// lets Python's signals and a host's callable stop a long call, and the
// archives this process holds open.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <cxxabi.h>
#endif

#include "orvik/error.h"
#include "orvik/progress.h"

namespace orvik::python {

namespace py = pybind11;

// A path given as str, bytes or os.PathLike, as the system takes it (str
// encoded as os.fsencode does), and the object itself, which an OSError
// names as Python's own calls do. A NUL byte is ValueError, any other type
// TypeError.
struct PathArg {
    std::string bytes;
    py::object given;
};
PathArg ToPath(py::handle path);

// The forced unwind with which glibc's pthread_exit ends a thread.
#if defined(__GLIBCXX__) && !defined(_WIN32)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};
#endif

// Called in the handler of a ForcedUnwind met while the thread took the GIL
// (or ran Python with it): a finalizing interpreter ends a daemon thread so,
// and the unwind would run the destructors above, which let Python objects
// and the GIL go, without a thread state. Such a thread is parked for good
// instead, touching nothing, as the process is ending; any other unwind
// (a host's cancellation) is rethrown.
[[noreturn]] void PassForcedUnwind();

// The thread state this thread let go of in its innermost Unlocked, or
// null. Gil takes the GIL back through it rather than through the
// interpreter's lookup of the thread's state: once a finalized interpreter
// has dropped that lookup, a daemon thread asking it would be given a new
// state of no interpreter and crash, where taking its own state back ends
// it as a finalizing interpreter ends daemon threads.
extern thread_local PyThreadState* tLetGo;

// The GIL taken for a thread that may be inside a call into the core.
class Gil {
  public:
    Gil() : taken_(tLetGo)
    {
        try {
            if (taken_ != nullptr) {
                tLetGo = nullptr;
                PyEval_RestoreThread(taken_);
            } else {
                state_ = PyGILState_Ensure();
            }
        } catch (const ForcedUnwind&) {
            tLetGo = taken_;
            PassForcedUnwind();
        }
    }
    ~Gil()
    {
        if (taken_ != nullptr) {
            static_cast<void>(PyEval_SaveThread());
            tLetGo = taken_;
        } else {
            PyGILState_Release(state_);
        }
    }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

  private:
    PyThreadState* taken_;
    PyGILState_STATE state_{};
};

// The GIL released for a call into the core, taken back at the end as Gil
// takes it.
class Unlocked {
  public:
    Unlocked() : state_(PyEval_SaveThread()), outer_(tLetGo)
    {
        tLetGo = state_;
    }
    ~Unlocked()
    {
        tLetGo = outer_;
        try {
            PyEval_RestoreThread(state_);
        } catch (const ForcedUnwind&) {
            PassForcedUnwind();
        }
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

  private:
    PyThreadState* state_;
    PyThreadState* outer_;
};

// A Python exception taken out of the thread's error indicator as it is,
// so that keeping it runs no Python code; let go with the GIL held.
class Raised {
  public:
    // Takes the exception pending in this thread.
    static Raised Fetch()
    {
        Raised raised;
        PyErr_Fetch(&raised.type_, &raised.value_, &raised.traceback_);
        return raised;
    }
    Raised(Raised&& from) noexcept
        : type_(std::exchange(from.type_, nullptr)), value_(std::exchange(from.value_, nullptr)),
          traceback_(std::exchange(from.traceback_, nullptr))
    {
    }
    Raised& operator=(Raised&& from) noexcept
    {
        std::swap(type_, from.type_);
        std::swap(value_, from.value_);
        std::swap(traceback_, from.traceback_);
        return *this;
    }
    ~Raised()
    {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }
    // Raises it again, as error_already_set.
    [[noreturn]] void Raise()
    {
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                      std::exchange(traceback_, nullptr));
        throw py::error_already_set();
    }

  private:
    Raised() = default;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// A bytes-like object's memory, held (and so neither freed nor resized: a
// bytearray cannot grow meanwhile) until the View goes, which takes the GIL
// to let it go.
class View {
  public:
    explicit View(py::handle object)
    {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
    }
    ~View()
    {
        const Gil gil;
        PyBuffer_Release(&view_);
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    const unsigned char* GetBytes() const
    {
        return static_cast<const unsigned char*>(view_.buf);
    }
    std::size_t GetSize() const
    {
        return static_cast<std::size_t>(view_.len);
    }

  private:
    Py_buffer view_{};
};

// A member's name given as str (each character one latin-1 byte) or bytes.
// nullopt for a str that latin-1 cannot hold or a name holding NUL, which
// no directory entry can hold either; any other type is TypeError.
std::optional<std::string> ToName(py::handle name);

// A stored name as str, each byte one character, so that every name
// round-trips.
py::str NameText(const char* name);

// The file name the system gives a member file made of the stored `name`,
// as os.fsdecode gives it: 0xE9 is '\udce9' in a UTF-8 locale, not 'é'.
py::str FileNameText(const char* name);

// The objects a failure may name: the archive and the files a call reads,
// as the caller gave them. A subject that is none of them is a member name.
struct Subjects {
    const PathArg* archive = nullptr;
    std::vector<const PathArg*> files;
    // The member that would take the archive past kMaxEntryCount entries, if
    // one would.
    const char* overLimit = nullptr;
};

// Raises `error` as Python: an OSError of the errno's own subclass, with
// errno, strerror and filename, where a system call failed; else
// BadDatFile naming the archive and the member for bytes that are not what
// the format promises; KeyError for a name the archive lacks; ValueError
// for a member the format cannot hold.
[[noreturn]] void Raise(const Error& error, const Subjects& subjects);

// Raises BadDatFile(message) with `filename` and `member` (None when empty).
[[noreturn]] void RaiseBadDatFile(const std::string& message, const PathArg& archive,
                                  const char* member);

// Called once by the module's init: makes orvik.BadDatFile in `module`.
void AddBadDatFile(py::module_& module);

// The progress of a call made with the GIL released. Its events take the
// GIL back, every 10 ms and at the end, look for a pending signal (Ctrl-C's
// KeyboardInterrupt) and call the host's callable(done, total) with the
// bytes of the whole call; an exception from either is kept and the call
// asked to stop, as it is when the callable returns False. A wait for another process's lock takes
// the GIL back each time a signal wakes it, and stops on a pending signal's exception alone.
class Watch {
  public:
    // What stops the call: a signal or the callable at any time, or a
    // signal only while the call waits for the archive's lock (for a call
    // that, once begun, must run to its end).
    enum Reach { kWhole, kLockWaitOnly };

    // `callable` may be None; `total` is the call's bytes as known before
    // it starts (a larger done raises it).
    Watch(py::object callable, std::int64_t total, Reach reach = kWhole);

    const Progress* Get() const
    {
        return &progress_;
    }

    // After a call that failed with kStopped: whether the callable asked
    // to stop by returning False, which is no error.
    bool WasDeclined() const
    {
        return declined_;
    }

    // After a call that failed with kStopped, not declined: raises what
    // stopped it.
    [[noreturn]] void RaiseStop();

  private:
    static bool Report(void* context, const ProgressEvent& event);
    bool Wait();
    // With the GIL: whether the call goes on at `done` bytes.
    bool Tell(std::int64_t done);

    Progress progress_;
    py::object callable_;
    std::int64_t total_;
    Reach reach_;
    std::int64_t finished_ = 0;
    std::int64_t told_ = -1;
    std::chrono::steady_clock::time_point last_;
    std::optional<Raised> stop_;
    bool declined_ = false;
};

// ValueError unless `name` (str or bytes) can be a member's name.
void CheckMemberName(py::handle name);

// orvik.build() and orvik.update() of the archive `archive` with `items`,
// (name, data) pairs: False when `progress` returned False, else True once
// written; raises what failed, naming archive.given, with the archive as it
// was.
bool Build(const PathArg& archive, py::handle items, py::object progress);
bool Update(const PathArg& archive, py::handle items, py::object progress);

// Reads and calls below this size keep the GIL: letting it go and taking it
// back costs more than the read, and many threads of small reads then take
// turns at the lock instead of reading.
constexpr std::size_t kReleaseGilFrom = 64 * 1024;

// A new bytes object of `size` bytes, not yet set, and in `*data` where
// they are.
py::bytes NewBytes(std::size_t size, unsigned char** data);

// A binary file object given where a path may be: what has read() and is
// no path.
bool IsFileObject(py::handle file);

// Whether the file object `object` says it cannot do `what` ("seekable",
// "writable", "readable"); false when it does not say.
bool Refuses(py::handle object, const char* what);

// Opens the archive `archive` and lets it go again: raises BadDatFile or
// OSError, naming archive.given, for what is not one.
void ProveArchive(const PathArg& archive);

// Binds the halves of the module.
void BindReading(py::module_& module);
void BindWriting(py::module_& module);

} // namespace orvik::python

// Writing: orvik.build, update, delete and replace over the core's writing
// calls, each made with the GIL released.
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "convert.h"
#include "orvik/reader.h"
#include "orvik/writer.h"

namespace orvik::python {

namespace {

// The members of a call as the core takes them, and what they point to.
struct Members {
    std::deque<std::string> names;
    std::deque<PathArg> files;
    std::deque<View> views;
    std::vector<MemberSource> sources;
    // Their bytes, as far as they are known before the call.
    std::int64_t total = 0;
};

} // namespace

static const char* const kNameRule = " cannot be a member's name: a name is 1 to 12 bytes "
                                     "(latin-1 characters) of a plain file name, without "
                                     "\"/\", \"\\\", \":\" or control characters";

// The name of a member to write; ValueError for one the format cannot hold.
static const char* TakeName(Members* members, py::handle name)
{
    std::optional<std::string> text = ToName(name);
    if (!text || !IsBuildableName(text->c_str())) {
        throw py::value_error(std::string(py::repr(name)) + kNameRule);
    }
    members->names.push_back(std::move(*text));
    return members->names.back().c_str();
}

static std::int64_t SizeOfFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? std::int64_t{st.st_size} : 0;
}

// One member from its name and its data: a bytes-like object is the bytes,
// an os.PathLike the path of a file to read. A bare str is neither: text
// taken for a file's name would pack whatever file has that name.
static void AddMember(Members* members, py::handle name, py::handle data)
{
    MemberSource source{TakeName(members, name), nullptr, nullptr, 0};
    if (PyObject_CheckBuffer(data.ptr()) != 0) {
        members->views.emplace_back(data);
        source.bytes = members->views.back().GetBytes();
        source.size = members->views.back().GetSize();
        members->total += static_cast<std::int64_t>(source.size);
    } else if (py::hasattr(data, "__fspath__")) {
        members->files.push_back(ToPath(data));
        source.path = members->files.back().bytes.c_str();
        members->total += SizeOfFile(members->files.back().bytes);
    } else if (PyUnicode_Check(data.ptr())) {
        throw py::type_error("the data of member " + std::string(py::repr(name)) +
                             " is a str: encode text (data.encode()), or wrap the path of a "
                             "file in pathlib.Path");
    } else {
        throw py::type_error("a member's data is bytes-like, or os.PathLike for a file to "
                             "read, not " +
                             std::string(Py_TYPE(data.ptr())->tp_name));
    }
    members->sources.push_back(source);
}

static Members TakeMembers(py::handle items)
{
    Members members;
    for (py::handle item : items) {
        if (!py::isinstance<py::sequence>(item) || py::isinstance<py::str>(item) ||
            py::isinstance<py::bytes>(item) || py::len(item) != 2) {
            throw py::type_error("a member is a (name, data) pair");
        }
        AddMember(&members, item[py::int_(0)], item[py::int_(1)]);
    }
    return members;
}

static Subjects SubjectsOf(const PathArg& archive, const Members& members)
{
    Subjects subjects{&archive, {}};
    for (const PathArg& file : members.files) {
        subjects.files.push_back(&file);
    }
    return subjects;
}

// Runs `write` with the GIL released and raises its failure: what stopped
// it (KeyboardInterrupt, or the callable's exception), or the core's error.
// False when the callable asked to stop by returning False.
template <typename Write> static bool Run(const Subjects& subjects, Watch* watch, Write write)
{
    Error error;
    bool written = false;
    {
        const Unlocked unlocked;
        written = write(watch != nullptr ? watch->Get() : nullptr, &error);
    }
    if (!written) {
        if (error.kind == ErrorKind::kStopped && watch != nullptr) {
            if (watch->WasDeclined()) {
                return false;
            }
            watch->RaiseStop();
        }
        Raise(error, subjects);
    }
    return true;
}

// After an update of `archive` with `names` refused a member (kPack in
// `error`): when it was the one that would make the archive hold more than
// kMaxEntryCount entries, names it in `subjects`, as the refusal's reason.
// False, as the update's answer. Only a refusal reads the archive again.
static bool FindOverLimit(const PathArg& archive, const std::deque<std::string>& names,
                          const Error& error, Subjects* subjects)
{
    if (error.kind != ErrorKind::kPack) {
        return false;
    }
    Archive old;
    Error unread;
    if (!old.Open(archive.bytes.c_str(), &unread)) {
        return false;
    }
    std::set<std::string> present;
    for (const DirectoryEntry& entry : old.GetEntries()) {
        present.insert(entry.name);
    }
    const std::size_t entries = old.GetEntries().size();
    std::set<std::string> added;
    for (const std::string& name : names) {
        if (present.count(name) == 0 && added.insert(name).second &&
            entries + added.size() > static_cast<std::size_t>(kMaxEntryCount)) {
            subjects->overLimit = name.c_str();
            return false;
        }
    }
    return false;
}

void CheckMemberName(py::handle name)
{
    Members members;
    TakeName(&members, name);
}

bool Build(const PathArg& archive, py::handle items, py::object progress)
{
    Members members = TakeMembers(items);
    Watch watch(std::move(progress), members.total);
    Subjects subjects = SubjectsOf(archive, members);
    // Every member given is an entry of its own.
    if (members.names.size() > static_cast<std::size_t>(kMaxEntryCount)) {
        subjects.overLimit = members.names[static_cast<std::size_t>(kMaxEntryCount)].c_str();
    }
    return Run(subjects, &watch, [&](const Progress* p, Error* error) {
        return BuildArchive(archive.bytes.c_str(), members.sources.data(), members.sources.size(),
                            p, error);
    });
}

bool Update(const PathArg& archive, py::handle items, py::object progress)
{
    Members members = TakeMembers(items);
    // The bytes it keeps are told when it begins (Step::kPlan).
    Watch watch(std::move(progress), members.total);
    Subjects subjects = SubjectsOf(archive, members);
    return Run(subjects, &watch, [&](const Progress* p, Error* error) {
        return UpdateArchive(archive.bytes.c_str(), members.sources.data(), members.sources.size(),
                             p, error) ||
               FindOverLimit(archive, members.names, *error, &subjects);
    });
}

static bool Delete(py::handle path, py::handle items, py::object progress)
{
    const PathArg archive = ToPath(path);
    std::vector<std::string> names;
    // A single name is one name, not the characters of one.
    const py::object list = py::isinstance<py::str>(items) || py::isinstance<py::bytes>(items)
                                ? py::object(py::make_tuple(items))
                                : py::reinterpret_borrow<py::object>(items);
    for (py::handle item : list) {
        std::optional<std::string> name = ToName(item);
        if (!name) {
            throw py::key_error("there is no member named " + std::string(py::repr(item)) +
                                " in the archive");
        }
        names.push_back(std::move(*name));
    }
    std::vector<const char*> pointers;
    for (const std::string& name : names) {
        pointers.push_back(name.c_str());
    }
    Watch watch(std::move(progress), 0);
    return Run(Subjects{&archive, {}}, &watch, [&](const Progress* p, Error* error) {
        return DeleteMembers(archive.bytes.c_str(), pointers.data(), pointers.size(), p, error);
    });
}

static void Replace(py::handle path, py::handle name, py::handle data)
{
    const PathArg archive = ToPath(path);
    Members members;
    AddMember(&members, name, data);
    // The bytes are written where they lie: once begun, the call runs to its
    // end, and a Ctrl-C meanwhile is raised after it, with the member whole.
    // Until then (the wait for another process's lock among it) it stops.
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
    Watch watch(py::none(), 0, Watch::kLockWaitOnly);
    // Only a signal stops it, during the wait: no callable declines.
    (void)Run(SubjectsOf(archive, members), &watch, [&](const Progress* p, Error* error) {
        return ReplaceMember(archive.bytes.c_str(), members.sources.front(), p, error);
    });
}

static bool BuildAt(py::handle path, py::handle items, py::object progress)
{
    return Build(ToPath(path), items, std::move(progress));
}

static bool UpdateAt(py::handle path, py::handle items, py::object progress)
{
    return Update(ToPath(path), items, std::move(progress));
}

void BindWriting(py::module_& module)
{
    module.def("build", &BuildAt, py::arg("path"), py::arg("members"), py::kw_only(),
               py::arg("progress") = py::none(),
               R"(build(path, members, *, progress=None)
--

Builds the archive `path` from `members`, replacing any archive there.

Each member is a (name, data) pair: data is bytes-like (the member's bytes)
or os.PathLike (a file to read, pathlib.Path("A.TXT")). A str is neither,
and TypeError: encode text, or wrap a path in pathlib.Path. The members
are laid out in the order given; a name given twice is stored twice, as
`orvikpak /c` does. Everything is checked before anything is written: ValueError for a
name the format cannot hold or a member it cannot, OSError for a file that
cannot be read. The archive is written beside the target and renamed over
it when complete, so on any failure the target is as it was.

`progress`, when given, is called as progress(done, total) with the bytes
of the whole call. When it returns False the build stops and returns False;
an exception it raises, or Ctrl-C (KeyboardInterrupt), stops it and is
raised. Either way the target is unchanged. True once it is written.)");
    module.def("update", &UpdateAt, py::arg("path"), py::arg("members"), py::kw_only(),
               py::arg("progress") = py::none(),
               R"(update(path, members, *, progress=None)
--

Rewrites the archive `path` with `members` replaced or added.

Each (name, data) pair, as build() takes them, replaces the bytes of the
first entry of its name, whatever their length, or is added as a new last
entry; a name given twice counts once, the first time. Atomic as build();
`progress` as build()'s.)");
    module.def("delete", &Delete, py::arg("path"), py::arg("names"), py::kw_only(),
               py::arg("progress") = py::none(),
               R"(delete(path, names, *, progress=None)
--

Rewrites the archive `path` without the first entry of each of `names`.

`names` is an iterable of names, or one name. A name the archive lacks is
KeyError, before anything is written. Atomic as build(); `progress` as
build()'s.)");
    module.def("replace", &Replace, py::arg("path"), py::arg("name"), py::arg("data"),
               R"(replace(path, name, data)
--

Overwrites the bytes of member `name` of the archive `path` in place.

`data` (bytes-like, or os.PathLike for a file to read) must have the
member's length, else ValueError; the directory is not touched. Unlike the
rewrites, the bytes are written where they lie: a failure of the disk
while they are written leaves the member new up to a point, and the same
call made again completes it. Ctrl-C does not stop it once it has begun.)");
}

} // namespace orvik::python

// Reading: orvik.DatFile and what it hands out, DatInfo, the member file
// objects of open() and the problems of testdat().
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "convert.h"
#include "orvik/check.h"
#include "orvik/reader.h"
#include "writer.h"

namespace orvik::python {

namespace {

// A binary file object the archive is read through: each read of the core
// is the object's seek() and read() (or readinto()), made with the GIL
// held and one at a time, so that threads reading at once never move each
// other's position. What the object raises is kept for the thread whose
// read it was.
class ObjectReader {
  public:
    explicit ObjectReader(py::object file);
    ~ObjectReader()
    {
        const Gil gil;
        raised_.clear();
        file_ = py::object();
    }
    ObjectReader(const ObjectReader&) = delete;
    ObjectReader& operator=(const ObjectReader&) = delete;

    ByteReader Get()
    {
        return ByteReader{&ObjectReader::Read, nullptr, this};
    }
    // Raises what the object raised in a read made for this thread, if it
    // raised; with the GIL held.
    void RaiseKept() const;

  private:
    static int Read(void* context, std::int64_t offset, unsigned char* buffer, std::size_t count,
                    std::size_t* got);
    // Read's part with the GIL held and the turn taken, through Python's C
    // API alone, so that a thread ended in it leaves nothing to let go.
    int ReadHeld(std::int64_t offset, unsigned char* buffer, std::size_t count, std::size_t* got);

    py::object file_;
    // Whether file_'s readinto() may be lent the core's memory (see the
    // constructor).
    bool lends_ = false;
    std::mutex turn_;
    // Guarded by the GIL.
    mutable std::vector<std::pair<std::thread::id, Raised>> raised_;
};

// An open archive, shared by its DatFile and the member files it opened:
// it closes, and lets its lock go, when the last of them lets it go. Reads
// are made from it with the GIL released, through its const calls only.
// An archive that is no file of its own is read from `lent`, the memory of
// a bytes-like object, lent until it closes, or through `reader`; either
// outlives it.
struct Held {
    std::unique_ptr<View> lent;
    std::unique_ptr<ObjectReader> reader;
    Archive archive;

    // Raises what a file object raised in a read of this thread's, if it
    // did.
    void RaiseKept() const
    {
        if (reader) {
            reader->RaiseKept();
        }
    }
};

// One directory entry as Python sees it, with the archive it came from, so
// that it is never taken for an entry of another.
struct DatInfo {
    DirectoryEntry entry;
    int index;
    bool extractable;
    std::weak_ptr<const Held> owner;
};

// An entry of an open archive and its position in the directory.
struct Chosen {
    DirectoryEntry entry;
    int index;
};

// An entry's first problem, as testdat() returns it.
struct ProblemInfo {
    // Empty together with `name` when the problem is the archive's count and not an entry;
    // __repr__ tests this one alone before it reads both.
    std::optional<int> index;
    std::optional<std::string> name;
    // Points to a string literal, from ProblemWord or TestDat, so nothing owns or frees it. A new
    // source of kinds must also hand out text that lives as long as the program.
    const char* kind;
    // Set only when the problem points back at another entry, such as a repeated name; TestDat
    // turns a negative index from the core into an empty value.
    std::optional<int> other;
};

class DatFile {
  public:
    DatFile(py::handle file, const std::string& mode);

    // A reader lets the archive go; a writer writes it ("w") or updates it
    // ("a") with the members given, once.
    void Close();
    // The end of a with block: a writer left by an exception writes
    // nothing, so the target stays as it was.
    void Exit(py::handle type);
    bool IsClosed() const
    {
        return writer_ ? writer_->IsClosed() : held_ == nullptr;
    }
    py::str GetMode() const
    {
        return std::string(1, mode_);
    }
    void Write(py::handle filename, py::handle arcname);
    void WriteStr(py::handle name, py::handle data);
    py::object GetFilename() const
    {
        return path_.given;
    }
    // The open archive; ValueError once closed.
    const std::shared_ptr<const Held>& Get() const;
    // The entry `member` stands for: a name's first entry, as `orvik /s`
    // takes it (KeyError when there is none), or a DatInfo's own entry
    // (ValueError for one of another archive, or that no longer matches).
    Chosen Resolve(py::handle member) const;
    // BadDatFile unless `entry` could be extracted: a plain name, bytes
    // in the archive.
    void RequireExtractable(const DirectoryEntry& entry) const;
    // BadDatFile unless the bytes of `entry` are all in the archive.
    void RequireInside(const DirectoryEntry& entry) const;

    std::vector<DatInfo> InfoList() const;
    py::list NameList() const;
    DatInfo GetInfo(py::handle name) const;
    py::bytes Read(py::handle member) const;
    py::object Open(py::handle member, const std::string& mode) const;
    py::object Extract(py::handle member, py::handle directory) const;
    void ExtractAll(py::handle directory, py::handle members) const;
    std::vector<ProblemInfo> TestDat() const;
    bool Contains(py::handle name) const;

  private:
    // The writer of a DatFile of mode 'w' or 'a'; ValueError for a reader.
    Writer& GetWriter() const;

    std::shared_ptr<const Held> held_;
    PathArg path_;
    char mode_ = 'r';
    std::unique_ptr<Writer> writer_;
};

// The raw reader under open()'s file object: positioned reads of one
// member, made with the GIL released.
class MemberIO {
  public:
    // Takes the entry as already checked: DatFile::Open calls RequireInside first, so the size is
    // not negative and the bytes lie within the archive. The arithmetic in Available and Seek
    // leans on that.
    MemberIO(std::shared_ptr<const Held> held, const DirectoryEntry& entry, PathArg archive)
        : held_(std::move(held)), entry_(entry), archive_(std::move(archive))
    {
    }

    std::int64_t ReadInto(const py::buffer& buffer);
    py::bytes Read(std::int64_t size);
    std::int64_t Seek(std::int64_t offset, int whence);
    std::int64_t Tell() const
    {
        Require();
        return position_;
    }
    void Close()
    {
        // Calls on this reader fail from now on, but a ReadAt running in another thread keeps its
        // own copy of the pointer and finishes on an open archive.
        held_.reset();
    }
    bool IsClosed() const
    {
        return held_ == nullptr;
    }
    py::str GetName() const
    {
        return NameText(entry_.name);
    }

  private:
    void Require() const
    {
        if (held_ == nullptr) {
            // A ValueError with the wording Python's own file objects use, so callers that handle
            // a closed file treat a member the same way.
            throw py::value_error("I/O operation on closed file.");
        }
    }
    // Reads `count` bytes at the current position into `buffer`.
    void ReadAt(unsigned char* buffer, std::size_t count);

    // Null once closed. Its share keeps the archive open after the DatFile itself was closed.
    std::shared_ptr<const Held> held_;
    DirectoryEntry entry_;
    PathArg archive_;
    // Counted from the member's first byte, not the archive's. Never negative, but it may lie past
    // the end after a seek; reads there return nothing.
    std::int64_t position_ = 0;
};

} // namespace

// Reads `count` bytes of `entry` from `from` on into `buffer`, the GIL
// released for a large read; raises the core's failure.
static void ReadRange(const std::shared_ptr<const Held>& held, const PathArg& archive,
                      const DirectoryEntry& entry, std::int64_t from, unsigned char* buffer,
                      std::size_t count)
{
    // A large read holds a share of the archive, since another thread may
    // close its reader while the GIL is let go. A small one keeps the GIL,
    // which keeps the archive, so that the many small reads of many threads
    // write to no count they share.
    const std::shared_ptr<const Held> kept = count < kReleaseGilFrom ? nullptr : held;
    const Held& reading = *held;
    Error error;
    bool read = false;
    if (!kept) {
        read = reading.archive.ReadRange(entry, from, buffer, count, &error);
    } else {
        const Unlocked unlocked;
        read = reading.archive.ReadRange(entry, from, buffer, count, &error);
    }
    if (!read) {
        reading.RaiseKept();
        Raise(error, Subjects{&archive, {}});
    }
}

// Opens the archive `path` for reading.
static std::shared_ptr<const Held> OpenHeld(const PathArg& path)
{
    auto held = std::make_shared<Held>();
    Error error;
    bool opened = false;
    // Opening waits for a writer of another process that holds the archive,
    // for as long as no signal's handler raises.
    Watch watch(py::none(), 0);
    {
        const Unlocked unlocked;
        opened = held->archive.Open(path.bytes.c_str(), watch.Get(), &error);
    }
    if (!opened) {
        if (error.kind == ErrorKind::kStopped) {
            watch.RaiseStop();
        }
        Raise(error, Subjects{&path, {}});
    }
    return held;
}

void ProveArchive(const PathArg& archive)
{
    (void)OpenHeld(archive);
}

ObjectReader::ObjectReader(py::object file) : file_(std::move(file))
{
    // A file of the io module's own, opened 'rb' (buffered or not), reads
    // into the memory it is lent and keeps no view of it, so its readinto()
    // is given the core's buffer, uncopied. Any other object might keep
    // what it is given past the call, and gets read() instead.
    const py::module_ io = py::module_::import("io");
    const py::handle type = py::type::handle_of(file_);
    const auto isFileIO = [&io](py::handle of) { return of.is(io.attr("FileIO")); };
    lends_ = isFileIO(type) ||
             ((type.is(io.attr("BufferedReader")) || type.is(io.attr("BufferedRandom"))) &&
              isFileIO(py::type::handle_of(file_.attr("raw"))));
}

// Reads up to `count` bytes into `buffer` through the readinto() of
// `file`, lent a memoryview of it that is withdrawn once it returns: how
// many, or -1 with a Python exception set.
static std::int64_t ReadInto(PyObject* file, unsigned char* buffer, std::size_t count)
{
    PyObject* const view = PyMemoryView_FromMemory(reinterpret_cast<char*>(buffer),
                                                   static_cast<Py_ssize_t>(count), PyBUF_WRITE);
    if (view == nullptr) {
        return -1;
    }
    PyObject* const read = PyObject_CallMethod(file, "readinto", "O", view);
    PyObject* const released =
        read == nullptr ? nullptr : PyObject_CallMethod(view, "release", nullptr);
    Py_DECREF(view);
    if (released == nullptr) {
        Py_XDECREF(read);
        return -1;
    }
    Py_DECREF(released);
    long long got = -1;
    if (read != Py_None) {
        got = PyLong_AsLongLong(read);
    }
    Py_DECREF(read);
    if (got == -1 && PyErr_Occurred() != nullptr) {
        return -1;
    }
    if (got < 0 || static_cast<unsigned long long>(got) > count) {
        PyErr_SetString(PyExc_BlockingIOError, "the file object read none of the archive's bytes");
        return -1;
    }
    return static_cast<std::int64_t>(got);
}

// Reads up to `count` bytes into `buffer` through the read() of `file`:
// how many, or -1 with a Python exception set.
static std::int64_t ReadCopied(PyObject* file, unsigned char* buffer, std::size_t count)
{
    PyObject* const data = PyObject_CallMethod(file, "read", "n", static_cast<Py_ssize_t>(count));
    if (data == nullptr) {
        return -1;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_C_CONTIGUOUS) != 0) {
        Py_DECREF(data);
        return -1;
    }
    const auto size = static_cast<std::size_t>(view.len);
    if (size <= count) {
        std::memcpy(buffer, view.buf, size);
    }
    PyBuffer_Release(&view);
    Py_DECREF(data);
    if (size > count) {
        const std::string text = "the file object's read(" + std::to_string(count) + ") gave " +
                                 std::to_string(size) + " bytes";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return -1;
    }
    return static_cast<std::int64_t>(size);
}

int ObjectReader::Read(void* context, std::int64_t offset, unsigned char* buffer, std::size_t count,
                       std::size_t* got)
{
    auto* self = static_cast<ObjectReader*>(context);
    *got = 0;
    std::unique_lock<std::mutex> turn(self->turn_, std::try_to_lock);
    if (!turn.owns_lock()) {
        // Waited for without the GIL, which the read under way may need to
        // end.
        if (PyGILState_Check() != 0) {
            PyThreadState* const state = PyEval_SaveThread();
            turn.lock();
            try {
                PyEval_RestoreThread(state);
            } catch (const ForcedUnwind&) {
                turn.unlock();
                PassForcedUnwind();
            }
        } else {
            turn.lock();
        }
    }
    // The Gil outlives the handler, in which a thread ended is parked.
    const Gil gil;
    try {
        return self->ReadHeld(offset, buffer, count, got);
    } catch (const ForcedUnwind&) {
        // A thread parked for good must not keep the others from their
        // turn.
        turn.unlock();
        PassForcedUnwind();
    }
}

int ObjectReader::ReadHeld(std::int64_t offset, unsigned char* buffer, std::size_t count,
                           std::size_t* got)
{
    PyObject* const at =
        PyObject_CallMethod(file_.ptr(), "seek", "L", static_cast<long long>(offset));
    std::int64_t read = -1;
    if (at != nullptr) {
        Py_DECREF(at);
        read =
            lends_ ? ReadInto(file_.ptr(), buffer, count) : ReadCopied(file_.ptr(), buffer, count);
    }
    if (read >= 0) {
        *got = static_cast<std::size_t>(read);
        return 0;
    }
    const std::thread::id thread = std::this_thread::get_id();
    raised_.erase(std::remove_if(raised_.begin(), raised_.end(),
                                 [thread](const auto& each) { return each.first == thread; }),
                  raised_.end());
    raised_.emplace_back(thread, Raised::Fetch());
    return EIO;
}

void ObjectReader::RaiseKept() const
{
    const std::thread::id thread = std::this_thread::get_id();
    for (auto each = raised_.begin(); each != raised_.end(); ++each) {
        if (each->first == thread) {
            Raised raised = std::move(each->second);
            raised_.erase(each);
            raised.Raise();
        }
    }
}

// The name the core gives an archive that is no file of its own, in its
// failures: longer than a member's name may be, so never taken for one.
static const char* const kObjectArchive = "<the archive's object>";

// Opens the memory of the bytes-like object `object` as the archive, lent
// (and so neither freed nor resized) until it closes.
static std::shared_ptr<const Held> OpenLent(py::handle object, const PathArg& name)
{
    auto held = std::make_shared<Held>();
    held->lent = std::make_unique<View>(object);
    Error error;
    if (!held->archive.OpenBytes(held->lent->GetBytes(), held->lent->GetSize(), kObjectArchive,
                                 &error)) {
        Raise(error, Subjects{&name, {}});
    }
    return held;
}

// Opens the archive in the file object `file`, from its start: an
// io.BytesIO's bytes as getvalue() hands them over, any other through its
// seek() and read(), made in turn for the archive's reads.
static std::shared_ptr<const Held> OpenFileObject(py::handle file, const PathArg& name)
{
    if (py::hasattr(file, "getbuffer")) {
        // getvalue() gives the BytesIO's own bytes object, uncopied, which
        // the BytesIO copies before it next changes: the archive is what it
        // held now, and the object stays free to write. getbuffer() would
        // copy bytes it still shares with its initial value, and forbid
        // writes meanwhile.
        return OpenLent(file.attr("getvalue")(), name);
    }
    if (Refuses(file, "seekable") || Refuses(file, "readable")) {
        throw py::value_error("DatFile reads a seekable binary file object open for reading, "
                              "as 'rb' opens one");
    }
    const std::int64_t length = file.attr("seek")(0, 2).cast<std::int64_t>();
    auto held = std::make_shared<Held>();
    held->reader = std::make_unique<ObjectReader>(py::reinterpret_borrow<py::object>(file));
    Error error;
    if (!held->archive.OpenReader(held->reader->Get(), length, kObjectArchive, &error)) {
        held->reader->RaiseKept();
        Raise(error, Subjects{&name, {}});
    }
    return held;
}

// Whether `file` is an archive's bytes rather than its path: bytes-like,
// and neither str nor an object with a path.
static bool IsLent(py::handle file)
{
    return PyObject_CheckBuffer(file.ptr()) != 0 && !py::hasattr(file, "__fspath__");
}

DatFile::DatFile(py::handle file, const std::string& mode)
    : path_(IsLent(file) || IsFileObject(file)
                ? PathArg{kObjectArchive, py::getattr(file, "name", py::none())}
                : ToPath(file))
{
    if (mode != "r" && mode != "w" && mode != "a") {
        throw py::value_error("DatFile requires mode 'r', 'w' or 'a', not " +
                              std::string(py::repr(py::str(mode))));
    }
    mode_ = mode[0];
    if (mode_ != 'r' && IsLent(file)) {
        throw py::type_error("a bytes-like object is an archive's bytes, read only: modes 'w' "
                             "and 'a' write to a path (str or os.PathLike) or a file object "
                             "(io.BytesIO)");
    }
    if (mode_ != 'r') {
        writer_ = std::make_unique<Writer>(file, path_, mode_);
    } else if (IsLent(file)) {
        held_ = OpenLent(file, path_);
    } else if (IsFileObject(file)) {
        held_ = OpenFileObject(file, path_);
    } else {
        held_ = OpenHeld(path_);
    }
}

const std::shared_ptr<const Held>& DatFile::Get() const
{
    if (writer_) {
        throw py::value_error("a DatFile of mode 'w' or 'a' is written, not read: open it "
                              "again with mode 'r'");
    }
    if (held_ == nullptr) {
        throw py::value_error("attempt to use a DatFile that was already closed");
    }
    return held_;
}

Writer& DatFile::GetWriter() const
{
    if (!writer_) {
        throw py::value_error("write() requires mode 'w' or 'a'");
    }
    return *writer_;
}

void DatFile::Close()
{
    if (writer_) {
        writer_->Close();
    } else {
        held_.reset();
    }
}

void DatFile::Exit(py::handle type)
{
    if (writer_ && !type.is_none()) {
        writer_->Abandon();
        return;
    }
    Close();
}

void DatFile::Write(py::handle filename, py::handle arcname)
{
    GetWriter().Write(filename, arcname);
}

void DatFile::WriteStr(py::handle name, py::handle data)
{
    GetWriter().WriteStr(name, data);
}

static DatInfo InfoOf(const std::shared_ptr<const Held>& held, int index)
{
    const DirectoryEntry& entry = held->archive.GetEntries()[static_cast<std::size_t>(index)];
    return DatInfo{entry, index,
                   GetExtractionProblem(entry, held->archive.GetLength()) == Problem::kNone, held};
}

static bool SameFields(const DirectoryEntry& a, const DirectoryEntry& b)
{
    return a.tag == b.tag && a.sizeCopy == b.sizeCopy && a.size == b.size && a.offset == b.offset &&
           std::strcmp(a.name, b.name) == 0;
}

Chosen DatFile::Resolve(py::handle member) const
{
    const std::shared_ptr<const Held>& held = Get();
    const std::vector<DirectoryEntry>& entries = held->archive.GetEntries();
    // A name is looked at first: it is what most calls are given.
    if (!PyUnicode_Check(member.ptr()) && py::isinstance<DatInfo>(member)) {
        const DatInfo& info = member.cast<const DatInfo&>();
        // The owner is compared, not the path: another DatFile of the same
        // file may have opened it before or after a rewrite.
        if (info.owner.lock() != held) {
            throw py::value_error(std::string(py::repr(member)) +
                                  " is an entry of another DatFile");
        }
        const auto index = static_cast<std::size_t>(info.index);
        if (info.index < 0 || index >= entries.size() || !SameFields(entries[index], info.entry)) {
            throw py::value_error(std::string(py::repr(member)) +
                                  " no longer matches its entry of this DatFile");
        }
        return Chosen{info.entry, info.index};
    }
    const std::optional<std::string> name = ToName(member);
    const DirectoryEntry* entry = name && name->size() <= kNameFieldSize
                                      ? held->archive.Find(name->c_str(), nullptr)
                                      : nullptr;
    if (entry == nullptr) {
        throw py::key_error("there is no member named " + std::string(py::repr(member)) +
                            " in the archive");
    }
    return Chosen{*entry, static_cast<int>(entry - entries.data())};
}

void DatFile::RequireInside(const DirectoryEntry& entry) const
{
    // Bytes in the directory are bytes of the archive all the same, as
    // `orvik` extracts them.
    const Bounds bounds = CheckBounds(entry, 0, Get()->archive.GetLength());
    // Reported apart from the next case for a clearer message. Past both tests the size is known
    // not to be negative, which Read depends on when it casts it to `size_t` for the allocation.
    if (bounds == Bounds::kNegative) {
        RaiseBadDatFile("member " + std::string(py::repr(NameText(entry.name))) +
                            " has a negative size or offset",
                        path_, entry.name);
    }
    if (bounds != Bounds::kInside) {
        RaiseBadDatFile("the bytes of member " + std::string(py::repr(NameText(entry.name))) +
                            " run past the end of the archive",
                        path_, entry.name);
    }
}

void DatFile::RequireExtractable(const DirectoryEntry& entry) const
{
    // Only extraction asks for this. Read and Open call RequireInside alone, since an entry whose
    // name could not be a file name still has bytes that can be read into memory.
    if (!IsPlainFileName(entry.name)) {
        RaiseBadDatFile("member " + std::string(py::repr(NameText(entry.name))) +
                            " has a name that cannot be a file name",
                        path_, entry.name);
    }
    RequireInside(entry);
}

std::vector<DatInfo> DatFile::InfoList() const
{
    const std::shared_ptr<const Held>& held = Get();
    const std::size_t count = held->archive.GetEntries().size();
    std::vector<DatInfo> infos;
    infos.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        infos.push_back(InfoOf(held, static_cast<int>(i)));
    }
    return infos;
}

py::list DatFile::NameList() const
{
    const std::vector<DirectoryEntry>& entries = Get()->archive.GetEntries();
    // Made at its full length with empty slots, which the loop must all fill before the list is
    // handed out.
    py::list names(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // PyList_SET_ITEM takes over the reference it is given, hence release(): without it the
        // temporary str would drop its count at the end of the statement and leave the list
        // pointing at a freed object.
        PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i),
                        NameText(entries[i].name).release().ptr());
    }
    return names;
}

DatInfo DatFile::GetInfo(py::handle name) const
{
    return InfoOf(Get(), Resolve(name).index);
}

bool DatFile::Contains(py::handle name) const
{
    // A container answers False for what it could never hold.
    if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr())) {
        return false;
    }
    const std::optional<std::string> text = ToName(name);
    return text && text->size() <= kNameFieldSize &&
           Get()->archive.Find(text->c_str(), nullptr) != nullptr;
}

py::bytes DatFile::Read(py::handle member) const
{
    const DirectoryEntry entry = Resolve(member).entry;
    RequireInside(entry);
    unsigned char* data = nullptr;
    py::bytes bytes = NewBytes(static_cast<std::size_t>(entry.size), &data);
    ReadRange(Get(), path_, entry, 0, data, static_cast<std::size_t>(entry.size));
    return bytes;
}

py::object DatFile::Open(py::handle member, const std::string& mode) const
{
    if (mode != "r") {
        throw py::value_error("open() takes mode 'r' only: an archive is rewritten whole, "
                              "with orvik.update()");
    }
    const DirectoryEntry entry = Resolve(member).entry;
    RequireInside(entry);
    py::object raw = py::cast(MemberIO(Get(), entry, path_));
    return py::module_::import("io").attr("BufferedReader")(raw);
}

// The directory argument of extract() as the core takes it (nullopt: the
// current one), made first where it is missing, as zipfile makes it.
static std::optional<PathArg> DirectoryOf(py::handle directory)
{
    if (directory.is_none()) {
        return std::nullopt;
    }
    PathArg path = ToPath(directory);
    // With `exist_ok`, a directory that is already there is no error, while a file of that name
    // still is. Missing parents are made too. Whatever makedirs raises goes to the caller
    // unchanged.
    py::module_::import("os").attr("makedirs")(path.given, py::arg("exist_ok") = true);
    return path;
}

// The path of the file extracted for `name`: in a str path the file name is
// os.fsdecode of the stored bytes, which opens the file the core made, and
// not the member's name as namelist() gives it.
static py::object MemberPath(const std::optional<PathArg>& directory, const char* name)
{
    if (!directory) {
        return FileNameText(name);
    }
    py::module_ os = py::module_::import("os");
    py::object base = os.attr("fspath")(directory->given);
    py::object leaf = py::isinstance<py::bytes>(base) ? py::object(py::bytes(name))
                                                      : py::object(FileNameText(name));
    return os.attr("path").attr("join")(base, leaf);
}

static void ExtractEntry(const Held& held, const PathArg& archive, const DirectoryEntry& entry,
                         const std::optional<PathArg>& directory)
{
    Watch watch(py::none(), entry.size);
    Error error;
    bool extracted = false;
    {
        const Unlocked unlocked;
        extracted = held.archive.ExtractTo(entry, directory ? directory->bytes.c_str() : nullptr,
                                           watch.Get(), &error);
    }
    if (!extracted) {
        if (error.kind == ErrorKind::kStopped) {
            watch.RaiseStop();
        }
        held.RaiseKept();
        Subjects subjects{&archive, {}};
        if (directory) {
            subjects.files.push_back(&*directory);
        }
        // What the system refused of the member file is told with its path.
        const PathArg made{entry.name, MemberPath(directory, entry.name)};
        if (error.systemError != 0) {
            subjects.files.push_back(&made);
        }
        Raise(error, subjects);
    }
}

py::object DatFile::Extract(py::handle member, py::handle directory) const
{
    const std::shared_ptr<const Held> held = Get();
    const DirectoryEntry entry = Resolve(member).entry;
    RequireExtractable(entry);
    const std::optional<PathArg> where = DirectoryOf(directory);
    ExtractEntry(*held, path_, entry, where);
    return MemberPath(where, entry.name);
}

void DatFile::ExtractAll(py::handle directory, py::handle members) const
{
    const std::shared_ptr<const Held> held = Get();
    std::vector<DirectoryEntry> chosen;
    if (members.is_none()) {
        chosen = held->archive.GetEntries();
    } else {
        for (py::handle member : members) {
            chosen.push_back(Resolve(member).entry);
        }
    }
    // Every member is looked at before any file is made, so that an entry
    // that cannot be extracted leaves the directory as it was.
    for (const DirectoryEntry& entry : chosen) {
        RequireExtractable(entry);
    }
    const std::optional<PathArg> where = DirectoryOf(directory);
    for (const DirectoryEntry& entry : chosen) {
        ExtractEntry(*held, path_, entry, where);
    }
}

// These words are what Python callers compare `kind` with, and the docstring of Problem.kind lists
// them, so a changed or added word has to be changed there too. There is no `default`, which lets
// a compiler warn about an enumerator without a case.
static const char* ProblemWord(Problem problem)
{
    switch (problem) {
    case Problem::kNone:
        break;
    case Problem::kBadName:
        return "bad_name";
    case Problem::kNegative:
        return "negative";
    case Problem::kPastEnd:
        return "past_end";
    case Problem::kInDirectory:
        return "in_directory";
    case Problem::kRepeatedName:
        return "repeated_name";
    case Problem::kSharedBytes:
        return "shared_bytes";
    case Problem::kUnreadable:
        return "unreadable";
    }
    // Reached for kNone, or a value outside the enumerators. TestDat leaves out entries with kNone
    // before it asks, so "none" does not appear for those.
    return "none";
}

std::vector<ProblemInfo> DatFile::TestDat() const
{
    const std::shared_ptr<const Held> held = Get();
    Watch watch(py::none(), held->archive.GetLength());
    CheckReport report;
    Error error;
    bool checked = false;
    {
        const Unlocked unlocked;
        checked = CheckArchive(held->archive, &report, nullptr, watch.Get(), &error);
    }
    // A file object that raised is no damage of the archive's.
    held->RaiseKept();
    if (!checked) {
        if (error.kind == ErrorKind::kStopped) {
            watch.RaiseStop();
        }
        Raise(error, Subjects{&path_, {}});
    }
    std::vector<ProblemInfo> problems;
    if (report.negativeCount) {
        problems.push_back(ProblemInfo{std::nullopt, std::nullopt, "negative_count", std::nullopt});
    }
    const std::vector<DirectoryEntry>& entries = held->archive.GetEntries();
    for (std::size_t i = 0; i < report.entries.size() && i < entries.size(); ++i) {
        const EntryCheck& check = report.entries[i];
        if (check.problem != Problem::kNone) {
            problems.push_back(ProblemInfo{
                static_cast<int>(i), std::string(entries[i].name), ProblemWord(check.problem),
                check.other >= 0 ? std::optional<int>(check.other) : std::nullopt});
        }
    }
    return problems;
}

void MemberIO::ReadAt(unsigned char* buffer, std::size_t count)
{
    if (count > 0) {
        ReadRange(held_, archive_, entry_, position_, buffer, count);
        position_ += static_cast<std::int64_t>(count);
    }
}

// How many bytes a read of at most `wanted` gets from `position`: none at
// or past the end.
static std::size_t Available(std::int64_t size, std::int64_t position, std::int64_t wanted)
{
    // With a size of 100 and position 90, 10 bytes are left: asking for 32 gives 10, for 4 gives
    // 4, and a negative request, meaning all, gives 10. At position 120 the difference is -20,
    // which is raised to 0.
    const std::int64_t left = std::max<std::int64_t>(size - position, 0);
    return static_cast<std::size_t>(wanted < 0 ? left : std::min(left, wanted));
}

std::int64_t MemberIO::ReadInto(const py::buffer& buffer)
{
    Require();
    Py_buffer view;
    // Asks for memory that is writable and in one piece, as the core fills a single run of bytes;
    // a read-only object such as bytes is refused with Python's own exception. While the view is
    // held, a bytearray cannot be resized, which keeps the pointer valid while the GIL is
    // released.
    if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        throw py::error_already_set();
    }
    const std::size_t count = Available(entry_.size, position_, view.len);
    try {
        ReadAt(static_cast<unsigned char*>(view.buf), count);
    } catch (...) {
        // A view that is not given back would leave the caller's buffer locked against resizing
        // for good, so it is released on the failing path as well.
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return static_cast<std::int64_t>(count);
}

py::bytes MemberIO::Read(std::int64_t size)
{
    Require();
    // A negative `size` asks for all that is left; readall() and read(None) arrive here as -1.
    const std::size_t count = Available(entry_.size, position_, size);
    unsigned char* data = nullptr;
    py::bytes bytes = NewBytes(count, &data);
    ReadAt(data, count);
    return bytes;
}

std::int64_t MemberIO::Seek(std::int64_t offset, int whence)
{
    Require();
    std::int64_t base = 0;
    if (whence == 1) {
        base = position_;
    } else if (whence == 2) {
        base = entry_.size;
    } else if (whence != 0) {
        throw py::value_error("whence is 0, 1 or 2, not " + std::to_string(whence));
    }
    // Compared this way round so that a large negative offset needs no sum first; `base` is never
    // negative, so its negation cannot overflow. With a size of 100 and whence 2, offset -10 moves
    // to 90, while -101 is refused as position -1. A position past the end is accepted.
    if (offset < -base) {
        throw py::value_error("negative seek position " + std::to_string(base + offset));
    }
    position_ = base + offset;
    return position_;
}

// Shown by help(orvik). It covers the writing functions too, although those are bound by
// BindWriting, so a change to their rules or exceptions belongs here as well.
static const char* const kModuleDoc = R"(Reading and writing DAT archives.

An archive is a signed 16-bit entry count, a directory of 27-byte entries
(tag, a copy of the size, the size, a 13-byte name, the offset) and the
members' bytes. Reading follows the standard library's zipfile:

    with orvik.DatFile("GAME.DAT") as dat:
        for info in dat.infolist():
            print(info.filename, info.file_size)
        data = dat.read("LEVEL1.MAP")

    with orvik.DatFile("NEW.DAT", "w") as dat:   # or "a", to update
        dat.writestr("README.TXT", b"hello")
        dat.write("level1.map", arcname="LEVEL1.MAP")

A writer takes each member's bytes when it is added and writes on close,
through an atomic rewrite of the whole archive, as orvik.build, update and
delete do; orvik.replace writes a member's bytes in place. DatFile also
reads an archive's bytes (bytes, bytearray, memoryview) and reads and writes
a seekable binary file object (io.BytesIO).
Paths are str, bytes or os.PathLike (but DatFile takes bytes for an
archive's bytes, as zipfile takes no bytes path); a member's data is
bytes-like, or os.PathLike for a file to read.

Names are str, one latin-1 character per stored byte, or bytes. A member
file's name is the stored bytes themselves, and every path the module
returns or puts in an OSError is os.fsdecode of those bytes, so it opens:
the member b"CAF\xe9.PIC" is "CAF\xe9.PIC" ('CAFé.PIC') in namelist(),
and extract() makes the file b"CAF\xe9.PIC", whose path in a UTF-8
locale is "CAF\udce9.PIC", as os.listdir() names it too.

Failures raise: OSError and its subclasses for what the system refused,
BadDatFile for a damaged archive, KeyError for a missing member,
ValueError for a name or member the format cannot hold. Nothing is
printed, and the GIL is let go while 64 KiB or more are read or copied.)";

// DatFile.read(name): the call that many threads make at once on small
// members, whose reads keep the GIL. A METH_FASTCALL method of its own
// spares each call pybind11's dispatch (an argument tuple, a loader per
// argument, the overloads' checks), so that a thread holds the GIL the
// shorter; it takes `name` by position or keyword, as read() is documented.
static PyObject* ReadMethod(PyObject* self, PyObject* const* args, Py_ssize_t count,
                            PyObject* keywords)
{
    try {
        const Py_ssize_t named = keywords == nullptr ? 0 : PyTuple_GET_SIZE(keywords);
        if (count + named != 1 || (named == 1 && PyUnicode_CompareWithASCIIString(
                                                     PyTuple_GET_ITEM(keywords, 0), "name") != 0)) {
            throw py::type_error("read() takes one argument, name");
        }
        return py::handle(self).cast<const DatFile&>().Read(args[0]).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const ForcedUnwind&) {
        throw;
    } catch (...) {
        // As pybind11 raises what its own functions throw: KeyError for a
        // py::key_error, MemoryError for std::bad_alloc.
        py::detail::translate_exception(std::current_exception());
    }
    return nullptr;
}

static PyMethodDef kReadMethod{
    "read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&ReadMethod)),
    METH_FASTCALL | METH_KEYWORDS,
    "read($self, /, name)\n--\n\nThe bytes of the member `name` (the first entry of that name) "
    "or of the entry of a DatInfo. KeyError for a missing name, BadDatFile (naming the member) "
    "for bytes not all in the archive."};

void BindReading(py::module_& module)
{
    module.doc() = kModuleDoc;

    py::class_<DatInfo>(module, "DatInfo",
                        "One directory entry, all of its fields as stored (zipfile's ZipInfo).")
        .def_property_readonly(
            "filename", [](const DatInfo& info) { return NameText(info.entry.name); },
            "The member's name, each byte one latin-1 character.")
        .def_property_readonly(
            "file_size", [](const DatInfo& info) { return info.entry.size; },
            "The size field: the member's length in bytes (negative in a damaged archive).")
        .def_property_readonly(
            "offset", [](const DatInfo& info) { return info.entry.offset; },
            "Where the member's bytes begin in the archive.")
        .def_property_readonly(
            "tag", [](const DatInfo& info) { return info.entry.tag; },
            "The entry's tag as stored (the builder writes 5; readers skip it).")
        .def_property_readonly(
            "size_copy", [](const DatInfo& info) { return info.entry.sizeCopy; },
            "The second size field as stored; the builder writes the size there too.")
        .def_property_readonly(
            "index", [](const DatInfo& info) { return info.index; },
            "The entry's position in the directory, from 0.")
        .def_property_readonly(
            "extractable", [](const DatInfo& info) { return info.extractable; },
            "Whether extraction accepts the entry: a plain file name, and bytes that are "
            "neither negative nor past the end of the archive.")
        .def("__repr__", [](const DatInfo& info) {
            return "<DatInfo filename=" + std::string(py::repr(NameText(info.entry.name))) +
                   " file_size=" + std::to_string(info.entry.size) +
                   " offset=" + std::to_string(info.entry.offset) + ">";
        });

    py::class_<ProblemInfo>(module, "Problem",
                            "A problem testdat() found: an entry's first one, or the count's.")
        .def_property_readonly(
            "index", [](const ProblemInfo& p) { return p.index; },
            "The entry's position in the directory, or None for the count.")
        .def_property_readonly(
            "filename",
            [](const ProblemInfo& p) {
                return p.name ? py::object(NameText(p.name->c_str())) : py::object(py::none());
            },
            "The entry's name, or None for the count.")
        .def_property_readonly(
            "kind", [](const ProblemInfo& p) { return p.kind; },
            "What is wrong: 'bad_name' (it cannot be a file name), 'negative' (a negative "
            "size or offset), 'past_end' (its bytes run past the end of the archive), "
            "'in_directory' (its bytes lie in the count or the directory), 'repeated_name' "
            "(an earlier entry has its name), 'shared_bytes' (an earlier entry holds some "
            "of its bytes), 'unreadable' (its bytes cannot be read), or 'negative_count' "
            "(the count is 0x8000 or more, which promises no entries).")
        .def_property_readonly(
            "other", [](const ProblemInfo& p) { return p.other; },
            "The index of the earlier entry a repeated name or shared bytes point to, "
            "or None.")
        .def("__repr__", [](const ProblemInfo& p) {
            std::string text = "<Problem " + std::string(p.kind);
            if (p.index) {
                text += " index=" + std::to_string(*p.index) +
                        " filename=" + std::string(py::repr(NameText(p.name->c_str())));
            }
            if (p.other) {
                text += " other=" + std::to_string(*p.other);
            }
            return text + ">";
        });

    py::class_<MemberIO>(module, "MemberIO",
                         "The raw, read-only reader of one member that DatFile.open() wraps "
                         "in an io.BufferedReader; it reads from the archive on demand.")
        .def(
            "readable", [](const MemberIO&) { return true; }, "readable(self)\n--\n\nTrue.")
        .def(
            "seekable", [](const MemberIO&) { return true; }, "seekable(self)\n--\n\nTrue.")
        .def(
            "writable", [](const MemberIO&) { return false; }, "writable(self)\n--\n\nFalse.")
        .def(
            "isatty", [](const MemberIO&) { return false; }, "isatty(self)\n--\n\nFalse.")
        .def(
            "flush", [](const MemberIO&) {}, "flush(self)\n--\n\nDoes nothing: nothing is written.")
        .def(
            "fileno",
            [](const MemberIO&) -> int {
                PyErr_SetString(py::module_::import("io").attr("UnsupportedOperation").ptr(),
                                "a member has no descriptor of its own");
                throw py::error_already_set();
            },
            "fileno(self)\n--\n\nRaises io.UnsupportedOperation: a member has no descriptor of its "
            "own.")
        .def("readinto", &MemberIO::ReadInto, py::arg("buffer"),
             "readinto(self, buffer, /)\n--\n\nReads up to len(buffer) bytes into it; returns how "
             "many (0 at the end).")
        .def(
            "read",
            [](MemberIO& io, std::optional<std::int64_t> size) {
                return io.Read(size.value_or(-1));
            },
            py::arg("size") = -1,
            "read(self, size=-1, /)\n--\n\nReads up to `size` bytes (all that are left when "
            "negative or None).")
        .def(
            "readall", [](MemberIO& io) { return io.Read(-1); },
            "readall(self)\n--\n\nReads every byte left.")
        .def("seek", &MemberIO::Seek, py::arg("offset"), py::arg("whence") = 0,
             "seek(self, offset, whence=0, /)\n--\n\nMoves to `offset` from the start (whence 0), "
             "the current position (1) or the "
             "end (2); returns the new position.")
        .def("tell", &MemberIO::Tell, "tell(self)\n--\n\nThe current position in the member.")
        .def("close", &MemberIO::Close, "close(self)\n--\n\nLets the archive go.")
        .def_property_readonly("closed", &MemberIO::IsClosed, "Whether close() was called.")
        .def_property_readonly("name", &MemberIO::GetName, "The member's name.")
        .def_property_readonly(
            "mode", [](const MemberIO&) { return "rb"; }, "'rb'.");

    py::class_<DatFile>(module, "DatFile", R"(DatFile(file, mode='r')
--

A DAT archive, read or written as zipfile's ZipFile is.

DatFile(file) or DatFile(file, "r") reads the archive `file`: a path (str
or os.PathLike; zipfile takes no bytes path, and bytes here are an
archive's bytes); a bytes-like object (bytes, bytearray, memoryview), read
where its bytes lie, which are lent to the DatFile until it closes (a
bytearray cannot be resized meanwhile: BufferError); an io.BytesIO, whose
bytes as getvalue() gives them, uncopied, are read (the BytesIO may be
written meanwhile, and copies them first); or any other seekable binary
file object (one opened 'rb'), read through its seek() and read()
(readinto() for one open() made) from its start, one read at a time: each
of them moves the object's position, so leave it alone while the DatFile is
open, and what it raises is raised by the call that read. None of these
locks anything. Opening reads the directory; a path that is not a regular
file is refused, and a FIFO never waited on (OSError), and a directory cut
short is BadDatFile. Opening a path waits for a writer of another process
that holds the archive, a wait that Ctrl-C ends. While open it holds a
shared lock on the archive, so writers of other processes wait for it;
close() or the end of a with block lets it go, once the member files it
opened are closed too. A rewrite of the archive by this process while it is
open raises OSError (EDEADLK) at once, as does a DatFile of an archive this
process is writing (from a progress callback). A child made by os.fork()
holds no lock through it, and its reads there raise OSError (EBADF): the
child opens a DatFile of its own. Its reads are safe from many threads at
once.

DatFile(file, "w") writes the archive `file` anew from what write() and
writestr() add, each member stored as given (a name given twice twice);
DatFile(file, "a") updates it: a member of a name it holds is replaced,
whatever its length, and others are added (an archive not there, or an
empty file object, is made). As in zipfile, write() and writestr() take the
member's bytes at the call: a file changed or removed afterwards changes
nothing. Until close() a member under 1 MiB is held in memory (64 MiB of
them at most), any other in a file of its own, made 0600 in a directory of
the writer's own (0700) in tempfile.gettempdir(); they are removed at
close() whatever happens, and when a writer never closed goes.

Either writes on close(), or at the end of a with block. To a path, through
the core's atomic rewrite: the archive is written beside the target and
renamed over it, so a failure, an exception that ends the with block, or a
writer never closed leaves the target as it was. `file` may instead be a
seekable binary file object open for writing (and reading, for "a"; "a"
reads its archive from its start when opened), such as io.BytesIO or a file
opened 'w+b'; the new archive is made whole in the staging directory first
and then written over the object's content from its start, which is cut
after it, and the object is left open. Every failure of the archive's
making comes before the object's first byte changes, and leaves it as it
was; a write() of the object that fails midway raises what it raised and
leaves the object holding the new archive up to there and its old content
after it (never shorter than it was), so write it again, or from a copy,
before using it. The format has no directories, no compression and no
times: a name is 1 to 12 bytes of a plain file name (ValueError when it is
added), and mode "x", compression and date arguments have no meaning here.)")
        .def(py::init<py::handle, const std::string&>(), py::arg("file"), py::arg("mode") = "r",
             "__init__(self, file, mode='r')\n--\n\nOpens the archive `file` (a path, bytes, "
             "or a binary file object) to read it (mode 'r'), to write it anew ('w') or to "
             "update it ('a').")
        .def("close", &DatFile::Close,
             "close(self)\n--\n\nCloses the archive: a reader lets it go, a writer writes "
             "it (raising what failed, with the target as it was) and removes what it "
             "staged. Further reads and writes raise ValueError.")
        .def("write", &DatFile::Write, py::arg("filename"), py::arg("arcname") = py::none(),
             "write(self, filename, arcname=None)\n--\n\nAdds the regular file `filename` "
             "as the member `arcname` (its file name's bytes when None; no directories, 1 to "
             "12 bytes), taking its bytes now: OSError for a file that cannot be read or is "
             "no regular file, ValueError for a name the format cannot hold.")
        .def("writestr", &DatFile::WriteStr, py::arg("name"), py::arg("data"),
             "writestr(self, name, data)\n--\n\nAdds the member `name` with `data`, "
             "bytes-like (copied now) or str (its UTF-8 bytes, as zipfile stores it).")
        .def_property_readonly("mode", &DatFile::GetMode, "'r', 'w' or 'a', as opened.")
        .def(
            "__enter__", [](DatFile& dat) -> DatFile& { return dat; },
            "__enter__(self)\n--\n\nThe DatFile itself, for a with block.")
        .def(
            "__exit__",
            [](DatFile& dat, py::handle type, py::handle, py::handle) { dat.Exit(type); },
            "__exit__(self, exc_type, exc_value, traceback, /)\n--\n\nCloses the archive; "
            "a writer left by an exception writes nothing.")
        .def_property_readonly("filename", &DatFile::GetFilename,
                               "The archive's path, as it was given.")
        .def_property_readonly("closed", &DatFile::IsClosed, "Whether close() was called.")
        .def("namelist", &DatFile::NameList,
             "namelist(self)\n--\n\nThe members' names in directory order, a repeated name as "
             "often as it is "
             "stored.")
        .def("infolist", &DatFile::InfoList,
             "infolist(self)\n--\n\nA DatInfo for every entry, in directory order.")
        .def("getinfo", &DatFile::GetInfo, py::arg("name"),
             "getinfo(self, name)\n--\n\nThe DatInfo of the first entry named `name` (KeyError "
             "when there is none), or, "
             "given a DatInfo of this DatFile, that very entry's (ValueError for one of "
             "another).")
        .def("open", &DatFile::Open, py::arg("name"), py::arg("mode") = "r",
             "open(self, name, mode='r')\n--\n\nA seekable, read-only binary file object "
             "(io.BufferedReader) of the member, "
             "reading from the archive on demand. Errors as read().")
        .def("extract", &DatFile::Extract, py::arg("member"), py::arg("path") = py::none(),
             "extract(self, member, path=None)\n--\n\nExtracts the member into the directory "
             "`path` (the current one when None; "
             "made when missing) under its own name and returns the path of the file made. Never "
             "writes "
             "through a link, nor onto the archive; a name that cannot be a file name, or "
             "bytes not all in the archive, are BadDatFile, with nothing written.")
        .def("extractall", &DatFile::ExtractAll, py::arg("path") = py::none(),
             py::arg("members") = py::none(),
             "extractall(self, path=None, members=None)\n--\n\nExtracts every entry, in directory "
             "order, as `orvik /n` does (a repeated "
             "name's last entry is the file left), or those of `members` (names or "
             "DatInfo), into `path`. Every one is checked first: one that cannot be "
             "extracted raises BadDatFile before any file is made.")
        .def("testdat", &DatFile::TestDat,
             "testdat(self)\n--\n\nChecks every entry and reads every sound member's bytes, as "
             "`orvikpak /t` "
             "does; returns the Problems found, an empty list for a sound archive.")
        .def(
            "__len__", [](const DatFile& dat) { return dat.Get()->archive.GetEntries().size(); },
            "__len__(self, /)\n--\n\nThe number of entries.")
        .def(
            "__iter__", [](const DatFile& dat) { return dat.NameList().attr("__iter__")(); },
            "__iter__(self, /)\n--\n\nIterates over the names, as namelist() lists them.")
        .def("__contains__", &DatFile::Contains, py::arg("name"),
             "__contains__(self, name, /)\n--\n\nWhether an entry is named `name`; False for what "
             "is not a str or bytes.")
        .def("__repr__", [](const DatFile& dat) {
            return "<orvik.DatFile filename=" + std::string(py::repr(dat.GetFilename())) +
                   (dat.IsClosed() ? " closed" : "") + ">";
        });
    py::object type = module.attr("DatFile");
    const auto read = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), &kReadMethod));
    if (!read) {
        throw py::error_already_set();
    }
    type.attr("read") = read;
}

} // namespace orvik::python

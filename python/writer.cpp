// The writer object: the members' bytes staged when they are added, and the
// archive written through the core's build or update at close.
#include "writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include "orvik/format.h"

namespace orvik::python {

namespace {

// A descriptor closed when it goes, unless Close() closed it first and
// reported how that went.
class Descriptor {
  public:
    explicit Descriptor(int number) : number_(number)
    {
    }
    ~Descriptor()
    {
        if (number_ >= 0) {
            (void)close(number_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const
    {
        return number_;
    }
    // 0, or the errno of a close that failed (a write the system took but
    // could not store).
    int Close()
    {
        const int result = close(std::exchange(number_, -1));
        return result == 0 ? 0 : errno;
    }

  private:
    int number_;
};

} // namespace

// Writes `size` bytes at `bytes` to `descriptor`: 0, or the errno.
static int WriteAll(int descriptor, const unsigned char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(descriptor, bytes, size);
        if (written < 0 && errno != EINTR) {
            return errno;
        }
        if (written > 0) {
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    return 0;
}

// Raises OSError(errno, strerror, path) for the staging's own file `path`.
[[noreturn]] static void RaiseStagingError(int number, const std::string& path)
{
    errno = number;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, FileNameText(path.c_str()).ptr());
    throw py::error_already_set();
}

// Reads up to `size` bytes from `descriptor` into `buffer`, to its end:
// how many, and in `*number` the errno of a read that failed (else 0).
static std::size_t ReadAll(int descriptor, unsigned char* buffer, std::size_t size, int* number)
{
    std::size_t got = 0;
    *number = 0;
    while (got < size) {
        const ssize_t read = ::read(descriptor, buffer + got, size - got);
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read < 0) {
            *number = errno;
            break;
        }
        if (read == 0) {
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    return got;
}

// How much of a file one step of its copy into the staging takes.
static const std::size_t kCopyPiece = 8 << 20;

// The memory a copy passes its bytes through where the kernel cannot copy
// them itself, made at the first piece that needs it.
using CopyBuffer = std::vector<unsigned char>;

// Copies the next `size` bytes of `from` to `to`: false for a file that
// ended first; a failure's errno in `*number` (else 0).
static bool CopyPiece(int from, int to, std::size_t size, CopyBuffer* buffer, int* number)
{
    *number = 0;
#ifdef __linux__
    // The kernel copies from the page cache to the staging (a file on disk
    // or in memory) with no pass through this process, a fifth or more
    // quicker than read() and write() for a large file on ext4. Where it fails,
    // read() and write() go on, and a failure of theirs tells whether the
    // file or the staging failed.
    while (size > 0 && buffer->empty()) {
        const ssize_t sent = sendfile(to, from, nullptr, size);
        if (sent > 0) {
            size -= static_cast<std::size_t>(sent);
        } else if (sent == 0) {
            return false;
        } else if (errno != EINTR) {
            buffer->resize(kCopyPiece);
        }
    }
#endif
    while (size > 0) {
        if (buffer->empty()) {
            buffer->resize(kCopyPiece);
        }
        const std::size_t piece = std::min(size, buffer->size());
        if (ReadAll(from, buffer->data(), piece, number) != piece) {
            return false;
        }
        *number = WriteAll(to, buffer->data(), piece);
        if (*number != 0) {
            return true;
        }
        size -= piece;
    }
    return true;
}

Staging::~Staging()
{
    Clear();
}

void Staging::Clear()
{
    for (const std::string& file : files_) {
        (void)unlink(file.c_str());
    }
    files_.clear();
    for (const int file : memoryFiles_) {
        (void)close(file);
    }
    memoryFiles_.clear();
    inMemoryFiles_ = 0;
    onDisk_ = 0;
    if (!directory_.empty()) {
        (void)rmdir(directory_.c_str());
        directory_.clear();
    }
    inMemory_ = 0;
}

std::string Staging::MakePath(const char* leaf)
{
    if (directory_.empty()) {
        // mkdtemp makes it 0700: no other user sees what is staged in it.
        const PathArg base = ToPath(py::module_::import("tempfile").attr("gettempdir")());
        std::string pattern = base.bytes + "/orvik-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            RaiseStagingError(errno, pattern);
        }
        directory_ = std::move(pattern);
    }
    files_.push_back(directory_ + "/" + leaf);
    return files_.back();
}

#ifdef MFD_CLOEXEC
// The fields of `line` split at `separator`.
static std::vector<std::string> Split(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, separator);) {
        fields.push_back(field);
    }
    return fields;
}

// The limit in the cgroup file `path`, or SIZE_MAX where it says "max" or
// cannot be read.
static std::size_t ReadLimit(const std::string& path)
{
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text.find_first_not_of("0123456789") != std::string::npos) {
        return SIZE_MAX;
    }
    errno = 0;
    const unsigned long long limit = std::strtoull(text.c_str(), nullptr, 10);
    return errno != 0 || limit > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(limit);
}

// The tightest memory limit of this process's cgroups, v2 (memory.max) and
// v1 (memory.limit_in_bytes), its own or an ancestor's up to the root the
// mount shows; SIZE_MAX where none says one.
static std::size_t GetCgroupLimit()
{
    // Each line of /proc/self/cgroup is "id:controllers:path", v2's id 0
    // with no controllers.
    std::string v2;
    std::string v1;
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const std::vector<std::string> fields = Split(line, ':');
        if (fields.size() < 3) {
            continue;
        }
        const std::string path = line.substr(fields[0].size() + fields[1].size() + 2);
        if (fields[0] == "0" && fields[1].empty()) {
            v2 = path;
        }
        const std::vector<std::string> controllers = Split(fields[1], ',');
        if (std::find(controllers.begin(), controllers.end(), "memory") != controllers.end()) {
            v1 = path;
        }
    }
    // Each line of mountinfo is "id parent device root point options
    // [optional fields] - type source super-options".
    std::size_t limit = SIZE_MAX;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const std::vector<std::string> fields = Split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || fields.end() - dash < 4) {
            continue;
        }
        const std::string& type = dash[1];
        const bool isV2 = type == "cgroup2" && !v2.empty();
        const std::vector<std::string> options = Split(dash[3], ',');
        const bool isV1 = type == "cgroup" && !v1.empty() &&
                          std::find(options.begin(), options.end(), "memory") != options.end();
        if (!isV2 && !isV1) {
            continue;
        }
        // The mount shows the hierarchy from its root on: a cgroup under it
        // lies at the same path below the mount point.
        std::string root = fields[3] == "/" ? "" : fields[3];
        std::string path = isV2 ? v2 : v1;
        if (path.compare(0, root.size(), root) != 0 ||
            (path.size() > root.size() && path[root.size()] != '/')) {
            continue;
        }
        path.erase(0, root.size());
        const char* const leaf = isV2 ? "/memory.max" : "/memory.limit_in_bytes";
        for (;;) {
            limit = std::min(limit, ReadLimit(fields[4] + path + leaf));
            const std::size_t parent = path.rfind('/');
            if (parent == std::string::npos || path == "/") {
                break;
            }
            path.erase(parent);
        }
    }
    return limit;
}
#endif

std::size_t Staging::GetMemoryRoom()
{
#ifdef MFD_CLOEXEC
    if (memoryRoom_ == kUnknown) {
        // A quarter of the memory at most, so that staging never starves
        // the machine, or the cgroup whose limit would end the process.
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page = sysconf(_SC_PAGESIZE);
        const std::size_t machine = pages <= 0 || page <= 0 ? 0
                                                            : static_cast<std::size_t>(pages) *
                                                                  static_cast<std::size_t>(page);
        memoryRoom_ = std::min(machine, GetCgroupLimit()) / 4;
    }
    return memoryRoom_;
#else
    return 0;
#endif
}

int Staging::CreateInMemory(std::size_t size, std::string* path)
{
#ifdef MFD_CLOEXEC
    // The first kOnDiskFirst bytes go to disk, quicker for files removed at
    // close before their pages are written back. Past them the writeback
    // begins, which a file in memory neither waits for nor adds to the
    // archive's sync.
    if (size < kHeldInMemory || onDisk_ + size <= kOnDiskFirst ||
        inMemoryFiles_ + size > GetMemoryRoom()) {
        return -1;
    }
    const int file = memfd_create("orvik-staging", MFD_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    // The core opens it by its name in /proc, which a machine may lack.
    std::string name = "/proc/self/fd/" + std::to_string(file);
    if (access(name.c_str(), R_OK) != 0) {
        (void)close(file);
        return -1;
    }
    memoryFiles_.push_back(file);
    // The one held open stays; the caller writes through, and closes, its own.
    const int writing = fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (writing < 0) {
        RaiseStagingError(errno, "memfd:orvik-staging");
    }
    inMemoryFiles_ += size;
    *path = std::move(name);
    return writing;
#else
    static_cast<void>(size);
    static_cast<void>(path);
    return -1;
#endif
}

int Staging::Create(std::size_t size, std::string* path)
{
    const int inMemory = CreateInMemory(size, path);
    if (inMemory >= 0) {
        return inMemory;
    }
    onDisk_ += size;
    *path = MakePath(std::to_string(files_.size()).c_str());
    const int descriptor = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        RaiseStagingError(errno, *path);
    }
    return descriptor;
}

// The staged file at `path` as a member's data: a file to read.
static py::object StagedFile(const std::string& path)
{
    return py::module_::import("pathlib").attr("Path")(FileNameText(path.c_str()));
}

bool Staging::HoldsInMemory(std::size_t size) const
{
    return size < kHeldInMemory && inMemory_ + size <= kMemoryBudget;
}

py::object Staging::Keep(const unsigned char* bytes, std::size_t size)
{
    if (HoldsInMemory(size)) {
        inMemory_ += size;
        return py::bytes(reinterpret_cast<const char*>(bytes), size);
    }
    std::string path;
    Descriptor file(Create(size, &path));
    int number = 0;
    {
        const Unlocked unlocked;
        number = WriteAll(file.Get(), bytes, size);
        if (number == 0) {
            number = file.Close();
        }
    }
    if (number != 0) {
        RaiseStagingError(number, path);
    }
    return StagedFile(path);
}

py::object Staging::Take(const PathArg& file, const std::string& name)
{
    const Subjects subjects{nullptr, {&file}};
    // Never waits for a FIFO's writer: what is no regular file is refused
    // below, as the core refuses it.
    const Descriptor source(open(file.bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (source.Get() < 0 || fstat(source.Get(), &st) != 0) {
        Raise(Error{ErrorKind::kOpen, file.bytes, errno}, subjects);
    }
    if (!S_ISREG(st.st_mode)) {
        Raise(Error{ErrorKind::kOpen, file.bytes, 0}, subjects);
    }
    if (st.st_size > kMaxFieldValue) {
        Raise(Error{ErrorKind::kPack, name, 0}, Subjects{});
    }
    // Exactly the length it has now, as the core takes a file: bytes it
    // gains meanwhile are left out, and one that shrinks fails.
    const auto size = static_cast<std::size_t>(st.st_size);
    int number = 0;
    if (HoldsInMemory(size)) {
        unsigned char* data = nullptr;
        py::bytes bytes = NewBytes(size, &data);
        std::size_t got = 0;
        if (size < kReleaseGilFrom) {
            got = ReadAll(source.Get(), data, size, &number);
        } else {
            const Unlocked unlocked;
            got = ReadAll(source.Get(), data, size, &number);
        }
        if (got != size) {
            Raise(Error{ErrorKind::kRead, file.bytes, number}, subjects);
        }
        inMemory_ += size;
        return bytes;
    }
    std::string path;
    Descriptor copy(Create(size, &path));
    bool shortRead = false;
    CopyBuffer buffer;
    for (std::size_t left = size; left > 0 && number == 0 && !shortRead;) {
        // The GIL is taken back between pieces, so that Ctrl-C stops a long
        // copy.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        const std::size_t piece = std::min(left, kCopyPiece);
        const Unlocked unlocked;
        shortRead = !CopyPiece(source.Get(), copy.Get(), piece, &buffer, &number);
        left -= piece;
    }
    if (number == 0 && !shortRead) {
        number = copy.Close();
    }
    if (shortRead) {
        Raise(Error{ErrorKind::kRead, file.bytes, number}, subjects);
    }
    if (number != 0) {
        RaiseStagingError(number, path);
    }
    return StagedFile(path);
}

Writer::Writer(py::handle file, const PathArg& given, char mode) : mode_(mode), target_(given)
{
    if (IsFileObject(file)) {
        if (Refuses(file, "seekable") || Refuses(file, "writable") ||
            (mode_ == 'a' && Refuses(file, "readable"))) {
            throw py::value_error("DatFile writes to a seekable binary file object open for "
                                  "writing (and reading, for mode 'a'), as 'w+b' opens one");
        }
        object_ = py::reinterpret_borrow<py::object>(file);
        target_ = PathArg{"", py::getattr(file, "name", py::none())};
        if (mode_ == 'a') {
            TakeObject();
        }
    } else if (mode_ == 'a') {
        // A missing archive is made, as zipfile's mode "a" makes one.
        missing_ =
            !py::module_::import("os").attr("path").attr("lexists")(given.given).cast<bool>();
    }
    if (mode_ == 'a' && !missing_) {
        // Proved an archive now, as zipfile reads the directory at once,
        // and let go: the update takes its own lock when it is written.
        ProveArchive(target_);
    }
}

void Writer::TakeObject()
{
    target_.bytes = staging_.MakePath("archive");
    Descriptor copy(open(target_.bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (copy.Get() < 0) {
        RaiseStagingError(errno, target_.bytes);
    }
    object_.attr("seek")(0);
    std::int64_t total = 0;
    int number = 0;
    if (py::hasattr(object_, "getbuffer")) {
        // An io.BytesIO's own bytes object, which getvalue() hands over
        // uncopied.
        const View view(object_.attr("getvalue")());
        const Unlocked unlocked;
        number = WriteAll(copy.Get(), view.GetBytes(), view.GetSize());
        total = static_cast<std::int64_t>(view.GetSize());
    } else {
        for (;;) {
            const py::object chunk = object_.attr("read")(1 << 20);
            if (!PyBytes_Check(chunk.ptr())) {
                throw py::type_error("DatFile reads a binary file object, whose read() gives "
                                     "bytes, not " +
                                     std::string(Py_TYPE(chunk.ptr())->tp_name));
            }
            const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.ptr()));
            if (size == 0) {
                break;
            }
            number = WriteAll(
                copy.Get(), reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(chunk.ptr())),
                size);
            if (number != 0) {
                break;
            }
            total += static_cast<std::int64_t>(size);
        }
    }
    if (number == 0) {
        number = copy.Close();
    }
    if (number != 0) {
        RaiseStagingError(number, target_.bytes);
    }
    // An empty object holds no archive yet: one is built into it.
    missing_ = total == 0;
}

void Writer::PutObject()
{
    const Descriptor archive(open(target_.bytes.c_str(), O_RDONLY | O_CLOEXEC));
    if (archive.Get() < 0) {
        RaiseStagingError(errno, target_.bytes);
    }
    // The old content is written over from its start and cut after the
    // new archive only: the object is never shorter before the last byte.
    object_.attr("seek")(0);
    for (;;) {
        unsigned char* data = nullptr;
        int number = 0;
        py::bytes chunk = NewBytes(1 << 20, &data);
        const std::size_t got = ReadAll(archive.Get(), data, 1 << 20, &number);
        if (number != 0) {
            RaiseStagingError(number, target_.bytes);
        }
        if (got == 0) {
            break;
        }
        // Slices of a memoryview of the chunk keep it alive, should the
        // object hold on to what it was given.
        const auto view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(chunk.ptr()));
        if (!view) {
            throw py::error_already_set();
        }
        for (std::size_t done = 0; done < got;) {
            const py::object written = object_.attr("write")(
                view[py::slice(static_cast<py::ssize_t>(done), static_cast<py::ssize_t>(got), 1)]);
            const std::size_t taken = written.is_none() ? 0 : written.cast<std::size_t>();
            if (taken == 0) {
                PyErr_SetString(PyExc_BlockingIOError,
                                "the file object took none of the archive's bytes");
                throw py::error_already_set();
            }
            done += taken;
        }
    }
    object_.attr("truncate")();
    if (py::hasattr(object_, "flush")) {
        object_.attr("flush")();
    }
}

void Writer::RequireOpen() const
{
    if (closed_) {
        throw py::value_error("attempt to write to a DatFile that was already closed");
    }
}

void Writer::Add(py::handle name, py::object data)
{
    // In mode "a" a name given again replaces what was given before, as a
    // member of the archive is replaced, and goes last; mode "w" stores
    // each, as build() does. The one given before is blanked out, not
    // looked for, so that many members cost no more each.
    if (mode_ == 'a') {
        const auto [at, added] = given_.emplace(*ToName(name), py::len(pending_));
        if (!added) {
            pending_[at->second] = py::none();
            at->second = py::len(pending_);
        }
    }
    pending_.append(py::make_tuple(name, std::move(data)));
}

void Writer::Write(py::handle filename, py::handle arcname)
{
    RequireOpen();
    const py::module_ os = py::module_::import("os");
    const PathArg file = ToPath(filename);
    // The file's own name by its bytes, so that extracting it makes a file
    // of the same name.
    const py::object name = arcname.is_none()
                                ? os.attr("path").attr("basename")(py::bytes(file.bytes))
                                : py::reinterpret_borrow<py::object>(arcname);
    CheckMemberName(name);
    py::object data = staging_.Take(file, *ToName(name));
    // Another thread may have closed the writer while the file was copied.
    RequireOpen();
    Add(name, std::move(data));
}

void Writer::WriteStr(py::handle name, py::handle data)
{
    RequireOpen();
    CheckMemberName(name);
    py::object bytes = py::reinterpret_borrow<py::object>(data);
    if (PyUnicode_Check(data.ptr())) {
        // Text is its UTF-8 bytes, as zipfile's writestr() stores it.
        bytes = py::reinterpret_borrow<py::str>(data).attr("encode")("utf-8");
    } else if (PyObject_CheckBuffer(data.ptr()) == 0) {
        throw py::type_error("writestr() takes bytes-like data or str, not " +
                             std::string(Py_TYPE(data.ptr())->tp_name) + "; write() takes a file");
    }
    // A copy: the caller may change a bytearray before the archive is
    // written.
    const View view(bytes);
    py::object kept = staging_.Keep(view.GetBytes(), view.GetSize());
    // Another thread may have closed the writer while the bytes were copied.
    RequireOpen();
    Add(name, std::move(kept));
}

void Writer::Close()
{
    if (closed_) {
        return;
    }
    closed_ = true;
    py::list members;
    for (py::handle member : pending_) {
        if (!member.is_none()) {
            members.append(member);
        }
    }
    pending_ = py::list();
    given_.clear();
    // The staged bytes go however the writing ends.
    struct Cleared {
        Staging* staging;
        ~Cleared()
        {
            staging->Clear();
        }
    } cleared{&staging_};
    if (object_ && target_.bytes.empty()) {
        target_.bytes = staging_.MakePath("archive");
    }
    if (mode_ == 'w' || missing_) {
        (void)Build(target_, members, py::none());
    } else {
        (void)Update(target_, members, py::none());
    }
    if (object_) {
        PutObject();
    }
}

void Writer::Abandon()
{
    closed_ = true;
    pending_ = py::list();
    given_.clear();
    staging_.Clear();
}

} // namespace orvik::python

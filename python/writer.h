// The writer object: DatFile of mode "w" or "a", which takes each member's
// bytes when it is added and writes the archive, to a path or a file
// object, at close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "convert.h"

namespace orvik::python {

// The bytes a writer has taken and not written yet. Those of a member under
// kHeldInMemory are held in memory while all so held stay under
// kMemoryBudget; any other goes to a file of its own, made 0600 in a
// directory of the writer's own (0700, in tempfile.gettempdir()) made at the
// first such member, until kOnDiskFirst bytes are so staged; past them, one
// of kHeldInMemory and up goes to an unnamed file in memory (memfd) while
// those stay under a quarter of the memory the process may have (the
// machine's, or its cgroup's limit where that is less). Clear() lets go of
// them all and removes the directory.
class Staging {
  public:
    static constexpr std::size_t kHeldInMemory = 1 << 20;
    static constexpr std::size_t kMemoryBudget = 64 << 20;
    static constexpr std::size_t kOnDiskFirst = 64 << 20;

    Staging() = default;
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // The `size` bytes at `bytes` as data build() takes: bytes, or the
    // pathlib.Path of the file they were copied to. OSError when that file
    // cannot be made or written.
    py::object Keep(const unsigned char* bytes, std::size_t size);
    // The bytes of the regular file `file` now, for the member `name`, as
    // Keep gives them. OSError for a file that cannot be opened or read, or
    // is not a regular file, or that grew shorter while read; ValueError
    // for one longer than a member may be.
    py::object Take(const PathArg& file, const std::string& name);
    // A path for a file of the caller's own in the directory (a file
    // object's archive), made first when it is not there.
    std::string MakePath(const char* leaf);
    // Removes every file made and the directory; forgets what was kept.
    void Clear();

  private:
    // A quarter of the machine's memory or of the cgroup's limit, the
    // smaller, read once; 0 where files in memory cannot be made.
    std::size_t GetMemoryRoom();
    // Whether `size` more bytes are held in memory, rather than in a file.
    bool HoldsInMemory(std::size_t size) const;
    // A new file for `size` bytes, open for writing; the path the core
    // opens it by in `path`.
    int Create(std::size_t size, std::string* path);
    // A file in memory for `size` bytes, or -1 where the budget or the
    // system has none.
    int CreateInMemory(std::size_t size, std::string* path);

    std::string directory_;
    std::vector<std::string> files_;
    // The files in memory, each held open: closed, it is gone.
    std::vector<int> memoryFiles_;
    std::size_t inMemory_ = 0;
    std::size_t inMemoryFiles_ = 0;
    std::size_t onDisk_ = 0;
    static constexpr std::size_t kUnknown = SIZE_MAX;
    std::size_t memoryRoom_ = kUnknown;
};

class Writer {
  public:
    // A writer of the archive `file`, a path (`given`) or a seekable binary
    // file object, in mode 'w' or 'a'. Mode 'a' proves the archive there
    // (BadDatFile, OSError); an archive not there, or an empty file object,
    // is built anew.
    Writer(py::handle file, const PathArg& given, char mode);

    // write(filename, arcname) and writestr(name, data): the member's bytes
    // taken now. ValueError once closed.
    void Write(py::handle filename, py::handle arcname);
    void WriteStr(py::handle name, py::handle data);

    // Writes the archive, once; the staging goes whatever happens.
    void Close();
    // Forgets every member and writes nothing, as after an exception.
    void Abandon();
    bool IsClosed() const
    {
        return closed_;
    }

  private:
    void RequireOpen() const;
    void Add(py::handle name, py::object data);
    // Copies the file object's bytes from its start into the staging.
    void TakeObject();
    // Writes the staged archive over the file object's content.
    void PutObject();

    char mode_;
    bool closed_ = false;
    // Mode 'a' found no archive, which it builds.
    bool missing_ = false;
    // The target: the path given, or the file object and the staged copy
    // of its archive, named in errors by the object's name.
    PathArg target_;
    py::object object_;
    // The members, (name, data) pairs as build() takes them, and None for
    // one that a later one of its name replaced (mode 'a').
    py::list pending_;
    // Mode 'a': where in pending_ each name was last given.
    std::unordered_map<std::string, std::size_t> given_;
    Staging staging_;
};

} // namespace orvik::python

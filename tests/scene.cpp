#include "scene.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

std::string ExtractingText(const std::string& name)
{
    std::string field = name;
    field.insert(0, name.size() < 13 ? 13 - name.size() : 0, ' ');
    return "Extracting " + field + " ... ";
}

std::string ExtractedLine(const std::string& name)
{
    return ExtractingText(name) + "DONE\n";
}

std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& skip)
{
    std::map<std::string, std::string> entries;
    for (const std::string& name : ListDir(dir)) {
        if (name == skip) {
            continue;
        }
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            throw std::runtime_error("cannot stat " + path);
        }
        if (S_ISREG(st.st_mode)) {
            entries[name] = ReadFile(path);
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = readlink(path.c_str(), target, sizeof target);
            entries[name] =
                "-> " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            entries[name] = "<dir>";
        } else if (S_ISFIFO(st.st_mode)) {
            entries[name] = "<fifo>";
        } else {
            entries[name] = "<other>";
        }
    }
    return entries;
}

bool IsShortPrefix(const std::string& part, const std::string& whole)
{
    return part.size() < whole.size() && whole.compare(0, part.size(), part) == 0;
}

std::string RealPath(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        throw std::runtime_error("cannot resolve " + path);
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}

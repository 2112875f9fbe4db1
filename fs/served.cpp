// The served states of a mount, the inodes of their members, and the marks
// of cached members.
#include "served.h"

#include <cstring>
#include <utility>

#include "platform.h"

// Turns an archive's table into the state requests are served from, with inode numbers that stay
// with names from one state to the next. MakeServed takes each entry's inode from the shared
// MemberInodes, then builds the reverse array that PositionOf reads. It changes those maps without
// a lock, so calls sharing them must be serialised.
static const unsigned kBitsPerWord = 64;

ServedArchive::~ServedArchive()
{
    if (file != nullptr) {
        CloseReadOnly(file);
    }
}

void SizeCachedMembers(CachedMembers* cached, std::size_t count)
{
    // Rounds up to whole words: 64 members take one word, 65 take two, none take none.
    cached->words =
        std::vector<std::atomic<std::uint64_t>>((count + kBitsPerWord - 1) / kBitsPerWord);
}

void NoteCached(CachedMembers* cached, std::size_t index)
{
    std::atomic<std::uint64_t>& word = cached->words[index / kBitsPerWord];
    const std::uint64_t bit = std::uint64_t{1} << (index % kBitsPerWord);
    // Most reads find the bit set already: a load is cheaper than a locked
    // write of the line every serving thread touches.
    if ((word.load() & bit) == 0) {
        // An atomic OR keeps the bits other threads set in this word meanwhile; index 70 sets bit
        // 6 of word 1.
        word.fetch_or(bit);
    }
}

bool IsMarked(const CachedMembers& cached, std::size_t index)
{
    const std::uint64_t bit = std::uint64_t{1} << (index % kBitsPerWord);
    return (cached.words[index / kBitsPerWord].load() & bit) != 0;
}

bool SameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int PositionOf(const ServedArchive& served, fuse_ino_t ino)
{
    // The lower bound is tested first because the unsigned subtraction would wrap. An inode handed
    // out after this state was made lies past the end of its positions.
    if (ino < kFirstMemberInode || ino - kFirstMemberInode >= served.positions.size()) {
        return -1;
    }
    return served.positions[ino - kFirstMemberInode];
}

fuse_ino_t InodeOfName(MemberInodes* inodes, const std::string& name)
{
    // For a name already present emplace changes nothing and yields the old entry, so no number is
    // used up.
    const auto found = inodes->byName.emplace(name, inodes->next);
    if (found.second) {
        inodes->names.emplace(inodes->next, name);
        ++inodes->next;
    }
    return found.first->second;
}

std::shared_ptr<ServedArchive> MakeServed(std::FILE* file, MemberTable&& table,
                                          const struct stat& st, const ServedArchive* previous,
                                          const std::vector<bool>& same, MemberInodes* inodes)
{
    auto served = std::make_shared<ServedArchive>();
    served->table = std::move(table);
    served->file = file;
    served->fd = fileno(file);
    served->device = st.st_dev;
    served->inode = st.st_ino;
    served->size = st.st_size;
    served->mtime = st.st_mtim;
    served->ctime = st.st_ctim;
    const std::size_t count = served->table.entries.size();
    served->inodes.resize(count);
    served->times.assign(count, st.st_mtim);
    for (std::size_t i = 0; i < count; ++i) {
        served->inodes[i] = InodeOfName(inodes, served->table.entries[i].name);
        if (previous != nullptr && i < same.size() && same[i]) {
            const int before = PositionOf(*previous, served->inodes[i]);
            if (before >= 0) {
                served->times[i] = previous->times[static_cast<std::size_t>(before)];
            }
        }
    }
    // Sized only after the loop above, which may raise next: every inode it gave is now below next
    // and has a slot.
    served->positions.assign(inodes->next - kFirstMemberInode, -1);
    for (std::size_t i = 0; i < count; ++i) {
        served->positions[served->inodes[i] - kFirstMemberInode] = static_cast<std::int32_t>(i);
    }
    SizeCachedMembers(&served->cached, count);
    return served;
}

/* The library's C interface, for C programs and for every language that
   binds C (Python's ctypes, Rust, Go, C#): the calls of reader.h, check.h
   and writer.h over opaque handles, in C99.

   Every call that can fail returns an int code, ORVIK_OK (0) when it did
   what it says, and otherwise fills the orvik_error the caller passes
   (which may be NULL) with the same code, the path or member name the
   failure concerns and the system's error number. None ends the process,
   prints, throws or lets a C++ exception reach the caller: memory that runs
   out is ORVIK_NOMEM.

   Ownership: what orvik_open, orvik_check and orvik_error_new hand out the
   caller frees with orvik_close, orvik_check_free and orvik_error_free; a
   string a call returns belongs to the handle it was read from and lasts
   until that handle is freed (for an error, until it is filled again).
   Strings and buffers the caller passes are only read during the call.

   Threads: an orvik_archive reads with positioned reads only, so every call
   that takes it const may be made from several threads at once, each with
   an orvik_error of its own; closing it waits for no one. An orvik_error
   and an orvik_check are used by one thread at a time. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvik/export.h"
#include "orvik/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Codes and errors ---- */

/* What a call returns, and the kind of an error. ORVIK_OPEN to
   ORVIK_STOPPED are the C++ ErrorKind's, in its order. */
enum {
    ORVIK_OK = 0,
    ORVIK_OPEN = 1,    /* a file or a member is not there, or not what it must be */
    ORVIK_READ = 2,    /* bytes that must be there could not be read */
    ORVIK_WRITE = 3,   /* bytes could not be written, or a file may not be changed */
    ORVIK_PACK = 4,    /* a file cannot become a member */
    ORVIK_REPLACE = 5, /* a member cannot be replaced in place */
    ORVIK_STOPPED = 6, /* the progress callback asked the call to stop */
    ORVIK_NOMEM = 7,   /* memory ran out; errno ENOMEM */
    ORVIK_MISUSE = 8   /* an argument the contract rules out: a NULL handle or
                          an index past the count (EINVAL), a buffer too small
                          (ERANGE); the subject is the call's name */
};

typedef struct orvik_error orvik_error;

/* A new, empty error (kind ORVIK_OK) for the caller to pass to the calls
   and free; NULL when memory runs out. */
ORVIK_API orvik_error* orvik_error_new(void);

/* Frees `error`; NULL is allowed. */
ORVIK_API void orvik_error_free(orvik_error* error);

/* The code of the last failure `error` was filled with, ORVIK_OK when none;
   ORVIK_MISUSE for a NULL `error`. */
ORVIK_API int orvik_error_kind(const orvik_error* error);

/* The path or member name that failure concerns, as it was given; "" when
   none. */
ORVIK_API const char* orvik_error_subject(const orvik_error* error);

/* The system's error number of that failure; 0 where the bytes themselves
   are at fault. */
ORVIK_API int orvik_error_errno(const orvik_error* error);

/* The failure in the programs' words, "can't open GAME.DAT", with the
   system's text after it where there is an error number: "can't open
   GAME.DAT (No such file or directory)". "" when none. */
ORVIK_API const char* orvik_error_message(const orvik_error* error);

/* ---- Names ---- */

/* Copies `name` into `out` of `capacity` bytes as the programs print a
   name: every control byte (0x01 to 0x1F, and 0x7F) as '?', cut to fit,
   with its NUL; nothing for a `capacity` of 0. */
ORVIK_API void orvik_printable_name(const char* name, char* out, size_t capacity);

/* ---- Version ---- */

/* The ORVIK_VERSION_STRING the library was built with, such as "3.0.0". */
ORVIK_API const char* orvik_version(void);

/* ---- Progress ---- */

/* A progress event's step and action: those of the C++ Step and Action,
   in their order. */
enum { ORVIK_STEP_BEGIN, ORVIK_STEP_BYTES, ORVIK_STEP_END, ORVIK_STEP_WAIT, ORVIK_STEP_PLAN };
enum {
    ORVIK_ACTION_EXTRACT,
    ORVIK_ACTION_CHECK,
    ORVIK_ACTION_ADD,
    ORVIK_ACTION_UPDATE,
    ORVIK_ACTION_DELETE,
    ORVIK_ACTION_KEEP
};

/* What a long call tells its progress callback, as progress.h tells it: a
   member's bytes begin, more are done, all are; or the call waits for the
   archive's lock (`member` the archive's path, the counts 0); or, first, a
   write of a new archive tells the bytes it will write (ORVIK_STEP_PLAN:
   `total` those of all its members, `done` those kept from the old
   archive, `member` the archive's path). A host ignores a step it does not
   know. */
typedef struct orvik_event {
    int step;
    int action;
    const char* member;
    int64_t done;
    int64_t total;
} orvik_event;

/* The host's callback and its context: `report` returns nonzero to go on
   and 0 to stop the call, which then returns ORVIK_STOPPED and leaves no
   file behind that it was writing. It always returns: no exception and no
   longjmp may leave it through the library. */
typedef struct orvik_progress {
    int (*report)(void* context, const orvik_event* event);
    void* context;
} orvik_progress;

/* ---- Reading ---- */

typedef struct orvik_archive orvik_archive;

/* A directory entry, all its fields as stored; `name` is the 13-byte field
   with a NUL after it, so that a 13-character name is still a C string. */
typedef struct orvik_entry {
    int16_t tag;
    int32_t size_copy;
    int32_t size;
    char name[14];
    int32_t offset;
} orvik_entry;

/* Opens the archive `path` and reads its directory, as the C++
   Archive::Open does: a regular file, never a FIFO waited on (else
   ORVIK_OPEN), its whole directory there (else ORVIK_READ), held with a
   shared lock until closed. `progress` (NULL for none) is told of a wait for
   a writer's lock and may stop it. Sets `*archive` to the new handle, or to
   NULL on failure. */
ORVIK_API int orvik_open(const char* path, const orvik_progress* progress, orvik_archive** archive,
                         orvik_error* error);

/* The bytes of an archive held in no file of its own, read at positions.
   `read` reads up to `count` bytes at `offset` into `buffer`, sets `*got` to
   how many, fewer only where the bytes end, and returns 0, or the system's
   error number of a failure (the call that read then fails with ORVIK_READ
   and that errno). `measure`, asked only when orvik_open_reader is given no
   length, sets `*length` and returns 0, or an error number. Both may be
   called from several threads at once, as the archive's calls are made. */
typedef struct orvik_reader {
    int (*read)(void* context, int64_t offset, void* buffer, size_t count, size_t* got);
    int (*measure)(void* context, int64_t* length);
    void* context;
} orvik_reader;

/* Opens the `length` bytes at `bytes` as an archive named `name` (the
   subject of its failures), holding no lock: the caller keeps them
   unchanged until orvik_close. Its whole directory there, else ORVIK_READ
   with `name`. Sets `*archive` to the new handle, or to NULL on failure. */
ORVIK_API int orvik_open_memory(const void* bytes, size_t length, const char* name,
                                orvik_archive** archive, orvik_error* error);

/* orvik_open_memory over the bytes `reader` reads, `length` of them (-1:
   asked of its `measure`). `*reader` is copied; its context is used until
   orvik_close. */
ORVIK_API int orvik_open_reader(const orvik_reader* reader, int64_t length, const char* name,
                                orvik_archive** archive, orvik_error* error);

/* Closes `archive` and lets its lock go; NULL is allowed. */
ORVIK_API void orvik_close(orvik_archive* archive);

/* The number of entries: the count as recorded, or 0 for a negative one
   (0x8000 and up mean no entries). 0 for a NULL `archive`. */
ORVIK_API size_t orvik_entry_count(const orvik_archive* archive);

/* The length of the archive in bytes when it was opened; 0 for NULL. */
ORVIK_API int64_t orvik_length(const orvik_archive* archive);

/* Copies entry `index` (from 0, in directory order) into `*entry`. */
ORVIK_API int orvik_get_entry(const orvik_archive* archive, size_t index, orvik_entry* entry,
                              orvik_error* error);

/* Sets `*index` to the first entry named exactly `name`, as the C++ Find
   takes it; ORVIK_OPEN with `name` when there is none. */
ORVIK_API int orvik_find(const orvik_archive* archive, const char* name, size_t* index,
                         orvik_error* error);

/* Reads `count` bytes of member `index` from byte `from` of it into
   `buffer`. A range outside the member, bytes not in the archive, or a read
   that ends early is ORVIK_READ with the member's name: never fewer bytes. */
ORVIK_API int orvik_read_range(const orvik_archive* archive, size_t index, int64_t from,
                               void* buffer, size_t count, orvik_error* error);

/* Reads the whole member `index` into `buffer` of `capacity` bytes and sets
   `*length` to the member's size; a `capacity` below it is ORVIK_MISUSE
   with ERANGE and nothing read, `*length` set all the same, so that the
   caller can call again with room enough. Otherwise as orvik_read_range. */
ORVIK_API int orvik_read_member(const orvik_archive* archive, size_t index, void* buffer,
                                size_t capacity, size_t* length, orvik_error* error);

/* Extracts member `index` to the file of its name in `directory` (the
   current directory when NULL), as the C++ ExtractTo does: never through a
   link nor onto the archive; a name that is not plain, or a directory that
   is not there (with its errno), is ORVIK_OPEN; a stop removes the file. */
ORVIK_API int orvik_extract(const orvik_archive* archive, size_t index, const char* directory,
                            const orvik_progress* progress, orvik_error* error);

/* ---- Checking ---- */

/* An entry's first problem, as the C++ Problem has them, in its order. */
enum {
    ORVIK_PROBLEM_NONE,
    ORVIK_PROBLEM_BAD_NAME,      /* its name cannot be a file name */
    ORVIK_PROBLEM_NEGATIVE,      /* a negative size or offset */
    ORVIK_PROBLEM_PAST_END,      /* its bytes run past the end of the archive */
    ORVIK_PROBLEM_IN_DIRECTORY,  /* its bytes lie in the count or the directory */
    ORVIK_PROBLEM_REPEATED_NAME, /* an earlier entry (`other`) has its name */
    ORVIK_PROBLEM_SHARED_BYTES,  /* an earlier entry (`other`) holds some of its bytes */
    ORVIK_PROBLEM_UNREADABLE     /* its bytes cannot be read */
};

typedef struct orvik_check orvik_check;

/* What the check found of one entry: its problem and the earlier entry it
   names (or -1), and the notes (nonzero when so): a tag other than 5, a
   size copy unlike the size, bytes other than NUL after the name, and the
   first earlier entry whose bytes lie after this one's (`ahead`, or -1). */
typedef struct orvik_entry_check {
    int problem;
    int other;
    int odd_tag;
    int odd_size_copy;
    int name_tail;
    int ahead;
} orvik_entry_check;

/* Bytes that no entry holds, from `begin` up to `end`, after the bytes of
   entry `after` (-1: after the count and the directory). */
typedef struct orvik_gap {
    int after;
    int64_t begin;
    int64_t end;
} orvik_gap;

/* Checks every entry of `archive` as `orvikpak /t` does, reading every
   sound member once with `progress` told, and sets `*check` to the report
   (NULL on failure). A member that cannot be read is its problem; the only
   failures are a stop (ORVIK_STOPPED) and ORVIK_NOMEM. */
ORVIK_API int orvik_check_archive(const orvik_archive* archive, const orvik_progress* progress,
                                  orvik_check** check, orvik_error* error);

/* Frees `check`; NULL is allowed. */
ORVIK_API void orvik_check_free(orvik_check* check);

/* The report's totals: problems and notes found, nonzero when the count is
   negative (a problem of its own), and the bytes no entry holds. */
ORVIK_API int orvik_check_problems(const orvik_check* check);
ORVIK_API int orvik_check_notes(const orvik_check* check);
ORVIK_API int orvik_check_negative_count(const orvik_check* check);
ORVIK_API int64_t orvik_check_loose_bytes(const orvik_check* check);

/* Copies what was found of entry `index` into `*entry`. */
ORVIK_API int orvik_check_entry(const orvik_check* check, size_t index, orvik_entry_check* entry,
                                orvik_error* error);

/* Copies line `line` of what `orvikpak /t` prints of entry `index` into
   `buffer` of `capacity` bytes, with its NUL, and sets `*length` to its
   length without it: line 0 its problem's words ("OK" for none), then one
   line for each of its notes, every name in them as orvik_printable_name
   shows it; "" past its last line. A `capacity` below `*length` + 1 is
   ORVIK_MISUSE with ERANGE, nothing copied, `*length` set all the same. */
ORVIK_API int orvik_check_words(const orvik_check* check, size_t index, size_t line, char* buffer,
                                size_t capacity, size_t* length, orvik_error* error);

/* Copies what `orvikpak /t` notes of gap `index` into `buffer`, as
   orvik_check_words copies a line: its bytes in no entry, after `after` (the
   host's words for what holds the bytes before it, such as "the directory"
   or "entry 3"). */
ORVIK_API int orvik_check_gap_words(const orvik_check* check, size_t index, const char* after,
                                    char* buffer, size_t capacity, size_t* length,
                                    orvik_error* error);

/* The number of gaps, and gap `index` (in the order of the entries they
   follow, those after the directory first) copied into `*gap`. */
ORVIK_API size_t orvik_check_gap_count(const orvik_check* check);
ORVIK_API int orvik_check_gap(const orvik_check* check, size_t index, orvik_gap* gap,
                              orvik_error* error);

/* ---- Writing ---- */

/* One member to write: its name, and its bytes, from the regular file at
   `path` or, when `path` is NULL, the `size` bytes at `bytes`, which the
   caller keeps unchanged for the call. */
typedef struct orvik_member {
    const char* name;
    const char* path;
    const void* bytes;
    size_t size;
} orvik_member;

/* The writing calls of writer.h, with its rules and its atomic rename: on
   any failure, and on a stop, the archive is exactly as it was and nothing
   is left beside it. A `progress` (NULL for none) sees each member. A write
   of an archive this process holds open (orvik_open) is refused at once,
   ORVIK_WRITE with EDEADLK: close it first.

   Builds `archive_path` from the `count` `members`, as BuildArchive. */
ORVIK_API int orvik_build(const char* archive_path, const orvik_member* members, size_t count,
                          const orvik_progress* progress, orvik_error* error);

/* Replaces the first entry of each member's name, or adds it, as
   UpdateArchive. */
ORVIK_API int orvik_update(const char* archive_path, const orvik_member* members, size_t count,
                           const orvik_progress* progress, orvik_error* error);

/* Drops the first entry of each of the `count` `names`, as DeleteMembers. */
ORVIK_API int orvik_delete(const char* archive_path, const char* const* names, size_t count,
                           const orvik_progress* progress, orvik_error* error);

/* Replaces or adds the `count` `members`, then drops the first entry of
   each of the `name_count` `names`, in one rewrite, as ChangeArchive. */
ORVIK_API int orvik_change(const char* archive_path, const orvik_member* members, size_t count,
                           const char* const* names, size_t name_count,
                           const orvik_progress* progress, orvik_error* error);

/* Overwrites in place the bytes of the first member named `member->name`
   with bytes of its length, as ReplaceMember. */
ORVIK_API int orvik_replace(const char* archive_path, const orvik_member* member,
                            const orvik_progress* progress, orvik_error* error);

/* For a host's handler of a signal that ends the process, as
   RemovePendingFilesOnSignal: removes the temporary file of every write
   under way where the platform names one. */
ORVIK_API void orvik_remove_pending_files_on_signal(void);

#ifdef __cplusplus
}
#endif

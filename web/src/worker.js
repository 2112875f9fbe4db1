// The page's worker: it holds the core (orvik.wasm) and the archive open in
// it. The archive is a File mounted with WORKERFS, which reads slices of it
// only when the core reads them, so that opening reads the count and the
// directory and nothing more. Archives built here are written to MEMFS.
//
// Each message is {id, op, ...}; each answer is {id, ok, ...} or {id, ok:
// false, error}, where error is the core's message in the programs' words.
'use strict';
// OrvikModule, the emscripten module, comes before this code in the bundle.

const ready = OrvikModule({ print() {}, printErr() {} });
let M = null;
let archive = 0; // the orvik_archive* open, or 0
let check = 0; // its orvik_check*, once the check is done

// Layouts of orvik.h's structs on wasm32.
const ENTRY_SIZE = 32; // tag@0 size_copy@4 size@8 name[14]@12 offset@28
const ENTRY_CHECK_SIZE = 24; // six ints
const GAP_SIZE = 24; // after@0 begin@8 end@16
const MEMBER_SIZE = 16; // name, path, bytes, size
const NAME_SIZE = 14; // the name field and its NUL
const WORDS_SIZE = 256; // a line of /t's words, longer than any

// The bytes of names and of the check's words as the page shows them, one
// character each.
const latin1 = new TextDecoder('latin1');

// The C string of `capacity` bytes at most at `at`, as latin1 text.
function textAt(at, capacity) {
  const bytes = M.HEAPU8.subarray(at, at + capacity);
  const end = bytes.indexOf(0);
  return latin1.decode(bytes.slice(0, end < 0 ? capacity : end));
}

// An int64_t at `at`, as a Number: every length the core gives fits one.
function int64At(at) {
  return M.HEAPU32[at >>> 2] + M.HEAP32[(at + 4) >>> 2] * 2 ** 32;
}

// What a read or a build says when the page's memory (4 GiB at most) is
// used up.
const OUT_OF_MEMORY = 'Not enough memory in this page for the bytes asked for';

// A code and its message, as the programs word it: "Can't open X".
function failure(error) {
  const text = M.UTF8ToString(M._orvik_error_message(error));
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// Runs `body(error)` with a fresh orvik_error, which is freed after it.
function withError(body) {
  const error = M._orvik_error_new();
  if (!error) throw new Error('out of memory');
  try {
    return body(error);
  } finally {
    M._orvik_error_free(error);
  }
}

function cString(text) {
  const size = M.lengthBytesUTF8(text) + 1;
  const at = M._malloc(size);
  M.stringToUTF8(text, at, size);
  return at;
}

// A string of bytes as C wants it, from raw bytes (a name read from an
// archive keeps its bytes).
function cBytes(bytes) {
  const at = M._malloc(bytes.length + 1);
  M.HEAPU8.set(bytes, at);
  M.HEAPU8[at + bytes.length] = 0;
  return at;
}

// WORKERFS reads each read(2) as a slice of the File, some tens of
// microseconds each however small: the directory, read entry by entry,
// would take seconds for 32767 entries. Reads smaller than a block are
// served from the block of the File that holds them, the last one read.
const BLOCK = 64 * 1024;
function cacheSmallReads() {
  const ops = M.FS.filesystems.WORKERFS.stream_ops;
  const direct = ops.read;
  let cached = null;
  ops.read = function (stream, buffer, offset, length, position) {
    const file = stream.node.contents;
    const start = position - (position % BLOCK);
    if (length >= BLOCK || position >= file.size || position + length > start + BLOCK) {
      return direct.call(this, stream, buffer, offset, length, position);
    }
    if (!cached || cached.file !== file || cached.start !== start) {
      const bytes = new FileReaderSync().readAsArrayBuffer(file.slice(start, start + BLOCK));
      cached = { file, start, bytes: new Uint8Array(bytes) };
    }
    const got = cached.bytes.subarray(position - start, position - start + length);
    buffer.set(got, offset);
    return got.length;
  };
}

function closeArchive() {
  if (check) M._orvik_check_free(check);
  if (archive) M._orvik_close(archive);
  check = 0;
  archive = 0;
  try {
    M.FS.chdir('/');
    M.FS.unmount('/in');
  } catch (e) {
    // Nothing was mounted.
  }
}

function readEntries() {
  const count = M._orvik_entry_count(archive);
  const entry = M._malloc(ENTRY_SIZE);
  const label = M._malloc(NAME_SIZE);
  const entries = [];
  try {
    withError((error) => {
      for (let i = 0; i < count; ++i) {
        if (M._orvik_get_entry(archive, i, entry, error) !== 0) throw new Error(failure(error));
        const nameField = M.HEAPU8.slice(entry + 12, entry + 25);
        const end = nameField.indexOf(0);
        // The name as the programs print it.
        M._orvik_printable_name(entry + 12, label, NAME_SIZE);
        entries.push({
          index: i,
          tag: M.getValue(entry, 'i16'),
          sizeCopy: M.getValue(entry + 4, 'i32'),
          size: M.getValue(entry + 8, 'i32'),
          name: nameField.slice(0, end < 0 ? 13 : end),
          label: textAt(label, NAME_SIZE),
          offset: M.getValue(entry + 28, 'i32'),
        });
      }
    });
  } finally {
    M._free(label);
    M._free(entry);
  }
  return entries;
}

function open(message) {
  closeArchive();
  const file = message.file;
  M.FS.mkdirTree('/in');
  M.FS.mount(M.FS.filesystems.WORKERFS, { files: [file] }, '/in');
  return withError((error) => {
    const out = M._malloc(4);
    // Opened by its name from inside the mount, so that the core's messages
    // name the file as the user knows it.
    M.FS.chdir('/in');
    const path = cString(file.name);
    try {
      const code = M._orvik_open(path, 0, out, error);
      if (code !== 0) return { ok: false, error: failure(error) };
      archive = M.getValue(out, '*');
    } finally {
      M._free(path);
      M._free(out);
    }
    return {
      ok: true,
      length: Number(M._orvik_length(archive)),
      entries: readEntries(),
    };
  });
}

// The progress callback of a check: it posts the bytes read so far, in all
// the members before and in this one, a few times a second at most.
const STEP_END = 2;
let told = { done: 0, before: 0, at: 0 };
function tellCheck(context, event) {
  const done = int64At(event + 16);
  const total = int64At(event + 24);
  if (M.getValue(event, 'i32') === STEP_END) {
    told.before += total;
    return 1;
  }
  const now = Date.now();
  if (now - told.at >= 200) {
    told.at = now;
    postMessage({ id: 0, progress: told.before + done });
  }
  return 1;
}
let tellCheckAt = 0;

// The check of every entry, as orvikpak /t makes it: it reads every sound
// member once, so it is asked for after the directory is shown.
function runCheck() {
  if (!archive) return { ok: false, error: 'no archive is open' };
  return withError((error) => {
    const out = M._malloc(4);
    const progress = M._malloc(8);
    tellCheckAt = tellCheckAt || M.addFunction(tellCheck, 'iii');
    M.setValue(progress, tellCheckAt, '*');
    M.setValue(progress + 4, 0, '*');
    told = { done: 0, before: 0, at: Date.now() };
    try {
      if (M._orvik_check_archive(archive, progress, out, error) !== 0) return { ok: false, error: failure(error) };
      check = M.getValue(out, '*');
    } finally {
      M._free(progress);
      M._free(out);
    }
    const count = M._orvik_entry_count(archive);
    const one = M._malloc(Math.max(ENTRY_CHECK_SIZE, GAP_SIZE));
    const text = M._malloc(WORDS_SIZE);
    const length = M._malloc(4);
    const entries = [];
    const gaps = [];
    try {
      for (let i = 0; i < count; ++i) {
        if (M._orvik_check_entry(check, i, one, error) !== 0) return { ok: false, error: failure(error) };
        const at = (k) => M.getValue(one + 4 * k, 'i32');
        // What /t prints of it: its problem's words, then its notes'.
        const words = [];
        for (let line = 0; ; ++line) {
          if (M._orvik_check_words(check, i, line, text, WORDS_SIZE, length, error) !== 0) {
            return { ok: false, error: failure(error) };
          }
          if (M.getValue(length, 'i32') === 0) break;
          words.push(textAt(text, WORDS_SIZE));
        }
        entries.push({ problem: at(0), words });
      }
      const gapCount = M._orvik_check_gap_count(check);
      for (let i = 0; i < gapCount; ++i) {
        if (M._orvik_check_gap(check, i, one, error) !== 0) return { ok: false, error: failure(error) };
        gaps.push({ after: M.getValue(one, 'i32'), begin: int64At(one + 8), end: int64At(one + 16) });
      }
    } finally {
      M._free(length);
      M._free(text);
      M._free(one);
    }
    return {
      ok: true,
      problems: M._orvik_check_problems(check),
      notes: M._orvik_check_notes(check),
      negativeCount: M._orvik_check_negative_count(check) !== 0,
      looseBytes: Number(M._orvik_check_loose_bytes(check)),
      entries,
      gaps,
    };
  });
}

// `count` bytes of member `index` from byte `from`, never fewer.
function readRange(index, from, count) {
  if (!archive) return { ok: false, error: 'no archive is open' };
  return withError((error) => {
    const buffer = M._malloc(Math.max(count, 1));
    if (!buffer) return { ok: false, error: OUT_OF_MEMORY };
    try {
      if (M._orvik_read_range(archive, index, BigInt(from), buffer, count, error) !== 0) {
        return { ok: false, error: failure(error) };
      }
      return { ok: true, bytes: M.HEAPU8.slice(buffer, buffer + count) };
    } finally {
      M._free(buffer);
    }
  });
}

// Builds a new archive from `members` ({name: bytes, index} of the open
// archive, or {name, bytes}) with the core's writer, into MEMFS, and hands
// back its bytes. The writer checks the name and count rules first.
function build(members) {
  const allocations = [];
  const keep = (at) => {
    allocations.push(at);
    return at;
  };
  try {
    const table = keep(M._malloc(MEMBER_SIZE * Math.max(members.length, 1)));
    members.forEach((member, i) => {
      let bytesAt = 0;
      let size = 0;
      if (member.bytes) {
        size = member.bytes.length;
        bytesAt = keep(M._malloc(Math.max(size, 1)));
        M.HEAPU8.set(member.bytes, bytesAt);
      } else {
        // Read straight into the memory the writer reads it from.
        size = member.size;
        bytesAt = keep(M._malloc(Math.max(size, 1)));
        if (!bytesAt) throw new Error(OUT_OF_MEMORY);
        const read = withError((error) =>
          M._orvik_read_range(archive, member.index, BigInt(0), bytesAt, size, error) === 0 ? null : failure(error));
        if (read) throw new Error(read);
      }
      const at = table + MEMBER_SIZE * i;
      M.setValue(at, keep(cBytes(member.name)), '*');
      M.setValue(at + 4, 0, '*');
      M.setValue(at + 8, bytesAt, '*');
      M.setValue(at + 12, size, 'i32');
    });
    M.FS.mkdirTree('/out');
    const target = '/out/NEW.DAT';
    const path = keep(cString(target));
    return withError((error) => {
      if (M._orvik_build(path, table, members.length, 0, error) !== 0) {
        return { ok: false, error: failure(error) };
      }
      const bytes = M.FS.readFile(target);
      M.FS.unlink(target);
      return { ok: true, bytes };
    });
  } catch (e) {
    return { ok: false, error: e.message };
  } finally {
    allocations.forEach((at) => M._free(at));
  }
}

const operations = {
  open,
  check: runCheck,
  read: (m) => readRange(m.index, m.from, m.count),
  build: (m) => build(m.members),
  version: () => ({ ok: true, version: M.UTF8ToString(M._orvik_version()) }),
};

onmessage = async (event) => {
  const message = event.data;
  if (!M) {
    M = await ready;
    cacheSmallReads();
  }
  let answer;
  try {
    const operation = operations[message.op];
    answer = operation ? operation(message) : { ok: false, error: 'no such operation ' + message.op };
  } catch (e) {
    answer = { ok: false, error: String(e && e.message ? e.message : e) };
  }
  answer.id = message.id;
  const transfer = answer.bytes ? [answer.bytes.buffer] : [];
  postMessage(answer, transfer);
};

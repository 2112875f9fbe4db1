// The page: it asks its workers (worker.js, which holds the core) to open,
// check, read and build archives, and shows what it answers. The members
// the user sees are a list kept here: each is a member of the open archive
// (by its index) or bytes the user gave, under a name; the new archive is
// built from that list by the core's writer.
'use strict';

const $ = (id) => document.getElementById(id);

// orvik.h's ORVIK_PROBLEM_BAD_NAME.
const BAD_NAME = 1;
const PREVIEW_BYTES = 64 * 1024;
const HEX_PAGE = 4096;
const IMAGE_LIMIT = 64 * 1024 * 1024;
// Rows drawn at first: a table of tens of thousands takes the browser
// seconds to lay out, and a filter finds a member quicker than a scroll.
const ROW_LIMIT = 1000;

// ---- The workers ----

// Two workers, each with the core and the archive open in it: one reads and
// builds for the user, one checks every member, which reads the whole
// archive, so that a long check never holds a preview back.
const workerSource = URL.createObjectURL(new Blob([ORVIK_WORKER_SOURCE], { type: 'text/javascript' }));
function startWorker() {
  const worker = new Worker(workerSource);
  const waiting = new Map();
  let nextId = 1;
  worker.onmessage = (event) => {
    const answer = event.data;
    if (answer.progress !== undefined) {
      showCheckProgress(answer.progress);
      return;
    }
    const resolve = waiting.get(answer.id);
    waiting.delete(answer.id);
    if (resolve) resolve(answer);
  };
  worker.onerror = (event) => {
    showAlert('The page\'s worker failed: ' + (event.message || 'unknown error'));
  };
  return {
    ask(op, fields = {}) {
      return new Promise((resolve) => {
        const id = nextId++;
        waiting.set(id, resolve);
        worker.postMessage({ id, op, ...fields });
      });
    },
    busy: () => waiting.size > 0,
    stop: () => worker.terminate(),
  };
}
const reader = startWorker();
let checker = startWorker();
const ask = (op, fields) => reader.ask(op, fields);

// ---- State ----

const state = {
  file: null, // the File open
  length: 0,
  entries: [], // the archive's directory, as read
  check: null, // the check's answer, once there
  checking: null, // its promise
  members: [], // {key, name: Uint8Array, index (of the archive) or -1, bytes, origin}
  nextKey: 1,
  sort: { key: 'index', descending: false },
  rowLimit: ROW_LIMIT,
  current: null, // the key of the member shown
  view: 'text',
  hexFrom: 0,
};

// ---- Names ----

const latin1 = new TextDecoder('latin1');
// Bytes of a name the user typed; characters past Latin-1 as UTF-8, which
// the core's rules then judge.
function nameBytes(text) {
  const out = [];
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (code < 0x100) out.push(code);
    else out.push(...new TextEncoder().encode(ch));
  }
  return Uint8Array.from(out);
}
// A name a browser may save a member under: the member's name where the
// core's check finds it a file name, else one made of its bytes with every
// byte a file name may not hold as '_'.
function downloadName(member) {
  const text = member.label;
  if (!isBadName(member)) return { name: text, safe: true };
  let safe = text.replace(/[?\\/:*"<>|]/g, '_').replace(/^\.+$/, '');
  if (safe === '' || safe.trim() === '') safe = 'member-' + (member.index + 1);
  return { name: safe, safe: false };
}
// True when the member keeps its entry's name and the check finds that no
// file name (a name the user gave has passed the writer's rules).
function isBadName(member) {
  const check = entryCheck(member);
  return check !== null && member.name === state.entries[member.index].name && check.problem === BAD_NAME;
}

function entryCheck(member) {
  return state.check && state.check.ok && member.index >= 0 ? state.check.entries[member.index] : null;
}

// ---- Text ----

function format(text, ...values) {
  let i = 0;
  return text.replace(/%[ds]/g, () => String(values[i++]));
}
function plural(n, one, many) {
  return n + ' ' + (n === 1 ? one : many);
}

// The check's problem and notes of one archive entry, in /t's words, as
// the core gives them.
function checkTexts(member) {
  const check = entryCheck(member);
  if (!check) return null;
  const [said, ...notes] = check.words;
  return { problem: check.problem === 0 ? null : said, notes };
}

// The check's bytes read so far, of the bytes in members.
function showCheckProgress(done) {
  const total = state.entries.reduce((sum, e) => sum + Math.max(e.size, 0), 0);
  const share = total > 0 ? Math.min(100, Math.floor((100 * done) / total)) : 100;
  say(format('Opened %s; checking every member: %d', state.file.name, share) + '% read\u2026');
}

function showAlert(text) {
  const alert = $('alert');
  alert.textContent = text;
  alert.hidden = !text;
}
function say(text) {
  $('status').textContent = text;
}

// ---- Opening ----

async function openFile(file) {
  showAlert('');
  const started = performance.now();
  say('Opening ' + file.name + '\u2026');
  const answer = await ask('open', { file });
  state.file = file;
  state.check = null;
  state.current = null;
  $('member').hidden = true;
  if (!answer.ok) {
    state.entries = [];
    state.members = [];
    state.length = file.size;
    render();
    showAlert(answer.error);
    say('');
    document.body.dataset.state = 'failed';
    return;
  }
  state.length = answer.length;
  state.entries = answer.entries;
  resetMembers();
  render();
  const took = performance.now() - started;
  document.body.dataset.openMs = took.toFixed(1);
  document.body.dataset.state = 'open';
  say(format('Opened %s in %s ms; checking every member\u2026', file.name, took.toFixed(0)));
  // A check of the archive before is of no use now.
  if (checker.busy()) {
    checker.stop();
    checker = startWorker();
  }
  state.checking = checker.ask('open', { file }).then(() => checker.ask('check')).then((check) => {
    if (state.file !== file) return;
    state.check = check;
    render();
    if (!check.ok) showAlert(check.error);
    say(format('Opened %s; checked.', file.name));
    document.body.dataset.state = 'checked';
  });
}

// A member of the list: `name` its bytes, `label` them as shown.
function newMember(name, label, index, bytes, origin) {
  return { key: state.nextKey++, name, label, index, bytes, origin, picked: false };
}

// A name the writer has taken, as shown: such a name holds no control byte,
// so each of its bytes shows as itself.
function labelOf(name) {
  return latin1.decode(name);
}

function resetMembers() {
  state.members = state.entries.map((entry) => newMember(entry.name, entry.label, entry.index, null, null));
  state.rowLimit = ROW_LIMIT;
}

// ---- The table ----

function memberSize(member) {
  return member.bytes ? member.bytes.length : state.entries[member.index].size;
}
function sortValue(member, key) {
  switch (key) {
    case 'index': return member.index >= 0 ? member.index : 1e9 + member.key;
    case 'name': return member.label;
    case 'size': return memberSize(member);
    case 'offset': return member.index >= 0 && !member.bytes ? state.entries[member.index].offset : Infinity;
    case 'check': {
      const texts = checkTexts(member);
      return texts ? (texts.problem || '') + texts.notes.join(' ') : '';
    }
  }
  return 0;
}

function shownMembers() {
  const filter = $('filter').value.toLowerCase();
  const shown = state.members.filter((m) => m.label.toLowerCase().includes(filter));
  const { key, descending } = state.sort;
  shown.sort((a, b) => {
    const x = sortValue(a, key);
    const y = sortValue(b, key);
    const order = x < y ? -1 : x > y ? 1 : a.key - b.key;
    return descending ? -order : order;
  });
  return shown;
}

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function render() {
  $('archive').hidden = !state.file;
  renderSummary();
  const body = document.querySelector('#entries tbody');
  const rows = document.createDocumentFragment();
  const shown = shownMembers();
  for (const member of shown.slice(0, state.rowLimit)) {
    const row = document.createElement('tr');
    row.dataset.key = member.key;
    row.tabIndex = 0;
    if (member.key === state.current) row.setAttribute('aria-current', 'true');
    const pick = document.createElement('input');
    pick.type = 'checkbox';
    pick.className = 'pick';
    pick.checked = member.picked;
    pick.setAttribute('aria-label', 'Select ' + member.label);
    const first = document.createElement('td');
    first.appendChild(pick);
    row.appendChild(first);
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = member.index >= 0 ? String(member.index + 1) : 'new';
    row.appendChild(th);
    cell(row, member.label, 'name');
    cell(row, String(memberSize(member)), 'number');
    cell(row, member.index >= 0 && !member.bytes ? String(state.entries[member.index].offset) : '', 'number');
    renderCheckCell(cell(row, ''), member);
    rows.appendChild(row);
  }
  body.replaceChildren(rows);
  const more = shown.length - state.rowLimit;
  $('more-rows').hidden = more <= 0;
  if (more > 0) $('more-rows').textContent = format('Show %d more %s', more, more === 1 ? 'row' : 'rows');
  for (const th of document.querySelectorAll('#entries thead th[data-key]')) {
    if (th.dataset.key === state.sort.key) th.setAttribute('aria-sort', state.sort.descending ? 'descending' : 'ascending');
    else th.removeAttribute('aria-sort');
  }
}

function renderCheckCell(checkCell, member) {
  if (member.origin) {
    const span = document.createElement('span');
    span.className = 'changed';
    span.textContent = member.origin;
    checkCell.appendChild(span);
    return;
  }
  const texts = checkTexts(member);
  if (!texts) {
    checkCell.textContent = state.check ? '' : 'checking\u2026';
    return;
  }
  const problem = document.createElement('div');
  problem.className = texts.problem ? 'problem' : '';
  problem.textContent = texts.problem || 'OK';
  checkCell.appendChild(problem);
  for (const note of texts.notes) {
    const div = document.createElement('div');
    div.className = 'note';
    div.textContent = 'note: ' + note;
    checkCell.appendChild(div);
  }
}

// The rows' events, on the table's body once: a click or Enter shows the
// member, the arrows move between rows, a box picks it.
function rowMember(target) {
  const row = target.closest('tbody tr');
  return row ? memberOf(Number(row.dataset.key)) : null;
}
const tableBody = document.querySelector('#entries tbody');
tableBody.addEventListener('click', (event) => {
  const member = rowMember(event.target);
  if (!member) return;
  if (event.target.classList.contains('pick')) member.picked = event.target.checked;
  else showMember(member.key);
});
tableBody.addEventListener('keydown', (event) => {
  const row = event.target;
  if (row.tagName !== 'TR') return;
  if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    showMember(Number(row.dataset.key));
  } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    event.preventDefault();
    const next = event.key === 'ArrowDown' ? row.nextElementSibling : row.previousElementSibling;
    if (next) next.focus();
  }
});

function renderSummary() {
  const summary = $('summary');
  const problems = $('archive-problems');
  summary.replaceChildren();
  problems.replaceChildren();
  if (!state.file) return;
  const add = (term, value) => {
    const dt = document.createElement('dt');
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.textContent = value;
    summary.append(dt, dd);
  };
  const inMembers = state.entries.reduce((sum, e) => sum + Math.max(e.size, 0), 0);
  add('File', state.file.name);
  add('Entries', String(state.entries.length));
  add('Bytes in members', String(inMembers));
  add('Archive size', String(state.length));
  const check = state.check;
  if (!check) {
    add('Problems', 'checking\u2026');
  } else if (check.ok) {
    add('Problems', String(check.problems));
    add('Notes', String(check.notes));
    add('Bytes in no entry', String(check.looseBytes));
    if (check.negativeCount) {
      const li = document.createElement('li');
      li.textContent = 'The count is negative: a negative count means no entries';
      problems.appendChild(li);
    }
    for (const gap of check.gaps) {
      const li = document.createElement('li');
      li.className = 'note';
      const after = gap.after < 0 ? 'the directory' : format('entry %d', gap.after + 1);
      li.textContent = gap.end - gap.begin === 1
        ? format('1 byte in no entry after %s (offset %d)', after, gap.begin)
        : format('%d bytes in no entry after %s (offsets %d to %d)', gap.end - gap.begin, after, gap.begin, gap.end - 1);
      problems.appendChild(li);
    }
  }
  const changed = state.members.length !== state.entries.length ||
                  state.members.some((m, i) => m.index !== i || m.bytes || m.origin);
  add('Changes', changed ? 'not yet in a new archive' : 'none');
}

// ---- One member ----

function memberOf(key) {
  return state.members.find((m) => m.key === key) || null;
}

// `count` bytes of `member` from `from`, from the worker or the bytes given.
async function readMember(member, from, count) {
  if (member.bytes) return { ok: true, bytes: member.bytes.subarray(from, from + count) };
  return ask('read', { index: member.index, from, count });
}
async function wholeMember(member) {
  if (state.checking) await state.checking;
  return readMember(member, 0, memberSize(member));
}

// The kind of image `bytes` begin like, or null.
function imageType(b) {
  const starts = (...sig) => sig.every((v, i) => v === null || b[i] === v);
  if (starts(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'image/png';
  if (starts(0xff, 0xd8, 0xff)) return 'image/jpeg';
  if (starts(0x47, 0x49, 0x46, 0x38)) return 'image/gif';
  if (starts(0x42, 0x4d) && b.length > 14) return 'image/bmp';
  if (starts(0x52, 0x49, 0x46, 0x46, null, null, null, null, 0x57, 0x45, 0x42, 0x50)) return 'image/webp';
  if (starts(0x00, 0x00, 0x01, 0x00) && b.length > 6) return 'image/x-icon';
  return null;
}

async function showMember(key) {
  const member = memberOf(key);
  if (!member) return;
  state.current = key;
  state.hexFrom = 0;
  for (const row of document.querySelectorAll('#entries tbody tr')) {
    if (Number(row.dataset.key) === key) row.setAttribute('aria-current', 'true');
    else row.removeAttribute('aria-current');
  }
  $('member').hidden = false;
  $('member-title').textContent = 'Member ' + member.label;
  $('rename-input').value = member.label;
  const { name, safe } = downloadName(member);
  $('member-note').textContent = safe ? '' : format('Its name is not a plain file name: it is downloaded as %s.', name);
  const head = await readMember(member, 0, Math.min(memberSize(member), PREVIEW_BYTES));
  if (state.current !== key) return;
  const type = head.ok ? imageType(head.bytes) : null;
  $('view-image').hidden = !type;
  member.imageType = type;
  await showView(type ? 'image' : state.view === 'image' ? 'text' : state.view, head);
}

function controlPicture(b) {
  return String.fromCharCode(b === 0x7f ? 0x2421 : 0x2400 + b);
}

// Text with CR LF (and a lone LF) as line ends, and every other control
// byte as its picture (U+2400 and on), marked so it stands out.
function renderText(bytes, pre) {
  const out = document.createDocumentFragment();
  let run = '';
  const flush = () => {
    if (run) out.appendChild(document.createTextNode(run));
    run = '';
  };
  for (let i = 0; i < bytes.length; ++i) {
    const b = bytes[i];
    if (b === 0x0d && bytes[i + 1] === 0x0a) {
      run += '\n';
      ++i;
    } else if (b === 0x0a || b === 0x09) {
      run += String.fromCharCode(b);
    } else if (b < 0x20 || b === 0x7f) {
      flush();
      const span = document.createElement('span');
      span.className = 'ctl';
      span.textContent = controlPicture(b);
      out.appendChild(span);
    } else {
      run += latin1.decode(bytes.subarray(i, i + 1));
    }
  }
  flush();
  pre.replaceChildren(out);
}

function renderHex(bytes, from, pre) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, at + 16);
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const text = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push((from + at).toString(16).padStart(8, '0') + '  ' + hex.padEnd(47) + '  ' + text);
  }
  pre.textContent = lines.join('\n');
}

async function showView(view, head) {
  const member = memberOf(state.current);
  if (!member) return;
  state.view = view;
  // What the view shows once it is drawn, for whoever waits for it.
  const shown = member.label + ':' + view;
  delete $('member').dataset.shown;
  await drawView(member, view, head);
  if (state.current === member.key && state.view === view) $('member').dataset.shown = shown;
}

async function drawView(member, view, head) {
  for (const [id, name] of [['view-text', 'text'], ['view-hex', 'hex'], ['view-image', 'image']]) {
    $(id).setAttribute('aria-pressed', String(view === name));
  }
  const pre = $('preview');
  const size = memberSize(member);
  $('hex-pages').hidden = view !== 'hex';
  $('image-view').hidden = view !== 'image';
  pre.hidden = view === 'image';
  const image = $('image');
  if (image.src) URL.revokeObjectURL(image.src);
  image.removeAttribute('src');
  if (view === 'image') {
    const whole = size <= IMAGE_LIMIT ? await wholeMember(member) : { ok: false, error: 'too large to show' };
    if (!whole.ok) {
      $('image-caption').textContent = whole.error;
      return;
    }
    image.src = URL.createObjectURL(new Blob([whole.bytes], { type: member.imageType }));
    image.alt = member.label;
    $('image-caption').textContent = format('%s, %d bytes', member.imageType, size);
    return;
  }
  const from = view === 'hex' ? state.hexFrom : 0;
  const count = Math.min(size - from, view === 'hex' ? HEX_PAGE : PREVIEW_BYTES);
  const got = head && from === 0 ? { ok: true, bytes: head.bytes.subarray(0, count) } : await readMember(member, from, count);
  if (!got.ok) {
    pre.textContent = got.error;
    return;
  }
  if (view === 'hex') {
    renderHex(got.bytes, from, pre);
    $('hex-where').textContent = format('bytes %d to %d of %d', from, from + count, size);
    $('hex-previous').disabled = from === 0;
    $('hex-next').disabled = from + count >= size;
  } else {
    renderText(got.bytes, pre);
    if (count < size) pre.appendChild(document.createTextNode(format('\n\u2026 (the first %d of %d bytes)', count, size)));
  }
}

// ---- Taking out ----

function saveBlob(blob, name) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

async function downloadMembers(members, zipName) {
  showAlert('');
  if (members.length === 0) {
    say('No member is selected.');
    return;
  }
  const files = [];
  const renamed = [];
  const used = new Set();
  for (const member of members) {
    const got = await wholeMember(member);
    if (!got.ok) {
      showAlert(got.error);
      return;
    }
    let { name, safe } = downloadName(member);
    // Two members of one name in a zip would hide one: the later get a number.
    for (let n = 2; used.has(name); ++n) name = downloadName(member).name + '.' + n;
    used.add(name);
    if (!safe) renamed.push(format('%s as %s', member.label, name));
    files.push({ name, bytes: got.bytes });
  }
  if (files.length === 1 && !zipName) {
    saveBlob(new Blob([files[0].bytes], { type: 'application/octet-stream' }), files[0].name);
  } else {
    saveBlob(ZipWriter.build(files), zipName || 'members.zip');
  }
  say(renamed.length ? 'Saved; names that are not plain file names were changed: ' + renamed.join(', ') : 'Saved.');
}

function pickedMembers() {
  return state.members.filter((m) => m.picked);
}
function baseName() {
  return state.file ? state.file.name.replace(/\.[^.]*$/, '') : 'archive';
}

// ---- Changing ----

// The core's own rules, asked of its writer with one empty member of that
// name; null when the name may be written, else the message.
async function refusal(name) {
  const answer = await ask('build', { members: [{ name, bytes: new Uint8Array(0) }] });
  return answer.ok ? null : answer.error;
}

async function readFile(file) {
  return new Uint8Array(await file.arrayBuffer());
}

async function addFiles(files) {
  showAlert('');
  for (const file of files) {
    const name = nameBytes(file.name);
    const refused = await refusal(name);
    if (refused) {
      showAlert(refused);
      continue;
    }
    const bytes = await readFile(file);
    state.members.push(newMember(name, labelOf(name), -1, bytes, 'added'));
  }
  render();
}

async function replaceCurrent(file) {
  const member = memberOf(state.current);
  if (!member) return;
  member.bytes = await readFile(file);
  member.origin = format('replaced by %s', file.name);
  render();
  showMember(member.key);
}

async function renameCurrent() {
  const member = memberOf(state.current);
  if (!member) return;
  showAlert('');
  const name = nameBytes($('rename-input').value);
  const refused = await refusal(name);
  if (refused) {
    showAlert(refused);
    return;
  }
  member.name = name;
  member.label = labelOf(name);
  if (!member.origin) member.origin = 'renamed';
  render();
  showMember(member.key);
}

function deletePicked() {
  const picked = new Set(pickedMembers().map((m) => m.key));
  if (picked.size === 0) {
    say('No member is selected.');
    return;
  }
  state.members = state.members.filter((m) => !picked.has(m.key));
  if (picked.has(state.current)) {
    state.current = null;
    $('member').hidden = true;
  }
  say(plural(picked.size, 'member', 'members') + ' deleted from the list.');
  render();
}

async function buildArchive() {
  showAlert('');
  if (state.checking) await state.checking;
  const members = state.members.map((m) => (m.bytes ? { name: m.name, bytes: m.bytes }
                                                    : { name: m.name, index: m.index, size: memberSize(m) }));
  say('Building the new archive\u2026');
  const answer = await ask('build', { members });
  if (!answer.ok) {
    showAlert(answer.error);
    say('');
    return;
  }
  saveBlob(new Blob([answer.bytes], { type: 'application/octet-stream' }), state.file.name);
  say(format('Built %s: %s, %d bytes.', state.file.name, plural(members.length, 'member', 'members'), answer.bytes.length));
}

// ---- Wiring ----

$('archive-input').addEventListener('change', (event) => {
  const file = event.target.files[0];
  if (file) openFile(file);
});
const drop = $('drop');
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
document.addEventListener('dragleave', () => drop.classList.remove('over'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  const file = event.dataTransfer.files[0];
  if (file) openFile(file);
});
$('filter').addEventListener('input', render);
$('more-rows').addEventListener('click', () => {
  state.rowLimit = Infinity;
  render();
});
for (const th of document.querySelectorAll('#entries thead th[data-key]')) {
  th.querySelector('button').addEventListener('click', () => {
    const key = th.dataset.key;
    state.sort = { key, descending: state.sort.key === key && !state.sort.descending };
    render();
  });
}
$('select-all').addEventListener('change', (event) => {
  const shown = new Set(shownMembers().map((m) => m.key));
  for (const m of state.members) if (shown.has(m.key)) m.picked = event.target.checked;
  render();
});
$('download-selected').addEventListener('click', () => {
  const picked = pickedMembers();
  downloadMembers(picked, picked.length > 1 ? baseName() + '-selected.zip' : null);
});
$('download-all').addEventListener('click', () => downloadMembers(state.members, baseName() + '.zip'));
$('delete-selected').addEventListener('click', deletePicked);
$('add-input').addEventListener('change', (event) => {
  addFiles(Array.from(event.target.files));
  event.target.value = '';
});
$('build').addEventListener('click', buildArchive);
$('undo-all').addEventListener('click', () => {
  resetMembers();
  state.current = null;
  $('member').hidden = true;
  render();
});
$('download-member').addEventListener('click', () => {
  const member = memberOf(state.current);
  if (member) downloadMembers([member], null);
});
$('replace-input').addEventListener('change', (event) => {
  const file = event.target.files[0];
  if (file) replaceCurrent(file);
  event.target.value = '';
});
$('rename').addEventListener('click', renameCurrent);
$('rename-input').addEventListener('keydown', (event) => {
  if (event.key === 'Enter') renameCurrent();
});
$('view-text').addEventListener('click', () => showView('text'));
$('view-hex').addEventListener('click', () => showView('hex'));
$('view-image').addEventListener('click', () => showView('image'));
$('hex-previous').addEventListener('click', () => {
  state.hexFrom = Math.max(0, state.hexFrom - HEX_PAGE);
  showView('hex');
});
$('hex-next').addEventListener('click', () => {
  state.hexFrom += HEX_PAGE;
  showView('hex');
});
ask('version').then((answer) => {
  document.body.dataset.core = answer.ok ? answer.version : '';
});

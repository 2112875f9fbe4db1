// The page in a real browser: the machine's Chromium, headless, driven by
// Playwright, opening the built page as a local file (the hardest case: no
// server, no fetch of the folder's files). Every member the page hands out
// is compared with what the programs make of the same archive.
//
//   ORVIK_PAGE=build/page ORVIK_BIN=../build/app node --test tests/
//
// ORVIK_SHOTS names the folder the screenshots of each state go to (the
// page's build directory's screenshots/ when unset).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const http = require('http');
const { chromium } = require('playwright-core');

const here = path.resolve(__dirname, '..');
const page = path.resolve(process.env.ORVIK_PAGE || path.join(here, 'build/page'));
const bin = path.resolve(process.env.ORVIK_BIN || path.join(here, '../build/app'));
const shots = path.resolve(process.env.ORVIK_SHOTS || path.join(page, '../screenshots'));
const demo = path.join(here, '../examples/DEMO.DAT');
fs.mkdirSync(shots, { recursive: true });

// A fresh scratch directory, removed at the end of the run.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvik-web-'));
function dir(name) {
  const d = path.join(scratch, name);
  fs.mkdirSync(d, { recursive: true });
  return d;
}

// Runs one of the programs in `cwd`; its status must be `status`. Returns
// its standard output.
function run(program, args, cwd, status = 0) {
  const result = spawnSync(path.join(bin, program), args, { cwd, encoding: 'latin1' });
  assert.equal(result.status, status, `${program} ${args.join(' ')}: ${result.stdout}`);
  return result.stdout;
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    for (const d of (process.env.PATH || '').split(':')) {
      const candidate = path.join(d, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no chromium on PATH (Debian: apt-get install chromium)');
}

// An archive from bytes: the count, then each entry (tag, size copy, size,
// the 13-byte name field, offset), then `tail`.
function archiveBytes(count, entries, tail = Buffer.alloc(0)) {
  const head = Buffer.alloc(2);
  head.writeInt16LE(count);
  const dirs = entries.map((e) => {
    const b = Buffer.alloc(27);
    b.writeInt16LE(e.tag ?? 5, 0);
    b.writeInt32LE(e.sizeCopy ?? e.size, 2);
    b.writeInt32LE(e.size, 6);
    Buffer.from(e.name, 'latin1').copy(b, 10, 0, 13);
    b.writeInt32LE(e.offset, 23);
    return b;
  });
  return Buffer.concat([head, ...dirs, tail]);
}

let browser;
let context;
let tab;
const userData = dir('profile');

test.before(async () => {
  browser = await chromium.launchPersistentContext(userData, {
    executablePath: findChromium(),
    headless: true,
    acceptDownloads: true,
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
    ],
  });
  context = browser;
  tab = await context.newPage();
  // Nothing leaves the page: any request but the page's own files fails the run.
  tab.on('request', (request) => {
    const url = request.url();
    const own = host && url.startsWith(`http://127.0.0.1:${host.address().port}/`);
    if (!own && !url.startsWith('file://') && !url.startsWith('blob:') && !url.startsWith('data:')) {
      throw new Error('the page asked the network for ' + url);
    }
  });
  tab.on('pageerror', (error) => {
    throw error;
  });
  await tab.setViewportSize({ width: 1000, height: 800 });
});

test.after(async () => {
  if (browser) await browser.close();
  if (host) host.close();
  fs.rmSync(scratch, { recursive: true, force: true });
});

// A static host of the page's folder on a port of the loopback, as any
// static host serves it: files and their types, nothing more.
let host = null;
function serve() {
  const types = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };
  const server = http.createServer((request, response) => {
    const name = path.join(page, path.normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname)));
    const file = name.endsWith(path.sep) ? path.join(name, 'index.html') : name;
    if (!file.startsWith(page) || !fs.existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function openArchive(file, state = 'checked', from = 'file://' + path.join(page, 'index.html')) {
  await tab.goto(from);
  await tab.setInputFiles('#archive-input', file);
  // Waits by selectors alone: the page's policy forbids the evaluated
  // strings a waitForFunction polls with.
  await tab.locator(`body[data-state="${state}"], body[data-state="failed"]`).waitFor({ state: 'attached' });
}

async function rows() {
  return tab.$$eval('#entries tbody tr', (trs) =>
    trs.map((tr) => Array.from(tr.querySelectorAll('th, td')).slice(0, 6).map((c) => c.textContent)));
}

async function shot(name) {
  await tab.screenshot({ path: path.join(shots, name + '.png'), fullPage: true });
}

async function saved(click) {
  const [download] = await Promise.all([tab.waitForEvent('download'), click()]);
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path()) };
}

// Waits until the member's view `view` is drawn.
async function shown(name, view) {
  await tab.locator(`#member[data-shown="${name}:${view}"]`).waitFor({ state: 'attached' });
}

async function selectRow(name) {
  await tab.locator('#entries tbody tr', { has: tab.locator('td.name', { hasText: name }) }).click();
  await shown(name, 'text');
}

test('DEMO.DAT: its four rows, its summary, README.TXT as text, TITLE.PIC as orvik /s extracts it', async () => {
  await openArchive(demo);
  assert.deepEqual(await rows(), [
    ['', '1', 'README.TXT', '81', '110', 'OK'],
    ['', '2', 'TITLE.PIC', '4000', '191', 'OK'],
    ['', '3', 'LEVEL1.MAP', '1050', '4191', 'OK'],
    ['', '4', 'SCORES.TXT', '45', '5241', 'OK'],
  ]);
  console.log(`DEMO.DAT: opened in ${await tab.evaluate(() => document.body.dataset.openMs)} ms in the page`);
  const summary = await tab.$eval('#summary', (dl) => dl.textContent);
  for (const part of ['Entries4', 'Bytes in members5176', 'Archive size5286', 'Problems0']) {
    assert.ok(summary.includes(part), summary);
  }
  await shot('demo-open');

  const out = dir('demo');
  run('orvik', [demo, '/s', 'README.TXT', 'TITLE.PIC'], out);
  await selectRow('README.TXT');
  const readme = fs.readFileSync(path.join(out, 'README.TXT'), 'latin1');
  assert.equal(await tab.$eval('#preview', (pre) => pre.textContent), readme.replace(/\r\n/g, '\n'));
  await shot('demo-preview-text');

  await selectRow('TITLE.PIC');
  const title = await saved(() => tab.click('#download-member'));
  assert.equal(title.name, 'TITLE.PIC');
  assert.deepEqual(title.bytes, fs.readFileSync(path.join(out, 'TITLE.PIC')));
  await tab.click('#view-hex');
  await shown('TITLE.PIC', 'hex');
  const hex = await tab.$eval('#preview', (pre) => pre.textContent.split('\n')[0]);
  const first = fs.readFileSync(path.join(out, 'TITLE.PIC')).subarray(0, 16);
  assert.ok(hex.startsWith('00000000  ' + Array.from(first, (b) => b.toString(16).padStart(2, '0')).join(' ')), hex);
  await shot('demo-hex');
});

test('served by a static host, the page opens DEMO.DAT dropped on it as from its folder', async () => {
  host = await serve();
  await tab.goto(`http://127.0.0.1:${host.address().port}/`);
  const dropped = await tab.evaluateHandle((bytes) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(bytes)], 'DEMO.DAT'));
    return transfer;
  }, [...fs.readFileSync(demo)]);
  await tab.dispatchEvent('#drop', 'drop', { dataTransfer: dropped });
  await tab.locator('body[data-state="checked"]').waitFor({ state: 'attached' });
  assert.deepEqual((await rows()).map((r) => r[2] + ' ' + r[3]),
                   ['README.TXT 81', 'TITLE.PIC 4000', 'LEVEL1.MAP 1050', 'SCORES.TXT 45']);
});

test('sorting by size and filtering by name', async () => {
  await openArchive(demo);
  await tab.click('th[data-key=size] button');
  assert.deepEqual((await rows()).map((r) => r[2]), ['SCORES.TXT', 'README.TXT', 'LEVEL1.MAP', 'TITLE.PIC']);
  await tab.click('th[data-key=size] button');
  assert.deepEqual((await rows()).map((r) => r[2]), ['TITLE.PIC', 'LEVEL1.MAP', 'README.TXT', 'SCORES.TXT']);
  assert.equal(await tab.getAttribute('th[data-key=size]', 'aria-sort'), 'descending');
  await tab.fill('#filter', '.txt');
  assert.deepEqual((await rows()).map((r) => r[2]), ['README.TXT', 'SCORES.TXT']);
});

test('a replaced member: the new archive is what orvikpak /u makes', async () => {
  const work = dir('update');
  fs.copyFileSync(demo, path.join(work, 'DEMO.DAT'));
  const scores = Buffer.from('A new table of scores,\r\nlonger than the one before it.\r\n', 'latin1');
  fs.writeFileSync(path.join(work, 'SCORES.TXT'), scores);
  run('orvikpak', ['DEMO.DAT', '/u', 'SCORES.TXT'], work);

  await openArchive(demo);
  await selectRow('SCORES.TXT');
  await tab.setInputFiles('#replace-input', path.join(work, 'SCORES.TXT'));
  await tab.waitForSelector('#entries tbody tr:last-child span.changed:text("replaced")');
  await shot('replaced');
  const built = await saved(() => tab.click('#build'));
  assert.equal(built.name, 'DEMO.DAT');
  assert.deepEqual(built.bytes, fs.readFileSync(path.join(work, 'DEMO.DAT')));
});

test('deleted, renamed and added members: the new archive is what orvikpak /c builds of them', async () => {
  const work = dir('create');
  run('orvik', [demo, '/n'], work);
  fs.renameSync(path.join(work, 'LEVEL1.MAP'), path.join(work, 'LEVEL2.MAP'));
  fs.writeFileSync(path.join(work, 'EMPTY.BIN'), Buffer.alloc(0));
  fs.writeFileSync(path.join(work, 'list.txt'), '4\r\nTITLE.PIC\r\nLEVEL2.MAP\r\nSCORES.TXT\r\nEMPTY.BIN\r\n');
  run('orvikpak', ['NEW.DAT', '/c', 'list.txt'], work);

  await openArchive(demo);
  await tab.check('#entries tbody tr:first-child input.pick');
  await tab.click('#delete-selected');
  await selectRow('LEVEL1.MAP');
  // A name the format cannot hold is refused in the programs' words, and nothing changes.
  await tab.fill('#rename-input', 'FAR-TOO-LONG.NAME');
  await tab.click('#rename');
  await tab.waitForSelector('#alert:not([hidden])');
  assert.equal(await tab.textContent('#alert'), "Can't pack FAR-TOO-LONG.NAME");
  await tab.fill('#rename-input', 'LEVEL2.MAP');
  await tab.press('#rename-input', 'Enter');
  await tab.waitForSelector('td.name:text-is("LEVEL2.MAP")');
  await tab.setInputFiles('#add-input', path.join(work, 'EMPTY.BIN'));
  await tab.waitForSelector('td.name:text-is("EMPTY.BIN")');
  const built = await saved(() => tab.click('#build'));
  assert.deepEqual(built.bytes, fs.readFileSync(path.join(work, 'NEW.DAT')));

  // A selection of two as a zip, and everything as one: stored members,
  // each as orvik extracts it.
  await tab.check('#entries tbody tr:nth-child(2) input.pick');
  await tab.check('#entries tbody tr:nth-child(4) input.pick');
  const selection = await saved(() => tab.click('#download-selected'));
  assert.equal(selection.name, 'DEMO-selected.zip');
  assert.deepEqual(Object.keys(readZip(selection.bytes)), ['LEVEL2.MAP', 'EMPTY.BIN']);
  const zip = await saved(() => tab.click('#download-all'));
  assert.equal(zip.name, 'DEMO.zip');
  const unzipped = readZip(zip.bytes);
  assert.deepEqual(Object.keys(unzipped), ['TITLE.PIC', 'LEVEL2.MAP', 'SCORES.TXT', 'EMPTY.BIN']);
  for (const [name, bytes] of Object.entries(unzipped)) assert.deepEqual(bytes, fs.readFileSync(path.join(work, name)));
});

// The members of a zip, name by name in its order, as another zip reader
// (Python's zipfile, which checks each member's CRC) reads them.
function readZip(bytes) {
  const file = path.join(dir('zips'), `${Date.now()}-${Math.random()}.zip`);
  fs.writeFileSync(file, bytes);
  const script = 'import json, sys, zipfile\n' +
                 'z = zipfile.ZipFile(sys.argv[1])\n' +
                 'assert z.testzip() is None\n' +
                 'print(json.dumps([[i.filename, i.compress_type, z.read(i).hex()] for i in z.infolist()]))\n';
  const result = spawnSync('python3', ['-c', script, file], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  const files = {};
  for (const [name, method, hex] of JSON.parse(result.stdout)) {
    assert.equal(method, 0, `${name} is stored`);
    files[name] = Buffer.from(hex, 'hex');
  }
  return files;
}

test('a hostile archive shows each problem on its row, and a bad name is saved under a safe one', async () => {
  const file = path.join(dir('hostile'), 'HOSTILE.DAT');
  const start = 2 + 4 * 27;
  fs.writeFileSync(file, archiveBytes(4, [
    { name: 'GOOD.TXT', size: 3, offset: start },
    { name: 'A\x01B/C', size: 2, offset: start + 3 },
    { name: 'GOOD.TXT', size: 1, offset: start + 5, tag: 7 },
    { name: 'LONG.BIN', size: 1000, offset: start + 6 },
  ], Buffer.from('abcxyzQ', 'latin1')));
  await openArchive(file);
  const table = await rows();
  assert.deepEqual(table.map((r) => r[2]), ['GOOD.TXT', 'A?B/C', 'GOOD.TXT', 'LONG.BIN']);
  assert.equal(table[0][5], 'OK');
  assert.equal(table[1][5], 'its name cannot be a file name');
  assert.equal(table[2][5], 'name already used by entry 1note: its tag is 7, where the builder writes 5');
  assert.equal(table[3][5], 'its bytes run past the end of the archive');
  assert.ok((await tab.textContent('#summary')).includes('Problems3'));
  assert.equal(await tab.textContent('#archive-problems'), '1 byte in no entry after entry 3 (offset 116)');
  await shot('hostile');
  await selectRow('A?B/C');
  assert.match(await tab.textContent('#member-note'), /downloaded as A_B_C/);
  const bad = await saved(() => tab.click('#download-member'));
  assert.equal(bad.name, 'A_B_C');
  assert.deepEqual(bad.bytes, Buffer.from('xy'));
  // Replaced, it keeps its name, and is saved under the safe one still;
  // renamed, under its new name.
  const replacement = path.join(path.dirname(file), 'NEW.TXT');
  fs.writeFileSync(replacement, 'new bytes');
  await tab.setInputFiles('#replace-input', replacement);
  await tab.waitForSelector('#entries tbody tr:nth-child(2) span.changed');
  assert.equal((await saved(() => tab.click('#download-member'))).name, 'A_B_C');
  await tab.fill('#rename-input', 'ABC.TXT');
  await tab.click('#rename');
  await shown('ABC.TXT', 'text');
  assert.equal(await tab.textContent('#member-note'), '');
  const renamed = await saved(() => tab.click('#download-member'));
  assert.equal(renamed.name, 'ABC.TXT');
  assert.deepEqual(renamed.bytes, Buffer.from('new bytes'));

  // A directory cut short: the page says what the programs say.
  const cut = path.join(dir('cut'), 'CUT.DAT');
  fs.writeFileSync(cut, fs.readFileSync(demo).subarray(0, 40));
  await openArchive(cut);
  const said = run('orvikpak', ['CUT.DAT', '/v'], path.dirname(cut), 1).split('\n').find((l) => l.startsWith('ERROR: '));
  assert.equal(said, "ERROR: Can't read CUT.DAT");
  assert.equal(await tab.textContent('#alert'), "Can't read CUT.DAT");
  await shot('cut');
});

test('text with its control bytes visible, and an image shown by its first bytes, whatever its name', async () => {
  // A PNG of one red pixel, under a name that says nothing of it.
  const png = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010802000000907753de' +
                          '0000000c4944415408d763f8cfc000000301010018dd8db00000000049454e44ae426082', 'hex');
  const file = path.join(dir('image'), 'IMAGE.DAT');
  const note = Buffer.from('one\r\ntwo\rthree\x01\x7f\tend\n', 'latin1');
  fs.writeFileSync(file, archiveBytes(2, [
    { name: 'LOGO.BIN', size: png.length, offset: 56 },
    { name: 'NOTE.TXT', size: note.length, offset: 56 + png.length },
  ], Buffer.concat([png, note])));
  await openArchive(file);
  await selectRow('NOTE.TXT');
  assert.equal(await tab.textContent('#preview'), 'one\ntwo\u240dthree\u2401\u2421\tend\n');
  await tab.locator('td.name:text-is("LOGO.BIN")').click();
  await shown('LOGO.BIN', 'image');
  assert.equal(await tab.$eval('#image', (img) => img.naturalWidth), 1);
  assert.equal(await tab.textContent('#image-caption'), 'image/png, ' + png.length + ' bytes');
});

test('damaged archives: each opens or says why, and the page never fails', async () => {
  // Seeded, so that a failure can be met again.
  let seed = 29;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) % 2 ** 31;
    return seed % n;
  };
  const good = fs.readFileSync(demo);
  const work = dir('damaged');
  for (let round = 0; round < 24; ++round) {
    const bytes = Buffer.from(good.subarray(0, round % 3 === 0 ? random(good.length) : good.length));
    for (let k = 0; k < 1 + random(6); ++k) if (bytes.length > 0) bytes[random(Math.min(bytes.length, 2 + 4 * 27))] = random(256);
    const file = path.join(work, `D${round}.DAT`);
    fs.writeFileSync(file, bytes);
    await openArchive(file);
    const opened = await tab.evaluate(() => document.body.dataset.state);
    const alert = await tab.textContent('#alert');
    if (opened === 'failed') assert.match(alert, /^Can't (open|read) D\d+\.DAT$/);
    else assert.equal(opened, 'checked');
  }
});

test('a 2 GiB archive opens in well under a second', async () => {
  const file = path.join(dir('large'), 'LARGE.DAT');
  const half = 2 ** 30;
  const start = 2 + 2 * 27;
  fs.writeFileSync(file, archiveBytes(2, [
    { name: 'FIRST.BIN', size: half, offset: start },
    { name: 'SECOND.BIN', size: half - start, offset: start + half },
  ]));
  fs.truncateSync(file, 2 ** 31);
  const started = Date.now();
  await openArchive(file, 'open');
  const took = Date.now() - started;
  const inPage = Number(await tab.evaluate(() => document.body.dataset.openMs));
  console.log(`2 GiB archive: opened in ${inPage} ms in the page, ${took} ms with the page's load`);
  assert.ok(inPage < 1000, `opened in ${inPage} ms`);
  assert.deepEqual((await rows()).map((r) => r.slice(1, 5)), [
    ['1', 'FIRST.BIN', String(half), String(start)],
    ['2', 'SECOND.BIN', String(half - start), String(start + half)],
  ]);
  // A member is shown while the check still reads the archive.
  await selectRow('SECOND.BIN');
  await tab.click('#view-hex');
  await shown('SECOND.BIN', 'hex');
  assert.equal((await tab.textContent('#preview')).split('\n')[0], '00000000  ' + Array(16).fill('00').join(' ') + '  ' + '.'.repeat(16));
  // The check tells how far it has read.
  await tab.waitForSelector('#status:text-matches("checking every member: [0-9]+% read")');
  await shot('large');
});

test('the most entries an archive holds: the first 1000 rows, the rest on asking, any by the filter', async () => {
  const count = 32767;
  const entries = [];
  for (let i = 0; i < count; ++i) entries.push({ name: 'E' + String(i).padStart(5, '0'), size: 0, offset: 2 + 27 * count });
  const file = path.join(dir('many'), 'MANY.DAT');
  fs.writeFileSync(file, archiveBytes(count, entries));
  await openArchive(file);
  assert.equal((await rows()).length, 1000);
  assert.equal(await tab.textContent('#more-rows'), 'Show 31767 more rows');
  await tab.fill('#filter', 'E32766');
  assert.deepEqual(await rows(), [['', '32767', 'E32766', '0', String(2 + 27 * count), 'OK']]);
  // A 32768th member is refused before anything is built, as orvikpak /u refuses it.
  const extra = path.join(path.dirname(file), 'EXTRA.BIN');
  fs.writeFileSync(extra, 'x');
  const said = run('orvikpak', ['MANY.DAT', '/u', 'EXTRA.BIN'], path.dirname(file), 1).trimEnd().split('\n').pop();
  assert.equal(said, "ERROR: Can't pack EXTRA.BIN");
  await tab.fill('#filter', 'EXTRA');
  await tab.setInputFiles('#add-input', extra);
  await tab.waitForSelector('td.name:text-is("EXTRA.BIN")');
  await tab.click('#build');
  await tab.waitForSelector('#alert:not([hidden])');
  assert.equal(await tab.textContent('#alert'), "Can't pack EXTRA.BIN");
  // Undone, the list is the archive's again; the rest of the rows come on asking.
  await tab.click('#undo-all');
  await tab.fill('#filter', 'E1');
  assert.equal(await tab.textContent('#more-rows'), 'Show 9000 more rows');
  await tab.click('#more-rows');
  assert.equal((await rows()).length, 10000);
  assert.equal(await tab.isVisible('#more-rows'), false);
});

test('at 320 px wide and in dark mode, every control has a label', async () => {
  await tab.setViewportSize({ width: 320, height: 700 });
  await tab.emulateMedia({ colorScheme: 'dark' });
  await openArchive(demo);
  await selectRow('README.TXT');
  const width = await tab.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 320, `the page is ${width} px wide`);
  const unlabelled = await tab.$$eval('input, button', (controls) =>
    controls.filter((c) => !c.labels?.length && !c.getAttribute('aria-label') && !c.textContent.trim()).map((c) => c.outerHTML));
  assert.deepEqual(unlabelled, []);
  // The hidden file inputs show their focus on their labels.
  await tab.focus('#add-input');
  assert.notEqual(await tab.$eval('#add-input', (input) => getComputedStyle(input.parentElement).outlineStyle), 'none');
  // The keyboard reaches a row and opens it.
  await tab.focus('#entries tbody tr:nth-child(2)');
  await tab.keyboard.press('Enter');
  await shown('TITLE.PIC', 'text');
  // TITLE.PIC is no image: no image view is offered, nor the hex view's pages.
  assert.equal(await tab.isVisible('#view-image'), false);
  assert.equal(await tab.isVisible('#hex-pages'), false);
  await shot('narrow-dark');
  await tab.emulateMedia({ colorScheme: 'light' });
  await tab.setViewportSize({ width: 1000, height: 800 });
});

// Writes the page's worker as one script that defines ORVIK_WORKER_SOURCE,
// the text of the emscripten module (with its WebAssembly inside) followed
// by the worker's own code. The page starts the worker from that text as a
// Blob, which a page opened as a local file may do where it may not load a
// worker or fetch a .wasm from its folder.
//
//   node bundle.js OUT MODULE.js WORKER.js
'use strict';
const fs = require('fs');
const [out, ...inputs] = process.argv.slice(2);
const text = inputs.map((path) => fs.readFileSync(path, 'utf8')).join('\n');
fs.writeFileSync(out, 'var ORVIK_WORKER_SOURCE = ' + JSON.stringify(text) + ';\n');

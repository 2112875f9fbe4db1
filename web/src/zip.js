// A zip of stored (uncompressed) entries, enough to hand a browser several
// members as one download: local headers, the bytes, the central directory.
// Members of 4 GiB and up, and more than 65535 of them, need zip64, which
// an archive whose sizes are 32-bit signed fields never reaches.
'use strict';

const ZipWriter = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  function crc32(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; ++i) c = table[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  // A header of `size` bytes whose fields `fill(view)` sets, little-endian.
  function header(size, fill) {
    const bytes = new Uint8Array(size);
    fill(new DataView(bytes.buffer));
    return bytes;
  }

  // A Blob of the zip holding `files`, each {name: string, bytes: Uint8Array}.
  function build(files) {
    const parts = [];
    const central = [];
    let offset = 0;
    const encoder = new TextEncoder();
    for (const file of files) {
      const name = encoder.encode(file.name);
      const crc = crc32(file.bytes);
      const size = file.bytes.length;
      // Bit 11: the name is UTF-8. DOS date 1980-01-01, so that the same
      // members make the same zip.
      const common = (view, at) => {
        view.setUint16(at, 20, true);
        view.setUint16(at + 2, 0x0800, true);
        view.setUint16(at + 4, 0, true);
        view.setUint16(at + 6, 0, true);
        view.setUint16(at + 8, 0x21, true);
        view.setUint32(at + 10, crc, true);
        view.setUint32(at + 14, size, true);
        view.setUint32(at + 18, size, true);
        view.setUint16(at + 22, name.length, true);
      };
      parts.push(header(30, (v) => { v.setUint32(0, 0x04034b50, true); common(v, 4); }), name, file.bytes);
      central.push(header(46, (v) => {
        v.setUint32(0, 0x02014b50, true);
        v.setUint16(4, 20, true);
        common(v, 6);
        v.setUint32(42, offset, true);
      }), name);
      offset += 30 + name.length + size;
    }
    const centralSize = central.reduce((sum, part) => sum + part.length, 0);
    const end = header(22, (v) => {
      v.setUint32(0, 0x06054b50, true);
      v.setUint16(8, files.length, true);
      v.setUint16(10, files.length, true);
      v.setUint32(12, centralSize, true);
      v.setUint32(16, offset, true);
    });
    return new Blob([...parts, ...central, end], { type: 'application/zip' });
  }

  return { build, crc32 };
})();

// What the browser tests share: the browser, the native tool, and the picture
// formats the native side reads and writes (PGX, PNM, PNG).
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { promisify } from 'node:util';
import puppeteer from 'puppeteer-core';

const run = promisify(execFile);

export class Skip extends Error {}

// Debian's firefox-esr, headless, driven over WebDriver BiDi (puppeteer-core
// downloads no browser); a fresh profile each run. Puppeteer's profile turns
// off what would reach the network (updates, telemetry, safe browsing). A
// screenshot is of the viewport, so the window size does not matter.
export async function launchBrowser(profile) {
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.KORVAX_FIREFOX || '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: profile,
    defaultViewport: { width: 1280, height: 800 },
  });
}

export async function temporaryFolder(prefix) {
  return fs.mkdtemp(path.join(os.tmpdir(), prefix));
}

// Runs the native tool; resolves to {ok, stdout, stderr}.
export async function korvax(tool, args) {
  try {
    const { stdout, stderr } = await run(tool, args, { maxBuffer: 64 << 20 });
    return { ok: true, stdout, stderr };
  } catch (error) {
    return { ok: false, stdout: error.stdout ?? '', stderr: error.stderr ?? String(error) };
  }
}

// A PGX file: {width, height, precision, signed, samples (Int32Array)}.
export function parsePgx(bytes) {
  const end = bytes.indexOf(0x0a);
  const header = Buffer.from(bytes.subarray(0, end)).toString('latin1');
  const match = /^PG\s+(ML|LM)\s*([+-]?)\s*(\d+)\s+(\d+)\s+(\d+)\s*$/.exec(header);
  if (!match) throw new Error(`not a PGX header: ${header}`);
  const [, order, sign, depthText, widthText, heightText] = match;
  const precision = Number(depthText);
  const width = Number(widthText);
  const height = Number(heightText);
  const signed = sign === '-';
  const wide = precision > 8;
  const view = new DataView(bytes.buffer, bytes.byteOffset + end + 1);
  const samples = new Int32Array(width * height);
  for (let i = 0; i < samples.length; i++) {
    if (!wide) samples[i] = signed ? view.getInt8(i) : view.getUint8(i);
    else samples[i] = signed ? view.getInt16(2 * i, order === 'LM') : view.getUint16(2 * i, order === 'LM');
  }
  return { width, height, precision, signed, samples };
}

// A binary PGM or PPM (maxval up to 255): {width, height, channels, samples}.
export function parsePnm(bytes) {
  const text = Buffer.from(bytes.subarray(0, 64)).toString('latin1');
  const match = /^P([56])\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s/.exec(text);
  if (!match) throw new Error('not a binary PGM or PPM');
  const channels = match[1] === '5' ? 1 : 3;
  const [width, height, maxval] = [Number(match[2]), Number(match[3]), Number(match[4])];
  if (maxval > 255) throw new Error('16-bit PNM is not needed here');
  const start = match[0].length;
  return { width, height, channels, samples: bytes.subarray(start, start + width * height * channels) };
}

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

// An 8-bit grey or RGB PNG of width x height x channels samples.
export function encodePng(width, height, channels, samples) {
  const row = width * channels;
  const raw = Buffer.alloc((row + 1) * height);
  for (let y = 0; y < height; y++) raw.set(samples.subarray(y * row, (y + 1) * row), y * (row + 1) + 1);
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = [0, 0, 4, 2, 6][channels];  // grey, grey + alpha, RGB, RGBA
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
                        chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// An 8-bit, non-interlaced PNG (what a canvas saves): {width, height,
// channels, samples}.
export function decodePng(bytes) {
  const file = Buffer.from(bytes);
  let at = 8;
  let header = null;
  const data = [];
  while (at < file.length) {
    const length = file.readUInt32BE(at);
    const type = file.toString('latin1', at + 4, at + 8);
    const body = file.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9], interlace: body[12] };
    else if (type === 'IDAT') data.push(body);
    at += length + 12;
  }
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[header?.colour];
  if (!channels || header.depth !== 8 || header.interlace !== 0) throw new Error('only 8-bit non-interlaced PNG');
  const raw = zlib.inflateSync(Buffer.concat(data));
  const { width, height } = header;
  const row = width * channels;
  const samples = new Uint8Array(row * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (row + 1)];
    const line = raw.subarray(y * (row + 1) + 1, (y + 1) * (row + 1));
    for (let x = 0; x < row; x++) {
      const left = x >= channels ? samples[y * row + x - channels] : 0;
      const up = y > 0 ? samples[(y - 1) * row + x] : 0;
      const corner = x >= channels && y > 0 ? samples[(y - 1) * row + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      samples[y * row + x] = (line[x] + predicted) & 255;
    }
  }
  return { width, height, channels, samples };
}

// The page's mapping of a sample to 8 bits (web/glue/korvax_wasm.cpp): signed
// offset to unsigned, deeper planes keep their top 8 bits, shallower stretch.
export function toByte(value, precision, signed) {
  const top = 2 ** precision - 1;
  let u = signed ? value + 2 ** (precision - 1) : value;
  u = Math.min(Math.max(u, 0), top);
  if (precision >= 8) return Math.floor(u / 2 ** (precision - 8));
  return Math.floor((u * 255 + Math.floor(top / 2)) / top);
}

// The RGBA picture the page should show for the planes of an image on the
// grid area [x0, x1) x [y0, y1): grey for one or two planes, RGB for more,
// sub-sampled planes repeated.
export function expectedRgba(planes, area) {
  const width = area.x1 - area.x0;
  const height = area.y1 - area.y0;
  const rgba = new Uint8Array(width * height * 4).fill(255);
  const shown = planes.length >= 3 ? 3 : 1;
  for (let c = 0; c < shown; c++) {
    const p = planes[c];
    const px0 = Math.ceil(area.x0 / p.dx);
    const py0 = Math.ceil(area.y0 / p.dy);
    for (let y = 0; y < height; y++) {
      const row = Math.min(Math.max(Math.floor((area.y0 + y) / p.dy) - py0, 0), p.height - 1);
      for (let x = 0; x < width; x++) {
        const column = Math.min(Math.max(Math.floor((area.x0 + x) / p.dx) - px0, 0), p.width - 1);
        const v = toByte(p.samples[row * p.width + column], p.precision, p.signed);
        const at = 4 * (y * width + x);
        if (shown === 1) rgba[at] = rgba[at + 1] = rgba[at + 2] = v;
        else rgba[at + c] = v;
      }
    }
  }
  return rgba;
}

// The largest difference and the mean squared difference of two sample arrays.
export function difference(a, b) {
  let peak = 0;
  let sum = 0;
  for (let i = 0; i < a.length; i++) {
    const d = Math.abs(a[i] - b[i]);
    if (d > peak) peak = d;
    sum += d * d;
  }
  return { peak, mse: a.length ? sum / a.length : 0 };
}

export async function exists(file) {
  try {
    await fs.access(file);
    return true;
  } catch {
    return false;
  }
}

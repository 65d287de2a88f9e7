// Speed of the WebAssembly codec in the page next to the native library:
// encode and decode of the 1024 x 768 photos of ../shared/bench at 1 bit per
// pixel and lossless, timed in the worker with performance.now around the
// module's call (the best of a few runs), and the same through the native
// benchmark program (single thread) when it is built.
//
//   node web/tests/bench.mjs [--site build/wasm/web/site] [--bench build/release/bench/korvax_bench]
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';
import { serve } from './serve.mjs';
import { exists, launchBrowser, parsePnm, temporaryFolder } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, '..', '..');
const { values: options } = parseArgs({
  options: {
    site: { type: 'string', default: path.join(repository, 'build/wasm/web/site') },
    bench: { type: 'string', default: path.join(repository, 'build/release/bench/korvax_bench') },
    shared: { type: 'string', default: process.env.KORVAX_SHARED_DIR || path.join(repository, '..', 'shared') },
    runs: { type: 'string', default: '5' },
  },
});

const PHOTOS = ['kodim23', 'hubble', 'motorcycle'];
// Rate 75 is the tool's 1 bit per pixel; 2730 its lossless rate at 1024 x 768.
const SETTINGS = [
  { name: '1 bpp', rate: 75, settings: { format: 'kvx', lossless: false, bitsPerPixel: 1, irreversible: false, layers: 1 } },
  { name: 'lossless', rate: 2730, settings: { format: 'kvx', lossless: true, bitsPerPixel: 0, irreversible: false, layers: 1 } },
];

async function pageFigures(page, photo, runs) {
  const rgba = new Uint8Array(photo.width * photo.height * 4).fill(255);
  for (let i = 0; i < photo.width * photo.height; i++) rgba.set(photo.samples.subarray(3 * i, 3 * i + 3), 4 * i);
  const figures = {};
  for (const { name, settings } of SETTINGS) {
    figures[name] = await page.evaluate(async (pixels, width, height, settings, runs) => {
      const { decode, encode } = await import('./js/codec_client.js');
      const data = Uint8Array.from(atob(pixels), (c) => c.charCodeAt(0));
      let best = { encode: Infinity, decode: Infinity, bytes: 0 };
      for (let run = 0; run < runs; run++) {
        const coded = await encode(data, width, height, 4, settings);
        if (!coded.ok) throw new Error(coded.error);
        const decoded = await decode(coded.file, {});
        if (!decoded.ok) throw new Error(decoded.error);
        best = { encode: Math.min(best.encode, coded.milliseconds), decode: Math.min(best.decode, decoded.milliseconds),
                 bytes: coded.file.length };
      }
      return best;
    }, Buffer.from(rgba).toString('base64'), photo.width, photo.height, settings, runs);
  }
  return figures;
}

// The native benchmark's real time per iteration in ms, by benchmark name.
async function nativeFigures() {
  if (!(await exists(options.bench))) return null;
  const { stdout } = await promisify(execFile)(options.bench, [
    '--benchmark_filter=1024x768/rate:(75|2730)$', '--benchmark_format=json', '--benchmark_min_time=0.5',
  ], { maxBuffer: 16 << 20 });
  const figures = {};
  for (const b of JSON.parse(stdout).benchmarks) {
    const scale = { ns: 1e-6, us: 1e-3, ms: 1 }[b.time_unit] ?? 1;
    figures[b.name] = b.real_time * scale;
  }
  return figures;
}

const bench = path.join(options.shared, 'bench');
if (!(await exists(bench))) {
  console.log(`skip: ${bench} is absent`);
  process.exit(0);
}
const profile = await temporaryFolder('korvax-firefox-');
const { server, url } = await serve(options.site);
const browser = await launchBrowser(profile);
try {
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const native = await nativeFigures();
  console.log('photo        setting    bytes     page encode  native    ratio   page decode  native    ratio');
  for (const name of PHOTOS) {
    const photo = parsePnm(await fs.readFile(path.join(bench, `${name}_1024x768.ppm`)));
    const figures = await pageFigures(page, photo, Number(options.runs));
    for (const { name: setting, rate } of SETTINGS) {
      const f = figures[setting];
      const write = native?.[`BM_KorvaxWrite/${name}/1024x768/rate:${rate}`];
      const read = native?.[`BM_KorvaxRead/${name}/1024x768/rate:${rate}`];
      const cell = (ms) => (ms === undefined ? '–' : `${ms.toFixed(1)} ms`).padEnd(10);
      const ratio = (a, b) => (b === undefined ? '–' : `${(a / b).toFixed(2)}x`).padEnd(8);
      console.log(`${name.padEnd(13)}${setting.padEnd(11)}${String(f.bytes).padEnd(10)}${cell(f.encode)}   ${cell(write)}${ratio(f.encode, write)}`
                  + `${cell(f.decode)}   ${cell(read)}${ratio(f.decode, read)}`);
    }
  }
} finally {
  await browser.close();
  server.close();
  await fs.rm(profile, { recursive: true, force: true });
}

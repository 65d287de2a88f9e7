// The web page's tests in headless firefox-esr: the page served from the built
// site on 127.0.0.1, files opened through its file inputs, what it shows
// compared with the native tool's decode and description.
//
//   node web/tests/run.mjs [--site build/wasm/web/site] [--tool build/release/tools/korvax/korvax]
//                          [--shared ../shared] [--artefacts build/wasm/web-tests]
//
// Ends with one line 'browser: N passed, N failed, N skipped'; exits 1 when
// any test failed.
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { serve } from './serve.mjs';
import {
  Skip, decodePng, difference, encodePng, exists, expectedRgba, korvax, launchBrowser, parsePgx, parsePnm, temporaryFolder,
} from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, '..', '..');
const { values: options } = parseArgs({
  options: {
    site: { type: 'string', default: path.join(repository, 'build/wasm/web/site') },
    tool: { type: 'string', default: path.join(repository, 'build/release/tools/korvax/korvax') },
    shared: { type: 'string', default: process.env.KORVAX_SHARED_DIR || path.join(repository, '..', 'shared') },
    artefacts: { type: 'string', default: path.join(repository, 'build/wasm/web-tests') },
    filter: { type: 'string', default: '' },
  },
});

const CONFORMANCE_FOLDERS = ['conformance', 'conformance-b', 'interop', 'interop-c'];
const TEST_TIMEOUT_MS = 240_000;

const tests = [];
function test(name, body) {
  tests.push({ name, body });
}

// ---- The page -------------------------------------------------------------

let browser;
let siteUrl;
let scratch;

// A new tab in the browser's default context, or in context when given.
async function openPage(context = browser) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`));
  await page.goto(siteUrl, { waitUntil: 'load' });
  page.problems = problems;
  return page;
}

// Waits until the panel leaves 'busy' after an action; returns its state.
async function settled(page, panel, before) {
  await page.waitForFunction(
    (id, old) => {
      const state = document.getElementById(id).dataset.state;
      return state !== 'busy' && state !== old;
    },
    { timeout: 120_000 }, panel, before);
  return page.$eval(`#${panel}`, (element) => element.dataset.state);
}

// A settings input event makes the Convert tab convert 250 ms later. Before
// the first upload that conversion must find no picture yet, or it would
// start a second conversion right after the upload's own, and the panel
// would turn busy again under the test: a page timer set after it fires
// after it.
async function settingsTimerPassed(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
}

// Opens file through the View tab's file input; resolves to the panel state.
async function viewFile(page, file) {
  await page.click('#tab-view');
  await page.$eval('#panel-view', (element) => (element.dataset.state = 'opening'));
  const input = await page.$('#open-file');
  await input.uploadFile(file);
  return settled(page, 'panel-view', 'opening');
}

async function canvasPixels(page, id) {
  const encoded = await page.$eval(`#${id}`, (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, base64: btoa(text) };
  });
  return { width: encoded.width, height: encoded.height, rgba: new Uint8Array(Buffer.from(encoded.base64, 'base64')) };
}

// The converter's file, as its download link holds it.
async function downloadedFile(page) {
  return Buffer.from(await page.$eval('#download', async (link) => {
    const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }), 'base64');
}

async function infoPanel(page) {
  return page.$$eval('#info dd', (items) => Object.fromEntries(items.map((d) => [d.dataset.key, d.textContent])));
}

function requireShared(folder) {
  const where = path.join(options.shared, folder);
  return exists(where).then((present) => {
    if (!present) throw new Skip(`${where} is absent: set KORVAX_SHARED_DIR (or --shared) to the shared test data to run this test`);
    return where;
  });
}

async function codestreamsIn(folder) {
  const where = await requireShared(folder);
  return (await fs.readdir(where)).filter((name) => /\.(j2k|j2c|jpc|jp2|kvx)$/.test(name)).sort()
    .map((name) => path.join(where, name));
}

// The native decode of file as planes (PGX per component), or the refusal.
async function nativeDecode(file) {
  const folder = await fs.mkdtemp(path.join(scratch, 'native-'));
  const out = path.join(folder, 'out.pgx');
  const result = await korvax(options.tool, ['decode', file, out, '-q']);
  if (!result.ok) return { ok: false, error: result.stderr.trim() };
  const planes = [];
  for (let c = 0; ; c++) {
    const pgx = path.join(folder, `out-${c}.pgx`);
    if (!(await exists(pgx))) break;
    planes.push(parsePgx(await fs.readFile(pgx)));
  }
  return { ok: true, planes };
}

async function nativeInfo(file) {
  const result = await korvax(options.tool, ['info', '--json', file]);
  return JSON.parse(result.stdout);
}

// ---- Tests ----------------------------------------------------------------

// Every shared codestream: the canvas shows what the native tool decodes
// (exactly for the reversible wavelet, within a step of 8-bit display for the
// irreversible one, whose floating-point arithmetic may round apart), and the
// page refuses what the tool refuses.
for (const folder of CONFORMANCE_FOLDERS) {
  test(`decode ${folder} files like the native tool`, async () => {
    const files = await codestreamsIn(folder);
    const page = await openPage();
    const failures = [];
    let shown = 0;
    let irreversiblePeak = 0;
    for (const file of files) {
      const name = path.basename(file);
      const [native, info, state] = [await nativeDecode(file), await nativeInfo(file), await viewFile(page, file)];
      if (!native.ok) {
        if (state !== 'error') failures.push(`${name}: the tool refuses it (${native.error}) but the page shows it`);
        continue;
      }
      if (state !== 'shown') {
        failures.push(`${name}: ${await page.$eval('#view-error', (e) => e.textContent)}`);
        continue;
      }
      const canvas = await canvasPixels(page, 'view-canvas');
      const area = { x0: info.x0, y0: info.y0, x1: info.x0 + info.width, y1: info.y0 + info.height };
      const expected = expectedRgba(native.planes.map((p, c) => ({ ...p, dx: info.components[c].dx, dy: info.components[c].dy })), area);
      if (canvas.width !== info.width || canvas.height !== info.height) {
        failures.push(`${name}: canvas ${canvas.width} x ${canvas.height}, image ${info.width} x ${info.height}`);
        continue;
      }
      const { peak, mse } = difference(canvas.rgba, expected);
      const reversible = info.coding?.wavelet === '5/3';
      if (!reversible) irreversiblePeak = Math.max(irreversiblePeak, peak);
      if (reversible ? peak !== 0 : peak > 1 || mse > 0.01)
        failures.push(`${name}: canvas differs from the native decode by up to ${peak} (mean square ${mse.toFixed(4)})`);
      shown++;
    }
    if (page.problems.length) failures.push(...page.problems);
    await page.close();
    if (failures.length) throw new Error(failures.join('\n'));
    return `${shown} of ${files.length} shown, the rest refused as natively; largest 9/7 difference ${irreversiblePeak}`;
  });
}

// The full-precision planes the module hands over on request equal the
// native tool's, sample for sample, for deep and signed images too.
test('full-precision samples equal the native decode', async () => {
  const files = [...await codestreamsIn('conformance'), ...await codestreamsIn('interop')]
    .filter((f) => /p0_0[1-4]|p0_1|grey1[26]|tiny/.test(path.basename(f)));
  const page = await openPage();
  const failures = [];
  let compared = 0;
  for (const file of files) {
    const native = await nativeDecode(file);
    if (!native.ok) continue;
    const bytes = [...await fs.readFile(file)];
    const planes = await page.evaluate(async (list) => {
      const { decode } = await import('./js/codec_client.js');
      const answer = await decode(new Uint8Array(list), { samples: true });
      if (!answer.ok) return answer.error;
      return answer.planes.map((p) => ({ ...p, samples: Array.from(p.samples) }));
    }, bytes);
    const name = path.basename(file);
    if (typeof planes === 'string') {
      failures.push(`${name}: ${planes}`);
      continue;
    }
    if (planes.length !== native.planes.length) failures.push(`${name}: ${planes.length} planes, natively ${native.planes.length}`);
    native.planes.forEach((n, c) => {
      const p = planes[c];
      if (!p) return;
      const same = p.width === n.width && p.height === n.height && p.precision === n.precision && p.signed === n.signed;
      if (!same) failures.push(`${name} component ${c}: ${p.width} x ${p.height} ${p.precision}-bit, natively ${n.width} x ${n.height} ${n.precision}-bit`);
      else if (difference(p.samples, n.samples).peak !== 0) failures.push(`${name} component ${c}: samples differ`);
    });
    compared++;
  }
  await page.close();
  if (compared === 0) failures.push('no file was compared');
  if (failures.length) throw new Error(failures.join('\n'));
  return `${compared} files`;
});

// The module's region and reduce options decode what the tool's --region
// and --reduce decode, plane for plane.
test('regions and reduced resolutions equal the native decode', async () => {
  const interop = await requireShared('interop');
  const cases = [
    ['a01_rev53_lossless_rgb_640x480_r6_lrcp.j2k', { region: [100, 50, 300, 250] }, ['--region', '100,50,200,200']],
    ['a04_rev53_lossless_tiles256_rpcl.j2k', { region: [200, 200, 520, 330], reduce: 1 }, ['--region', '200,200,320,130', '--reduce', '1']],
    ['a05_irr97_prc128_pcrl.j2k', { reduce: 2 }, ['--reduce', '2']],
  ];
  const page = await openPage();
  const failures = [];
  for (const [name, request, args] of cases) {
    const file = path.join(interop, name);
    const folder = await fs.mkdtemp(path.join(scratch, 'window-'));
    const native = await korvax(options.tool, ['decode', file, path.join(folder, 'out.pgx'), ...args, '-q']);
    if (!native.ok) throw new Skip(`the library does not decode ${args.join(' ')} yet: ${native.stderr.trim()}`);
    const planes = await page.evaluate(async (list, request) => {
      const { decode } = await import('./js/codec_client.js');
      const answer = await decode(new Uint8Array(list), { ...request, samples: true });
      if (!answer.ok) return answer.error;
      return answer.planes.map((p) => ({ width: p.width, height: p.height, samples: Array.from(p.samples) }));
    }, [...await fs.readFile(file)], request);
    if (typeof planes === 'string') {
      failures.push(`${name} ${args.join(' ')}: ${planes}`);
      continue;
    }
    for (let c = 0; c < planes.length; c++) {
      const n = parsePgx(await fs.readFile(path.join(folder, `out-${c}.pgx`)));
      const p = planes[c];
      if (p.width !== n.width || p.height !== n.height || difference(p.samples, n.samples).peak !== 0)
        failures.push(`${name} ${args.join(' ')} component ${c}: ${p.width} x ${p.height}, natively ${n.width} x ${n.height}, or other samples`);
    }
  }
  await page.close();
  if (failures.length) throw new Error(failures.join('\n'));
  return `${cases.length} windows`;
});

// The info panel says what `korvax info --json` says.
test('the info panel agrees with korvax info --json', async () => {
  const files = [...await codestreamsIn('conformance'), ...await codestreamsIn('interop')];
  const page = await openPage();
  const failures = [];
  for (const file of files) {
    const name = path.basename(file);
    const info = await nativeInfo(file);
    await viewFile(page, file);
    const panel = await infoPanel(page);
    if (panel.description) throw new Skip('this build of the library has no codestream description yet');
    const expect = (key, value) => {
      if (panel[key] === undefined || !panel[key].includes(value))
        failures.push(`${name}: ${key} shows '${panel[key]}', expected '${value}'`);
    };
    expect('size', `${info.width} × ${info.height}`);
    expect('components', String(info.components.length));
    expect('precision', `${info.components[0].precision}-bit`);
    const tiles = info.tiles.across * info.tiles.down;
    expect('tiles', `= ${tiles} tile`);
    expect('progression', info.coding.progression);
    expect('layers', String(info.coding.layers));
    expect('wavelet', `${info.coding.wavelet} (`);
    expect('wavelet', `${info.coding.levels} level`);
    expect('codeblocks', `${info.coding.codeblock_width} × ${info.coding.codeblock_height}`);
    if (info.coding.codeblock_style === 0) expect('codeblock_style', 'none');
    for (const [marker, count] of Object.entries(info.markers)) expect('markers', count > 1 ? `${marker} ×${count}` : marker);
    expect('tile_parts', String(info.tile_parts));
  }
  await page.close();
  if (failures.length) throw new Error(failures.join('\n'));
  return `${files.length} files`;
});

// A picture made here (no shared data needed): smooth ramps with a little
// hash noise, channels 1 (grey) or 3.
function syntheticPicture(width, height, channels) {
  const samples = new Uint8Array(width * height * channels);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < channels; c++) {
        const noise = ((x * 7919 + y * 104729 + c * 31) * 2654435761) >>> 28;
        samples[(y * width + x) * channels + c] = (x * 255 / width + y * 128 / height + c * 60 + noise) & 255;
      }
    }
  }
  return { width, height, channels, samples };
}

// The Convert tab's first picture, converted at the form's settings.
async function convertFirst(page, png) {
  await page.click('#tab-convert');
  await settingsTimerPassed(page);
  await page.$eval('#panel-convert', (e) => (e.dataset.state = 'opening'));
  await (await page.$('#convert-file')).uploadFile(png);
  if ((await settled(page, 'panel-convert', 'opening')) !== 'converted')
    throw new Error(await page.$eval('#convert-error', (e) => e.textContent));
}

// A synthetic picture written as a PNG file in the scratch folder.
async function syntheticPng(name, width, height, channels) {
  const picture = syntheticPicture(width, height, channels);
  const png = path.join(scratch, name);
  await fs.writeFile(png, encodePng(width, height, channels, picture.samples));
  return png;
}

// An RGBA picture through a JP2 file with channel definitions: the canvas
// shows its alpha, and the info panel lists the boxes as korvax info does.
test('a JP2 file with alpha shows its opacity and its boxes', async () => {
  const picture = syntheticPicture(96, 64, 4);
  const png = path.join(scratch, 'rgba.png');
  await fs.writeFile(png, encodePng(picture.width, picture.height, 4, picture.samples));
  const jp2 = path.join(scratch, 'rgba.jp2');
  const encoded = await korvax(options.tool, ['encode', png, jp2, '--lossless', '-q']);
  if (!encoded.ok) throw new Error(`the tool cannot encode the RGBA picture: ${encoded.stderr}`);
  const page = await openPage();
  const failures = [];
  if ((await viewFile(page, jp2)) !== 'shown') failures.push('the RGBA JP2 file is not shown');
  const shown = await canvasPixels(page, 'view-canvas');
  // A canvas keeps colours premultiplied: they read back exactly where the
  // pixel is opaque; alpha everywhere.
  let wrong = 0, opaque = 0;
  for (let i = 0; i < picture.samples.length; i += 4) {
    wrong += shown.rgba[i + 3] !== picture.samples[i + 3];
    if (picture.samples[i + 3] !== 255) continue;
    opaque++;
    for (let c = 0; c < 3; c++) wrong += shown.rgba[i + c] !== picture.samples[i + c];
  }
  if (shown.width !== picture.width || wrong) failures.push(`${wrong} RGBA samples differ from the PNG's (${opaque} opaque pixels)`);
  const panel = await infoPanel(page);
  if (!(panel.jp2_boxes || '').includes('/cdef')) failures.push(`the boxes row shows '${panel.jp2_boxes}'`);
  if (!(panel.jp2_channel_3 || '').includes('opacity, whole image'))
    failures.push(`channel 3 shows '${panel.jp2_channel_3}'`);
  await page.close();
  if (failures.length) throw new Error(failures.join('\n'));
});

// Damaged and foreign files end in a clear message, and the page still works.
test('a damaged or foreign file shows a clear message', async () => {
  const picture = syntheticPicture(640, 480, 3);
  const png = path.join(scratch, 'synthetic.png');
  await fs.writeFile(png, encodePng(picture.width, picture.height, 3, picture.samples));
  const source = path.join(scratch, 'synthetic.kvx');
  const encoded = await korvax(options.tool, ['encode', png, source, '-q']);
  if (!encoded.ok) throw new Error(`the tool cannot encode the test picture: ${encoded.stderr}`);
  const bytes = await fs.readFile(source);
  // The plain codestream with SIZ declaring a size x size image and tile,
  // which the data cannot fill: planes of gigabytes the module must refuse
  // or fail to allocate without trapping.
  const huge = (size) => {
    const plain = Buffer.from(bytes.map((b) => b ^ 0x6b));
    for (const at of [8, 12, 24, 28]) plain.writeUInt32BE(size, at);
    return plain;
  };
  const cases = [
    ['huge-12000.j2k', huge(12000), /cannot be shown: \S/],
    ['huge-46000.j2k', huge(46000), /cannot be shown: \S/],
    ['cut-in-header.kvx', bytes.subarray(0, 40), /cannot be shown: .*(damaged|not a JPEG 2000)/],
    ['siz-broken.kvx', Buffer.concat([bytes.subarray(0, 8), Buffer.alloc(32, 0x94), bytes.subarray(40)]), /cannot be shown: \S/],
    ['not-an-image.jp2', Buffer.from('just some text, not a JPEG 2000 file\n'), /cannot be shown: not a JPEG 2000 file/],
    ['empty.j2k', Buffer.alloc(0), /cannot be shown: not a JPEG 2000 file/],
  ];
  const page = await openPage();
  const failures = [];
  for (const [name, contents, pattern] of cases) {
    const file = path.join(scratch, name);
    await fs.writeFile(file, contents);
    const state = await viewFile(page, file);
    const message = await page.$eval('#view-error', (e) => (e.hidden ? '' : e.textContent));
    if (state !== 'error' || !pattern.test(message)) failures.push(`${name}: state ${state}, message '${message}'`);
  }
  // A file cut in its packet data shows the picture of its complete
  // packets, with the tool's warning beside it.
  const cut = path.join(scratch, 'cut-in-data.kvx');
  await fs.writeFile(cut, bytes.subarray(0, Math.floor(bytes.length / 2)));
  const native = await korvax(options.tool, ['decode', cut, path.join(scratch, 'cut-in-data.png')]);
  const cutState = await viewFile(page, cut);
  const warning = await page.$eval('#view-warning', (e) => (e.hidden ? '' : e.textContent));
  const nativeWarning = (native.stderr.match(/warning: (partial picture: .*)/) || [])[1];
  if (cutState !== 'partial' || !nativeWarning || !warning.endsWith(nativeWarning))
    failures.push(`cut-in-data.kvx: state ${cutState}, warning '${warning}', the tool's '${nativeWarning}'`);
  // After all that the page decodes a sound file.
  if ((await viewFile(page, source)) !== 'shown') failures.push('a sound file after the damaged ones is not shown');
  if (await page.$eval('#view-warning', (e) => !e.hidden)) failures.push('the warning stays for a sound file');
  await page.close();
  if (failures.length) throw new Error(failures.join('\n'));
});

// A picture converted in the page decodes natively to what the page shows,
// at the PSNR the page reports; at 1 bpp the page writes the very file the
// tool writes, and lossless gives the picture back exactly.
test('a converted picture decodes natively to what the page shows', async () => {
  const bench = await requireShared('bench');
  const ppm = parsePnm(await fs.readFile(path.join(bench, 'kodim23_640x480.ppm')));
  const png = path.join(scratch, 'kodim23.png');
  await fs.writeFile(png, encodePng(ppm.width, ppm.height, 3, ppm.samples));
  const page = await openPage();
  await page.click('#tab-convert');
  const failures = [];
  const plain = { levels: '5', progression: 'LRCP', block: '6', tile: '0' };
  const settings = [
    { name: '1bpp.kvx', format: 'kvx', lossless: false, bpp: '1', wavelet: 'reversible', layers: '1', ...plain,
      sameAsTool: ['--bpp', '1'] },
    { name: 'lossless.kvx', format: 'kvx', lossless: true, bpp: '1', wavelet: 'reversible', layers: '1', ...plain, exact: true },
    { name: '0.5bpp-9-7-3layers.j2k', format: 'j2k', lossless: false, bpp: '0.5', wavelet: 'irreversible', layers: '3', ...plain,
      sameAsTool: ['--bpp', '0.125,0.25,0.5', '--irreversible'] },
    { name: '0.8bpp-4layers-rpcl-tiles.jp2', format: 'jp2', lossless: false, bpp: '0.8', wavelet: 'reversible', layers: '4',
      levels: '4', progression: 'RPCL', block: '5', tile: '256' },
  ];
  let first = true;
  for (const s of settings) {
    await page.$eval('#panel-convert', (e) => (e.dataset.state = 'opening'));
    await page.evaluate((s) => {
      const set = (id, value) => {
        const input = document.getElementById(id);
        if (input.type === 'checkbox') input.checked = value;
        else input.value = value;
      };
      set('format', s.format);
      set('lossless', s.lossless);
      set('bpp', s.bpp);
      set('wavelet', s.wavelet);
      set('layers', s.layers);
      set('levels', s.levels);
      set('progression', s.progression);
      set('block', s.block);
      set('tile', s.tile);
      document.getElementById('layers').dispatchEvent(new Event('input'));
    }, s);
    if (first) {
      await settingsTimerPassed(page);
      await (await page.$('#convert-file')).uploadFile(png);
      first = false;
    }
    const state = await settled(page, 'panel-convert', 'opening');
    if (state !== 'converted') {
      failures.push(`${s.name}: ${await page.$eval('#convert-error', (e) => e.textContent)}`);
      continue;
    }
    const file = await downloadedFile(page);
    const coded = path.join(scratch, s.name);
    await fs.writeFile(coded, file);
    const decodedPath = `${coded}.ppm`;
    const decoded = await korvax(options.tool, ['decode', coded, decodedPath, '-q']);
    if (!decoded.ok) {
      failures.push(`${s.name}: the tool cannot decode the page's file: ${decoded.stderr}`);
      continue;
    }
    const native = parsePnm(await fs.readFile(decodedPath));
    const shown = await canvasPixels(page, 'result-canvas');
    const rgb = new Uint8Array(native.width * native.height * 3);
    for (let i = 0; i < native.width * native.height; i++) rgb.set(shown.rgba.subarray(4 * i, 4 * i + 3), 3 * i);
    if (difference(rgb, native.samples).peak !== 0) failures.push(`${s.name}: the page shows another picture than the tool decodes`);
    const stats = await page.$$eval('#convert-stats dd', (items) => Object.fromEntries(items.map((d) => [d.dataset.key, d.textContent])));
    if (!stats.size.includes(`(${file.length} bytes)`) && !stats.size.startsWith(`${file.length} bytes`))
      failures.push(`${s.name}: size shows '${stats.size}' for ${file.length} bytes`);
    const { mse } = difference(native.samples, ppm.samples);
    const psnr = mse === 0 ? '∞' : (10 * Math.log10((255 * 255) / mse)).toFixed(2);
    if (!stats.psnr.startsWith(psnr)) failures.push(`${s.name}: PSNR shows '${stats.psnr}', natively ${psnr}`);
    if (s.exact && mse !== 0) failures.push(`${s.name}: lossless is not exact (mean square ${mse})`);
    if (!s.lossless && file.length > Math.floor((Number(s.bpp) * ppm.width * ppm.height) / 8))
      failures.push(`${s.name}: ${file.length} bytes, beyond ${s.bpp} bits per pixel`);
    // The file is coded as asked.
    const info = await nativeInfo(coded);
    const coding = info.coding ?? {};
    const want = {
      container: { kvx: 'scrambled', j2k: 'codestream', jp2: 'jp2' }[s.format], layers: Number(s.layers),
      wavelet: s.wavelet === 'reversible' ? '5/3' : '9/7', levels: Number(s.levels), progression: s.progression,
      block: 2 ** Number(s.block), tiles: s.tile === '0' ? 1 : Math.ceil(ppm.width / s.tile) * Math.ceil(ppm.height / s.tile),
    };
    const got = {
      container: info.container, layers: coding.layers, wavelet: coding.wavelet, levels: coding.levels,
      progression: coding.progression, block: coding.codeblock_width, tiles: info.tiles.across * info.tiles.down,
    };
    if (JSON.stringify(got) !== JSON.stringify(want)) failures.push(`${s.name}: coded as ${JSON.stringify(got)}, asked ${JSON.stringify(want)}`);
    if (s.sameAsTool) {
      const toolFile = path.join(scratch, `tool-${s.name}`);
      const encoded = await korvax(options.tool, ['encode', png, toolFile, ...s.sameAsTool, '-q']);
      if (!encoded.ok) failures.push(`${s.name}: the tool cannot encode: ${encoded.stderr}`);
      else if (!file.equals(await fs.readFile(toolFile))) failures.push(`${s.name}: the page's file differs from the tool's`);
    }
  }
  if (page.problems.length) failures.push(...page.problems);
  await page.close();
  if (failures.length) throw new Error(failures.join('\n'));
  return `${settings.length} settings`;
});

// A grey picture of an odd size goes through the page's grey path: lossless
// comes back exactly from the native decoder, and a lossy file decodes
// natively to what the page shows.
test('a grey picture of an odd size converts and decodes natively', async () => {
  const picture = syntheticPicture(301, 203, 1);
  const png = path.join(scratch, 'grey.png');
  await fs.writeFile(png, encodePng(picture.width, picture.height, 1, picture.samples));
  const page = await openPage();
  await page.click('#tab-convert');
  const failures = [];
  let first = true;
  for (const [name, lossless, bpp] of [['grey-lossless.j2k', true, '1'], ['grey-0.8bpp.j2k', false, '0.8']]) {
    await page.$eval('#panel-convert', (e) => (e.dataset.state = 'opening'));
    await page.evaluate((lossless, bpp) => {
      document.getElementById('format').value = 'j2k';
      document.getElementById('lossless').checked = lossless;
      document.getElementById('bpp').value = bpp;
      document.getElementById('bpp').dispatchEvent(new Event('input'));
    }, lossless, bpp);
    if (first) await settingsTimerPassed(page);
    if (first) await (await page.$('#convert-file')).uploadFile(png);
    first = false;
    if ((await settled(page, 'panel-convert', 'opening')) !== 'converted') {
      failures.push(`${name}: ${await page.$eval('#convert-error', (e) => e.textContent)}`);
      continue;
    }
    const coded = path.join(scratch, name);
    await fs.writeFile(coded, await downloadedFile(page));
    const native = await nativeDecode(coded);
    if (!native.ok) {
      failures.push(`${name}: ${native.error}`);
      continue;
    }
    const [plane] = native.planes;
    if (native.planes.length !== 1 || plane.width !== picture.width || plane.height !== picture.height) {
      failures.push(`${name}: decodes natively to ${native.planes.length} planes of ${plane.width} x ${plane.height}`);
      continue;
    }
    const shown = await canvasPixels(page, 'result-canvas');
    const grey = shown.rgba.filter((_, i) => i % 4 === 0);
    if (difference(grey, plane.samples).peak !== 0) failures.push(`${name}: the page shows another picture than the tool decodes`);
    if (lossless && difference(plane.samples, picture.samples).peak !== 0) failures.push(`${name}: not lossless`);
  }
  await page.close();
  if (failures.length) throw new Error(failures.join('\n'));
});

// The Convert tab's result of the previous picture or settings goes at once
// when a new picture is on its way, and a form value out of range is told in
// the page's words before anything is coded.
test('Convert clears a stale result and validates its form in its own words', async () => {
  const png = await syntheticPng('stale.png', 160, 120, 3);
  const notPicture = path.join(scratch, 'not-a-picture.png');
  await fs.writeFile(notPicture, 'plain text, not a PNG');
  const page = await openPage();
  await convertFirst(page, png);
  const shown = () => page.evaluate(() => ({
    download: !document.getElementById('download').hidden,
    figures: document.querySelectorAll('#convert-stats dd').length,
    decoded: document.getElementById('result-canvas').width,
    error: document.getElementById('convert-error').hidden ? '' : document.getElementById('convert-error').textContent,
  }));
  const failures = [];
  const before = await shown();
  if (!before.download || before.figures === 0 || before.decoded !== 160) failures.push(`no result to start from: ${JSON.stringify(before)}`);

  // Out of range: refused in the page's words, the old result cleared.
  const cases = [
    ['bpp', '-3', 'Bits per pixel takes a number from 0.01 to 24'],
    ['bpp', '0', 'Bits per pixel takes a number from 0.01 to 24'],
    ['bpp', '30', 'Bits per pixel takes a number from 0.01 to 24'],
    ['bpp', '', 'Bits per pixel takes a number from 0.01 to 24'],
    ['layers', '40', 'Layers takes a whole number from 1 to 32'],
    ['layers', '2.5', 'Layers takes a whole number from 1 to 32'],
    ['levels', '33', 'Levels takes a whole number from 0 to 32'],
  ];
  for (const [id, value, words] of cases) {
    await page.$eval('#panel-convert', (e) => (e.dataset.state = 'opening'));
    await page.evaluate((id, value) => {
      const input = document.getElementById(id);
      input.value = value;
      input.dispatchEvent(new Event('input'));
    }, id, value);
    const state = await settled(page, 'panel-convert', 'opening');
    const now = await shown();
    const invalid = await page.$eval(`#${id}`, (e) => e.getAttribute('aria-invalid'));
    if (state !== 'invalid' || now.error !== words || now.download || now.figures || now.decoded || invalid !== 'true')
      failures.push(`${id} = '${value}': state ${state}, ${JSON.stringify(now)}, aria-invalid ${invalid}`);
    if (/--|invalid argument/.test(now.error)) failures.push(`${id} = '${value}': a flag or the library's words: ${now.error}`);
    // Back to a valid value for the next case.
    await page.evaluate((id) => {
      document.getElementById(id).value = { bpp: '1', layers: '1', levels: '5' }[id];
    }, id);
  }
  // 31 and 32 levels are offered and coded.
  await page.$eval('#panel-convert', (e) => (e.dataset.state = 'opening'));
  await page.evaluate(() => {
    document.getElementById('levels').value = '32';
    document.getElementById('levels').dispatchEvent(new Event('input'));
  });
  if ((await settled(page, 'panel-convert', 'opening')) !== 'converted')
    failures.push(`32 levels: ${await page.$eval('#convert-error', (e) => e.textContent)}`);

  // A new picture: at the first sign of work nothing of the last one shows.
  await page.evaluate(() => {
    const panel = document.getElementById('panel-convert');
    window.firstBusy = null;
    new MutationObserver((records, observer) => {
      if (panel.dataset.state !== 'busy') return;
      window.firstBusy = {
        download: !document.getElementById('download').hidden,
        figures: document.querySelectorAll('#convert-stats dd').length,
        decoded: document.getElementById('result-canvas').width,
      };
      observer.disconnect();
    }).observe(panel, { attributes: true, attributeFilter: ['data-state'] });
  });
  await page.$eval('#panel-convert', (e) => (e.dataset.state = 'opening'));
  await (await page.$('#convert-file')).uploadFile(png);
  await settled(page, 'panel-convert', 'opening');
  const firstBusy = await page.evaluate(() => window.firstBusy);
  if (!firstBusy || firstBusy.download || firstBusy.figures || firstBusy.decoded)
    failures.push(`while the new picture encodes the old result shows: ${JSON.stringify(firstBusy)}`);
  // A file the browser cannot decode leaves no picture, result or zoom behind.
  await page.$eval('#panel-convert', (e) => (e.dataset.state = 'opening'));
  await (await page.$('#convert-file')).uploadFile(notPicture);
  const failed = await settled(page, 'panel-convert', 'opening');
  const after = await shown();
  const original = await page.$eval('#original-canvas', (c) => c.width);
  if (failed !== 'error' || after.download || after.figures || after.decoded || original !== 0)
    failures.push(`after a failed open: state ${failed}, ${JSON.stringify(after)}, original ${original} wide`);
  await page.close();
  if (failures.length) throw new Error(failures.join('\n'));
});

// The controls say what they can do, a narrow window keeps the pictures
// usable, and compare 1:1 shows both pictures at their own size panning
// together.
test('controls, narrow windows and the synced 1:1 comparison', async () => {
  const png = await syntheticPng('compare.png', 900, 700, 3);
  const page = await openPage();
  const failures = [];
  // Before any file the View tab's picture controls are disabled and look it.
  const controls = await page.$$eval(['#fit', '#actual', '#zoom-in', '#zoom-out', '#save-png'].join(','),
    (buttons) => buttons.map((b) => ({ id: b.id, disabled: b.disabled, opacity: Number(getComputedStyle(b).opacity) })));
  for (const c of controls) if (!c.disabled || c.opacity >= 1) failures.push(`${c.id} looks usable before a file: ${JSON.stringify(c)}`);
  // A failed open leaves no zoom figure.
  const broken = path.join(scratch, 'broken.j2k');
  await fs.writeFile(broken, Buffer.from([0xff, 0x4f, 0xff, 0x51, 0, 1, 2]));
  await viewFile(page, broken);
  const zoom = await page.$eval('#zoom-level', (e) => e.textContent);
  if (zoom !== '–') failures.push(`after a failed open the zoom reads ${zoom}`);

  await convertFirst(page, png);
  await page.click('#compare-actual');
  const panned = await page.evaluate(async () => {
    const [a, b] = document.querySelectorAll('#convert-stage .pane');
    a.scrollLeft = 200;
    a.scrollTop = 150;
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const canvas = document.getElementById('result-canvas').getBoundingClientRect();
    return { left: b.scrollLeft, top: b.scrollTop, shownWidth: Math.round(canvas.width) };
  });
  if (panned.left !== 200 || panned.top !== 150 || panned.shownWidth !== 900)
    failures.push(`compare 1:1: the panes do not pan together at 1:1: ${JSON.stringify(panned)}`);
  await page.click('#compare-actual');
  // At 420 pixels wide the panes stack and the picture keeps the width.
  await page.setViewport({ width: 420, height: 800 });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const narrow = await page.$eval('#original-canvas', (c) => Math.round(c.getBoundingClientRect().width));
  if (narrow < 300) failures.push(`at 420 px the picture is ${narrow} px wide`);
  await page.close();
  if (failures.length) throw new Error(failures.join('\n'));
});

// The resolution selector decodes at reduced resolution what the native tool
// decodes with --reduce; where the library does not decode reduced yet the
// page says so and keeps the full picture.
test('the resolution selector decodes at reduced resolution', async () => {
  const file = path.join(await requireShared('interop'), 'a01_rev53_lossless_rgb_640x480_r6_lrcp.j2k');
  const page = await openPage();
  if ((await viewFile(page, file)) !== 'shown') throw new Error('the file is not shown');
  if (await page.$eval('#reduce', (e) => e.disabled)) throw new Skip('no resolution levels without a codestream description');
  await page.$eval('#panel-view', (e) => (e.dataset.state = 'opening'));
  await page.select('#reduce', '2');
  const state = await settled(page, 'panel-view', 'opening');
  const folder = await fs.mkdtemp(path.join(scratch, 'reduce-'));
  const native = await korvax(options.tool, ['decode', file, path.join(folder, 'out.pgx'), '--reduce', '2', '-q']);
  const failures = [];
  if (!native.ok) {
    const message = await page.$eval('#view-error', (e) => e.textContent);
    if (state !== 'error' || !/resolution 1\/4 cannot be shown: \S/.test(message)) failures.push(`state ${state}, message '${message}'`);
    const canvas = await page.$eval('#view-canvas', (c) => [c.hidden, c.width, c.height]);
    if (canvas[0] || canvas[1] !== 640 || canvas[2] !== 480) failures.push(`the full picture is gone: ${canvas}`);
    if ((await page.$eval('#reduce', (e) => e.value)) !== '0') failures.push('the selector does not go back to full');
  } else {
    const planes = [];
    for (let c = 0; c < 3; c++) planes.push({ ...parsePgx(await fs.readFile(path.join(folder, `out-${c}.pgx`))), dx: 1, dy: 1 });
    const shown = await canvasPixels(page, 'view-canvas');
    if (state !== 'shown' || shown.width !== 160 || shown.height !== 120) failures.push(`state ${state}, canvas ${shown.width} x ${shown.height}`);
    else if (difference(shown.rgba, expectedRgba(planes, { x0: 0, y0: 0, x1: 160, y1: 120 })).peak !== 0)
      failures.push('the reduced picture differs from the native decode');
  }
  await page.close();
  if (failures.length) throw new Error(failures.join('\n'));
  return native.ok ? 'compared with korvax decode --reduce 2' : 'the library refuses reduced decoding, and the page says so';
});

// A picture of more than 4 M pixels shows a decode at reduced resolution
// first (where the library decodes one), then the whole picture, which is
// the native decode.
test('a large picture shows a preview, then the whole picture', async () => {
  const picture = syntheticPicture(2600, 2000, 1);
  const pgm = path.join(scratch, 'large.pgm');
  await fs.writeFile(pgm, Buffer.concat([Buffer.from(`P5\n${picture.width} ${picture.height}\n255\n`), picture.samples]));
  const file = path.join(scratch, 'large.j2k');
  const encoded = await korvax(options.tool, ['encode', pgm, file, '--bpp', '0.5', '-q']);
  if (!encoded.ok) throw new Error(`the tool cannot encode the test picture: ${encoded.stderr}`);
  const page = await openPage();
  const state = await viewFile(page, file);
  const preview = await page.$eval('#panel-view', (e) => e.dataset.preview ?? 'none');
  const shown = await canvasPixels(page, 'view-canvas');
  await page.close();
  if (state !== 'shown') throw new Error(`state ${state}`);
  const native = await nativeDecode(file);
  if (!native.ok) throw new Error(native.error);
  const expected = expectedRgba([{ ...native.planes[0], dx: 1, dy: 1 }], { x0: 0, y0: 0, x1: 2600, y1: 2000 });
  if (shown.width !== 2600 || shown.height !== 2000 || difference(shown.rgba, expected).peak !== 0)
    throw new Error(`the whole picture (${shown.width} x ${shown.height}) is not the native decode`);
  const reduces = (await korvax(options.tool, ['decode', file, path.join(scratch, 'large-reduced.pgm'), '--reduce', '2', '-q'])).ok;
  if (preview !== (reduces ? '1/4' : 'none')) throw new Error(`preview ${preview}, though the library ${reduces ? 'decodes' : 'refuses'} --reduce 2`);
  return `preview ${preview}`;
});

// Save as PNG writes the picture the canvas shows, pixel for pixel.
test('save as PNG writes what the canvas shows', async () => {
  const picture = syntheticPicture(640, 480, 3);
  const png = path.join(scratch, 'to-save.png');
  await fs.writeFile(png, encodePng(picture.width, picture.height, 3, picture.samples));
  const source = path.join(scratch, 'to-save.kvx');
  const encoded = await korvax(options.tool, ['encode', png, source, '--rate', '40', '-q']);
  if (!encoded.ok) throw new Error(`the tool cannot encode the test picture: ${encoded.stderr}`);
  const downloads = await fs.mkdtemp(path.join(scratch, 'downloads-'));
  // A context of its own that saves downloads into that folder without asking.
  const context = await browser.createBrowserContext({ downloadBehavior: { policy: 'allow', downloadPath: downloads } });
  const page = await openPage(context);
  if ((await viewFile(page, source)) !== 'shown') throw new Error('the file is not shown');
  const shown = await canvasPixels(page, 'view-canvas');
  await page.click('#save-png');
  const saved = path.join(downloads, 'to-save.png');
  for (let wait = 0; wait < 100 && !(await exists(saved)); wait++) await new Promise((r) => setTimeout(r, 100));
  if (!(await exists(saved))) throw new Error(`no to-save.png among the downloads: ${await fs.readdir(downloads)}`);
  await context.close();
  const file = decodePng(await fs.readFile(saved));
  if (file.width !== shown.width || file.height !== shown.height || file.channels !== 4)
    throw new Error(`the PNG is ${file.width} x ${file.height} with ${file.channels} channels`);
  if (difference(file.samples, shown.rgba).peak !== 0) throw new Error('the PNG differs from the canvas');
});

// A JPEG, decoded by the browser, converts like a PNG: the native decode of
// the page's file is what the page shows.
test('a JPEG picture converts and decodes natively', async () => {
  const page = await openPage();
  const jpeg = Buffer.from(await page.evaluate(async () => {
    const canvas = new OffscreenCanvas(800, 600);
    const context = canvas.getContext('2d');
    const gradient = context.createLinearGradient(0, 0, 800, 600);
    gradient.addColorStop(0, '#1f6feb');
    gradient.addColorStop(1, '#f0a020');
    context.fillStyle = gradient;
    context.fillRect(0, 0, 800, 600);
    context.fillStyle = '#202020';
    context.font = '120px sans-serif';
    context.fillText('KORVAX', 120, 340);
    const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 })).arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }), 'base64');
  const file = path.join(scratch, 'picture.jpg');
  await fs.writeFile(file, jpeg);
  await page.click('#tab-convert');
  await page.$eval('#panel-convert', (e) => (e.dataset.state = 'opening'));
  await (await page.$('#convert-file')).uploadFile(file);
  if ((await settled(page, 'panel-convert', 'opening')) !== 'converted')
    throw new Error(await page.$eval('#convert-error', (e) => e.textContent));
  const coded = path.join(scratch, 'picture.kvx');
  await fs.writeFile(coded, await downloadedFile(page));
  const native = await nativeDecode(coded);
  if (!native.ok) throw new Error(native.error);
  const shown = await canvasPixels(page, 'result-canvas');
  await page.close();
  const expected = expectedRgba(native.planes.map((p) => ({ ...p, dx: 1, dy: 1 })), { x0: 0, y0: 0, x1: 800, y1: 600 });
  if (difference(shown.rgba, expected).peak !== 0) throw new Error('the page shows another picture than the tool decodes');
});

// A screenshot of each tab with a picture in it, for CI's artefacts.
test('screenshots of both tabs', async () => {
  const bench = await requireShared('bench');
  await fs.mkdir(options.artefacts, { recursive: true });
  const photo = path.join(scratch, 'kodim23.kvx');
  const encoded = await korvax(options.tool, ['encode', path.join(bench, 'kodim23_1024x768.ppm'), photo, '--rate', '150', '-q']);
  if (!encoded.ok) throw new Error(`the tool cannot encode the photo: ${encoded.stderr}`);
  const page = await openPage();
  const state = await viewFile(page, photo);
  if (state !== 'shown') throw new Error(`the view tab's picture is not shown (${state})`);
  const view = path.join(options.artefacts, 'korvax-web-view.png');
  await page.screenshot({ path: view });
  await page.click('#tab-convert');
  const ppm = parsePnm(await fs.readFile(path.join(bench, 'motorcycle_640x480.ppm')));
  const png = path.join(scratch, 'motorcycle.png');
  await fs.writeFile(png, encodePng(ppm.width, ppm.height, 3, ppm.samples));
  await page.evaluate(() => {
    document.getElementById('bpp').value = '0.5';
    document.getElementById('wavelet').value = 'irreversible';
    document.getElementById('format').value = 'jp2';
  });
  await page.$eval('#panel-convert', (e) => (e.dataset.state = 'opening'));
  await (await page.$('#convert-file')).uploadFile(png);
  if ((await settled(page, 'panel-convert', 'opening')) !== 'converted') throw new Error('the picture is not converted');
  const convert = path.join(options.artefacts, 'korvax-web-convert.png');
  await page.screenshot({ path: convert });
  await page.close();
  return `${path.relative(repository, view)}, ${path.relative(repository, convert)}`;
});

// ---- Runner ---------------------------------------------------------------

async function main() {
  if (!(await exists(path.join(options.site, 'korvax.wasm')))) {
    console.error(`no built site in ${options.site}: run cmake --workflow --preset wasm first`);
    process.exit(2);
  }
  if (!(await exists(options.tool))) {
    console.error(`no native tool at ${options.tool}: build the release preset first`);
    process.exit(2);
  }
  scratch = await temporaryFolder('korvax-web-');
  const profile = await temporaryFolder('korvax-firefox-');
  const { server, url } = await serve(options.site);
  siteUrl = url;
  browser = await launchBrowser(profile);
  const counts = { passed: 0, failed: 0, skipped: 0 };
  try {
    for (const { name, body } of tests) {
      if (options.filter && !name.includes(options.filter)) continue;
      const started = Date.now();
      let timer;
      try {
        const note = await Promise.race([
          body(),
          new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`timed out after ${TEST_TIMEOUT_MS / 1000} s`)), TEST_TIMEOUT_MS);
          }),
        ]);
        counts.passed++;
        console.log(`ok    ${name}${note ? ` (${note})` : ''} [${Date.now() - started} ms]`);
      } catch (error) {
        if (error instanceof Skip) {
          counts.skipped++;
          console.log(`skip  ${name}: ${error.message}`);
        } else {
          counts.failed++;
          console.log(`FAIL  ${name}:\n      ${String(error.message).split('\n').join('\n      ')}`);
        }
      } finally {
        clearTimeout(timer);
      }
    }
  } finally {
    await browser.close();
    server.close();
    await fs.rm(scratch, { recursive: true, force: true });
    await fs.rm(profile, { recursive: true, force: true });
  }
  console.log(`browser: ${counts.passed} passed, ${counts.failed} failed, ${counts.skipped} skipped`);
  process.exit(counts.failed ? 1 : 0);
}

await main();

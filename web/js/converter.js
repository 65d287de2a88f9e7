// The Convert tab: a PNG or JPEG picture (decoded by the browser) into a
// JPEG 2000 file with the chosen settings, decoded again beside the original
// with the file's size and PSNR. Every change of a setting codes it anew.
import { decode, encode } from './codec_client.js';
import { acceptDrops, baseName, drawRgba, failer, fillList, formatBytes, showError, statusLine } from './ui.js';

const $ = (id) => document.getElementById(id);

// Peak signal-to-noise ratio in dB over the channels both pictures code
// (RGB, or one for grey) of two RGBA buffers; Infinity when they are equal.
export function psnr(a, b, channels) {
  let sum = 0;
  let count = 0;
  for (let i = 0; i < a.length; i += 4) {
    for (let c = 0; c < channels; c++) {
      const d = a[i + c] - b[i + c];
      sum += d * d;
    }
    count += channels;
  }
  if (sum === 0) return Infinity;
  return 10 * Math.log10((255 * 255 * count) / sum);
}

// Grey pixels (R = G = B everywhere) go to the codec as one channel.
function codecPixels(rgba) {
  let grey = true;
  for (let i = 0; i < rgba.length && grey; i += 4) grey = rgba[i] === rgba[i + 1] && rgba[i] === rgba[i + 2];
  if (!grey) return { pixels: new Uint8Array(rgba), channels: 4 };
  const pixels = new Uint8Array(rgba.length / 4);
  for (let i = 0; i < pixels.length; i++) pixels[i] = rgba[4 * i];
  return { pixels, channels: 1 };
}

export function setUpConverter() {
  const panel = $('panel-convert');
  const status = statusLine($('convert-progress'), $('convert-status'));
  const errorBox = $('convert-error');
  const fail = failer(panel, errorBox, status);
  const original = $('original-canvas');
  const result = $('result-canvas');
  const download = $('download');
  const settingsInputs = ['format', 'lossless', 'bpp', 'wavelet', 'layers', 'levels', 'progression', 'block', 'tile'].map($);
  let picture = null;  // {name, width, height, rgba, pixels, channels}
  let running = false;
  let again = false;
  let timer = 0;

  // The form's values checked in the page's own words before anything is
  // coded: the message for the first input out of range, or ''.
  const LIMITS = [
    ['bpp', 'Bits per pixel', 0.01, 24, false],
    ['layers', 'Layers', 1, 32, true],
    ['levels', 'Levels', 0, 32, true],
  ];
  function invalidSetting() {
    let message = '';
    for (const [id, name, low, high, whole] of LIMITS) {
      const input = $(id);
      const value = Number(input.value);
      const bad = !input.disabled && (input.value.trim() === '' || !Number.isFinite(value) || value < low ||
                                      value > high || (whole && !Number.isInteger(value)));
      input.setAttribute('aria-invalid', String(bad));
      if (bad && !message) message = `${name} takes ${whole ? 'a whole number' : 'a number'} from ${low} to ${high}`;
    }
    return message;
  }

  // What shows the previous file goes at once when a new one is on its way
  // or the settings cannot make one: the decoded picture, its figures and
  // the download.
  function clearResult(caption) {
    download.hidden = true;
    fillList($('convert-stats'), []);
    result.width = 0;
    result.height = 0;
    $('result-caption').textContent = caption;
  }

  function settings() {
    return {
      format: $('format').value,
      lossless: $('lossless').checked,
      bitsPerPixel: Number($('bpp').value),
      irreversible: $('wavelet').value === 'irreversible',
      layers: Number($('layers').value),
      levels: Number($('levels').value),
      progression: $('progression').value,
      blockExp: Number($('block').value),
      tile: Number($('tile').value),
    };
  }

  function syncControls() {
    // Lossless is the 5/3 wavelet taking every pass in one layer.
    const lossless = $('lossless').checked;
    for (const id of ['bpp', 'wavelet', 'layers']) $(id).disabled = lossless;
    if (lossless) {
      $('wavelet').value = 'reversible';
      $('layers').value = '1';
    }
  }

  async function convert() {
    if (!picture) return;
    if (running) {
      again = true;
      return;
    }
    const invalid = invalidSetting();
    if (invalid) {
      clearResult('');
      fail(invalid);
      panel.dataset.state = 'invalid';
      return;
    }
    running = true;
    panel.dataset.state = 'busy';
    const chosen = settings();
    showError(errorBox, '');
    clearResult('(encoding…)');
    status.busy('encoding…');
    const coded = await encode(picture.pixels, picture.width, picture.height, picture.channels, chosen,
                               (p) => status.busy(`${p.stage}…`, p.fraction));
    let failure = coded.ok ? '' : `cannot encode: ${coded.error}`;
    let decoded = null;
    if (coded.ok) {
      status.busy('decoding the result…');
      decoded = await decode(coded.file, {});
      if (!decoded.ok) failure = `the file cannot be decoded again: ${decoded.error}`;
    }
    if (failure) {
      clearResult('');
      fail(failure);
    } else {
      $('result-caption').textContent = '';
      drawRgba(result, decoded.width, decoded.height, decoded.rgba);
      const quality = psnr(picture.rgba, decoded.rgba, picture.channels === 1 ? 1 : 3);
      const bits = (8 * coded.file.length) / (picture.width * picture.height);
      const raw = picture.width * picture.height * (picture.channels === 1 ? 1 : 3);
      fillList($('convert-stats'), [
        ['size', 'file size', formatBytes(coded.file.length)],
        ['bpp', 'bits per pixel', bits.toFixed(3)],
        ['ratio', 'compression', `${(raw / coded.file.length).toFixed(1)} : 1`],
        ['psnr', 'PSNR', Number.isFinite(quality) ? `${quality.toFixed(2)} dB` : '∞ (lossless)'],
        ['encode_ms', 'encoded in', `${coded.milliseconds.toFixed(0)} ms`],
        ['decode_ms', 'decoded in', `${decoded.milliseconds.toFixed(0)} ms`],
      ]);
      URL.revokeObjectURL(download.href);
      download.href = URL.createObjectURL(new Blob([coded.file], { type: 'application/octet-stream' }));
      download.download = `${baseName(picture.name)}.${chosen.format}`;
      download.textContent = `Download ${download.download}`;
      download.hidden = false;
      status.done(`${picture.width} × ${picture.height}, ${picture.channels === 1 ? 'grey' : 'RGB'}`);
      panel.dataset.state = 'converted';
    }
    running = false;
    if (again) {
      again = false;
      convert();
    }
  }

  async function open(file) {
    showError(errorBox, '');
    clearResult('(reading the new picture…)');
    status.busy(`reading ${file.name}…`);
    let bitmap;
    try {
      bitmap = await createImageBitmap(file);
    } catch {
      picture = null;  // the previous picture is no longer the one asked for
      original.width = 0;
      original.height = 0;
      $('original-size').textContent = '';
      clearResult('');
      fail(`${file.name} is not a picture this browser decodes (PNG or JPEG)`);
      return;
    }
    original.width = bitmap.width;
    original.height = bitmap.height;
    const context = original.getContext('2d', { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0);
    const rgba = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
    picture = { name: file.name, width: bitmap.width, height: bitmap.height, rgba, ...codecPixels(rgba) };
    $('original-size').textContent = `${bitmap.width} × ${bitmap.height}, ${formatBytes(file.size)}`;
    $('convert-hint').hidden = true;
    convert();
  }

  $('convert-file').addEventListener('change', (event) => {
    const chosen = event.target.files?.[0];
    if (chosen) open(chosen);
    event.target.value = '';
  });
  acceptDrops($('convert-stage'), open);
  for (const input of settingsInputs) {
    input.addEventListener('input', () => {
      syncControls();
      clearTimeout(timer);
      timer = setTimeout(convert, 250);
    });
  }
  // compare 1:1: both panes show their pictures at their own size and pan
  // together, so that the artefacts can be seen beside the original.
  const stage = $('convert-stage');
  const panes = [...stage.querySelectorAll('.pane')];
  $('compare-actual').addEventListener('change', (event) => stage.classList.toggle('actual', event.target.checked));
  for (const pane of panes) {
    pane.addEventListener('scroll', () => {
      for (const other of panes) {
        // Equal positions fire no scroll event: the echo ends there.
        if (other !== pane && (other.scrollLeft !== pane.scrollLeft || other.scrollTop !== pane.scrollTop)) {
          other.scrollLeft = pane.scrollLeft;
          other.scrollTop = pane.scrollTop;
        }
      }
    });
  }
  syncControls();
  panel.dataset.state = 'empty';
}

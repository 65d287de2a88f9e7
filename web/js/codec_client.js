// The page's side of the codec worker: one request at a time per call, each
// answered by a promise; progress notes go to the caller's onProgress.
let worker = null;
let nextId = 1;
const pending = new Map();

function start() {
  worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
  worker.onmessage = (event) => {
    const message = event.data;
    const request = pending.get(message.id);
    if (!request) return;
    if (message.progress) {
      request.onProgress?.(message.progress);
      return;
    }
    pending.delete(message.id);
    request.resolve(message);
  };
  // The worker itself failed (its script did not load, or it died): every
  // open request fails with the browser's words, and the next one starts anew.
  worker.onerror = (event) => {
    event.preventDefault();
    const text = `the codec could not run: ${event.message || 'the worker failed to start'}`;
    for (const request of pending.values()) request.resolve({ ok: false, error: text });
    pending.clear();
    worker.terminate();
    worker = null;
  };
}

function call(message, transfer = [], onProgress = null) {
  if (!worker) start();
  const id = nextId++;
  return new Promise((resolve) => {
    pending.set(id, { resolve, onProgress });
    worker.postMessage({ ...message, id }, transfer);
  });
}

// Decodes a file's bytes; options {reduce, region: [x0, y0, x1, y1], maxLayers,
// samples}. Resolves to {ok, width, height, rgba, info, planes?, milliseconds}
// or {ok: false, error}.
export function decode(bytes, options = {}, onProgress = null) {
  return call({ op: 'decode', bytes, options }, [], onProgress);
}

// Resolves to {ok, info, reason, text}: the structure and the decoder's verdict.
export function describe(bytes) {
  return call({ op: 'describe', bytes });
}

// Encodes pixels (Uint8Array of width x height x channels, channels 1 or 4)
// with {format: 'kvx'|'j2k'|'jp2', lossless, bitsPerPixel, layers, irreversible,
// levels, progression: 'LRCP'..'CPRL', blockExp (code-blocks 2^blockExp square),
// tile (tiles tile x tile, 0: one)}; what is left out takes the tool's default.
// Resolves to {ok, file, milliseconds} or {ok: false, error}.
export function encode(pixels, width, height, channels, settings, onProgress = null) {
  return call({ op: 'encode', pixels, width, height, channels, ...settings }, [], onProgress);
}

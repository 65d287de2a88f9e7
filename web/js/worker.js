// The codec's worker: the WebAssembly module runs here, so that decoding and
// encoding never block the page. Requests are {id, op, ...}; the answer is
// {id, ok, ...} or {id, ok: false, error}, preceded by {id, progress} notes.
import createKorvax from '../korvax.js';

let instance = null;

// A module that trapped (a fault the library did not turn into a reason) may
// be left in any state: the next request starts a fresh one.
async function korvax() {
  if (!instance) instance = createKorvax();
  return instance;
}

function progress(id, stage, fraction) {
  self.postMessage({ id, progress: { stage, fraction } });
}

// The module's heap cannot take a request's bytes: the module itself is fine.
class OutOfMemory extends Error {}

// Copies bytes into the module's heap for the length of fn(pointer).
function withBytes(m, bytes, fn) {
  const pointer = m._kvx_alloc(Math.max(bytes.length, 1));
  if (!pointer) throw new OutOfMemory(`beyond the codec's limits: no memory for ${bytes.length} bytes`);
  try {
    m.HEAPU8.set(bytes, pointer);
    return fn(pointer);
  } finally {
    m._kvx_free(pointer);
  }
}

// A result's reason code and its text (empty on success).
function verdict(m, result) {
  const reason = m._kvx_result_reason(result);
  const text = m.UTF8ToString(m._kvx_result_text(result));
  return { reason, text };
}

function resultBytes(m, result) {
  const pointer = m._kvx_result_bytes(result);
  const size = m._kvx_result_size(result);
  return m.HEAPU8.slice(pointer, pointer + size);
}

function describe(m, bytes) {
  return withBytes(m, bytes, (pointer) => {
    const result = m._kvx_describe(pointer, bytes.length);
    try {
      const { reason, text } = verdict(m, result);
      const json = m.UTF8ToString(m._kvx_result_json(result));
      let info = null;
      if (json && json.startsWith('{')) info = JSON.parse(json);
      return { reason, text: reason === 0 ? '' : text, info };
    } finally {
      m._kvx_result_free(result);
    }
  });
}

function planes(m, result) {
  const count = m._kvx_result_components(result);
  const fields = m._kvx_alloc(32);
  const out = [];
  try {
    for (let c = 0; c < count; c++) {
      if (!m._kvx_result_component(result, c, fields)) break;
      const [x0, y0, width, height, dx, dy, precision, signed] = m.HEAP32.subarray(fields >> 2, (fields >> 2) + 8);
      const start = m._kvx_result_samples(result, c) >> 2;
      out.push({ x0, y0, width, height, dx, dy, precision, signed: signed !== 0,
                 samples: m.HEAP32.slice(start, start + width * height) });
    }
  } finally {
    m._kvx_free(fields);
  }
  return out;
}

function decode(m, id, bytes, options) {
  const region = options.region;
  return withBytes(m, bytes, (pointer) => {
    progress(id, 'decoding', 0.2);
    const started = performance.now();
    const result = m._kvx_decode(pointer, bytes.length, options.reduce | 0, region ? 1 : 0,
                                 region ? region[0] : 0, region ? region[1] : 0,
                                 region ? region[2] : 0, region ? region[3] : 0,
                                 options.maxLayers | 0, options.samples ? 1 : 0);
    const milliseconds = performance.now() - started;
    try {
      const { reason, text } = verdict(m, result);
      if (reason !== 0) return { ok: false, reason, error: text };
      progress(id, 'preparing the picture', 0.9);
      const width = m._kvx_result_width(result);
      const height = m._kvx_result_height(result);
      const components = m._kvx_result_components(result);
      const answer = { ok: true, width, height, components, rgba: resultBytes(m, result), milliseconds };
      const warning = m.UTF8ToString(m._kvx_result_warning(result));
      if (warning) answer.warning = `partial picture: ${warning}`;
      if (options.samples) answer.planes = planes(m, result);
      return answer;
    } finally {
      m._kvx_result_free(result);
    }
  });
}

const FORMATS = { j2k: 0, kvx: 1, jp2: 2 };
const PROGRESSIONS = ['LRCP', 'RLCP', 'RPCL', 'PCRL', 'CPRL'];

function encode(m, id, request) {
  const { pixels, width, height, channels } = request;
  return withBytes(m, pixels, (pointer) => {
    progress(id, 'encoding', 0.2);
    const started = performance.now();
    const result = m._kvx_encode(pointer, width, height, channels, FORMATS[request.format] ?? -1,
                                 request.lossless ? 0 : request.bitsPerPixel, request.layers ?? 1,
                                 request.irreversible ? 1 : 0, request.levels ?? 5,
                                 PROGRESSIONS.indexOf(request.progression ?? 'LRCP'), request.blockExp ?? 6,
                                 request.tile ?? 0);
    const milliseconds = performance.now() - started;
    try {
      const { reason, text } = verdict(m, result);
      if (reason !== 0) return { ok: false, reason, error: text };
      return { ok: true, file: resultBytes(m, result), milliseconds };
    } finally {
      m._kvx_result_free(result);
    }
  });
}

self.onmessage = async (event) => {
  const { id, op } = event.data;
  let answer;
  try {
    progress(id, 'loading the codec', 0.05);
    const m = await korvax();
    if (op === 'decode') {
      const bytes = event.data.bytes;
      const described = describe(m, bytes);
      answer = decode(m, id, bytes, event.data.options || {});
      answer.info = described.info;
      // The decoder's reason for a whole decode is short; where the headers
      // already tell why (an unsupported feature, the damage and where), the
      // description's words say more.
      if (!answer.ok && described.info && described.text) answer.error = described.text;
    } else if (op === 'describe') {
      answer = { ok: true, ...describe(m, event.data.bytes) };
    } else if (op === 'encode') {
      answer = encode(m, id, event.data);
    } else {
      answer = { ok: false, error: `unknown request '${op}'` };
    }
  } catch (error) {
    if (error instanceof OutOfMemory) {
      answer = { ok: false, error: error.message };
    } else {
      // A trap (out of bounds, unreachable) or a failed start of the module.
      instance = null;
      answer = { ok: false, error: `the codec stopped: ${error && error.message ? error.message : error}` };
    }
  }
  answer.id = id;
  const transfer = [];
  if (answer.rgba) transfer.push(answer.rgba.buffer);
  if (answer.file) transfer.push(answer.file.buffer);
  if (answer.planes) for (const plane of answer.planes) transfer.push(plane.samples.buffer);
  self.postMessage(answer, transfer);
};

// The View tab: open a JPEG 2000 file, decode it in the worker, show it on a
// canvas that fits the window, shows it 1:1 or zooms and pans, and describe
// the codestream.
import { decode, describe } from './codec_client.js';
import {
  acceptDrops, baseName, drawRgba, failer, fillList, formatBytes, readFile, showError, showWarning, statusLine,
} from './ui.js';

const $ = (id) => document.getElementById(id);

const CODE_BLOCK_STYLES = [
  [0x01, 'selective arithmetic coding bypass'],
  [0x02, 'reset of context probabilities'],
  [0x04, 'termination on every pass'],
  [0x08, 'vertically causal context'],
  [0x10, 'predictable termination'],
  [0x20, 'segmentation symbols'],
];

export function codeBlockStyleText(style) {
  const words = CODE_BLOCK_STYLES.filter(([bit]) => style & bit).map(([, word]) => word);
  return words.length ? words.join(', ') : 'none';
}

function componentText(c) {
  const sampling = c.dx !== 1 || c.dy !== 1 ? `, sampled 1 in ${c.dx} × ${c.dy}` : '';
  return `${c.precision}-bit ${c.signed ? 'signed' : 'unsigned'}${sampling}`;
}

function precisionText(components) {
  const texts = components.map(componentText);
  if (texts.every((t) => t === texts[0])) return `${texts[0]} (all ${texts.length})`;
  return texts.map((t, i) => `${i}: ${t}`).join('; ');
}

// The fewest decomposition levels of any component: the most levels that a
// decode at reduced resolution can discard.
export function levelsOf(info) {
  if (!info?.coding) return 0;
  let levels = info.coding.levels;
  for (const coc of info.component_coding || []) levels = Math.min(levels, coc.levels);
  return levels;
}

// Pictures of more pixels than this show a decode at reduced resolution of
// at most PREVIEW_SIDE pixels a side first, while the whole one decodes.
const PREVIEW_PIXELS = 4 << 20;
const PREVIEW_SIDE = 1024;

// The resolution level of a large picture's preview, or 0 for none.
export function previewLevel(info) {
  const levels = levelsOf(info);
  if (!info?.width || info.width * info.height <= PREVIEW_PIXELS) return 0;
  let level = 0;
  while (level < levels && Math.max(info.width, info.height) / 2 ** level > PREVIEW_SIDE) level++;
  return level;
}

// The rows of a JP2 file's boxes (the "jp2" object of `korvax info --json`).
export function jp2Rows(jp2) {
  if (!jp2) return [];
  const rows = [['jp2_boxes', 'JP2 boxes', jp2.boxes.map((b) => (b.depth ? '/' : '') + b.type.trim()).join(' ')]];
  jp2.colour.forEach((c, i) => rows.push([`jp2_colour_${i}`, 'colour', c.text]));
  if (jp2.palette) rows.push(['jp2_palette', 'palette', `${jp2.palette.entries} entries, ${jp2.palette.columns.length} columns`]);
  for (const c of jp2.channels) rows.push([`jp2_channel_${c.channel}`, `channel ${c.channel}`, `${c.type}, ${c.association}`]);
  for (const [key, label] of [['capture_resolution', 'capture resolution'], ['display_resolution', 'display resolution']]) {
    const r = jp2[key];
    if (r) rows.push([`jp2_${key}`, label, `${(r.horizontal_per_metre * 0.0254).toFixed(1)} × ${(r.vertical_per_metre * 0.0254).toFixed(1)} per inch`]);
  }
  jp2.xml.forEach((x, i) => rows.push([`jp2_xml_${i}`, 'XML', `${x.bytes} bytes: ${x.text}`]));
  jp2.uuid.forEach((u, i) => rows.push([`jp2_uuid_${i}`, 'UUID', `${u.xmp ? 'XMP packet' : u.id}, ${u.bytes} bytes`]));
  if (jp2.ipr_bytes) rows.push(['jp2_ipr', 'IPR', `${jp2.ipr_bytes} bytes`]);
  if (jp2.uuid_info) rows.push(['jp2_uinf', 'UUID info', `${jp2.uuid_info.uuids.length} UUIDs, ${jp2.uuid_info.url}`]);
  if (jp2.skipped.length) rows.push(['jp2_skipped', 'skipped boxes', jp2.skipped.join('; ')]);
  if (jp2.damage) rows.push(['jp2_damage', 'box damage', jp2.damage]);
  return rows;
}

// The rows of the info panel: [key, label, value].
export function infoRows(name, info, decoded) {
  const rows = [['name', 'file', name]];
  if (!info) {
    if (decoded) {
      rows.push(['size', 'size', `${decoded.width} × ${decoded.height}`]);
      rows.push(['components', 'components', String(decoded.components ?? '')]);
    }
    rows.push(['description', 'structure', 'not described by this build of the codec']);
    return rows;
  }
  rows.push(['container', 'container', info.container]);
  rows.push(['file_bytes', 'file size', formatBytes(info.file_bytes)]);
  if (info.width !== undefined) {
    const origin = info.x0 || info.y0 ? ` at (${info.x0}, ${info.y0})` : '';
    rows.push(['size', 'size', `${info.width} × ${info.height}${origin}`]);
    rows.push(['components', 'components', String(info.components.length)]);
    rows.push(['precision', 'precision', precisionText(info.components)]);
    const t = info.tiles;
    const count = t.across * t.down;
    rows.push(['tiles', 'tiles', `${t.width} × ${t.height}: ${t.across} × ${t.down} = ${count} tile${count === 1 ? '' : 's'}`]);
  }
  if (info.coding) {
    const c = info.coding;
    rows.push(['progression', 'progression', c.progression]);
    rows.push(['layers', 'layers', String(c.layers)]);
    rows.push(['wavelet', 'wavelet', `${c.wavelet} (${c.wavelet === '5/3' ? 'reversible' : 'irreversible'}), ${c.levels} level${c.levels === 1 ? '' : 's'}`]);
    rows.push(['component_transform', 'component transform', c.component_transform]);
    rows.push(['codeblocks', 'code-blocks', `${c.codeblock_width} × ${c.codeblock_height}`]);
    rows.push(['codeblock_style', 'code-block styles', codeBlockStyleText(c.codeblock_style)]);
    for (const coc of info.component_coding || []) {
      rows.push([`coc_${coc.component}`, `component ${coc.component}`,
                 `${coc.wavelet}, ${coc.levels} levels, ${coc.codeblock_width} × ${coc.codeblock_height}, ${codeBlockStyleText(coc.codeblock_style)}`]);
    }
    rows.push(['sop_eph', 'SOP, EPH', `${c.sop ? 'yes' : 'no'}, ${c.eph ? 'yes' : 'no'}`]);
  }
  if (info.quantisation) {
    const q = info.quantisation;
    rows.push(['quantisation', 'quantisation', `${q.style}, ${q.guard_bits} guard bit${q.guard_bits === 1 ? '' : 's'}`]);
  }
  const markers = Object.entries(info.markers || {}).map(([m, n]) => (n > 1 ? `${m} ×${n}` : m));
  rows.push(['markers', 'markers', markers.join(' ')]);
  rows.push(['tile_parts', 'tile-parts', String(info.tile_parts)]);
  if (info.bytes_per_pixel !== undefined) rows.push(['bpp', 'bits per pixel', (8 * info.bytes_per_pixel).toFixed(3)]);
  if (info.comment) rows.push(['comment', 'comment', info.comment]);
  if (info.unsupported?.length) rows.push(['unsupported', 'not decoded', info.unsupported.join('; ')]);
  if (info.damage) rows.push(['damage', 'damage', info.damage]);
  rows.push(...jp2Rows(info.jp2));
  if (decoded) {
    rows.push(['decoded', 'shown', `${decoded.width} × ${decoded.height}, decoded in ${decoded.milliseconds.toFixed(0)} ms`]);
  }
  return rows;
}

export function setUpViewer() {
  const panel = $('panel-view');
  const stage = $('stage');
  const canvas = $('view-canvas');
  const reduce = $('reduce');
  const status = statusLine($('view-progress'), $('view-status'));
  const errorBox = $('view-error');
  const warningBox = $('view-warning');
  const fail = failer(panel, errorBox, status);
  const controls = ['fit', 'actual', 'zoom-in', 'zoom-out', 'save-png'].map($);
  const view = { scale: 1, x: 0, y: 0 };
  let file = null;  // {name, bytes, info}
  let decoding = 0;

  function place() {
    canvas.style.transform = `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
    $('zoom-level').textContent = `${Math.round(view.scale * 100)}%`;
  }

  function zoomAbout(scale, px, py) {
    scale = Math.min(64, Math.max(1 / 64, scale));
    view.x = px - ((px - view.x) * scale) / view.scale;
    view.y = py - ((py - view.y) * scale) / view.scale;
    view.scale = scale;
    place();
  }

  function fit() {
    const box = stage.getBoundingClientRect();
    view.scale = Math.min(box.width / canvas.width, box.height / canvas.height) || 1;
    view.x = (box.width - canvas.width * view.scale) / 2;
    view.y = (box.height - canvas.height * view.scale) / 2;
    place();
  }

  function actualSize() {
    const box = stage.getBoundingClientRect();
    view.scale = 1;
    view.x = Math.min(0, (box.width - canvas.width) / 2);
    view.y = Math.min(0, (box.height - canvas.height) / 2);
    if (canvas.width <= box.width) view.x = (box.width - canvas.width) / 2;
    if (canvas.height <= box.height) view.y = (box.height - canvas.height) / 2;
    place();
  }

  function fillReduce(info) {
    const levels = levelsOf(info);
    reduce.replaceChildren();
    for (let r = 0; r <= levels; r++) {
      const option = document.createElement('option');
      option.value = String(r);
      const size = info?.width !== undefined
        ? ` (${Math.ceil(info.width / 2 ** r)} × ${Math.ceil(info.height / 2 ** r)})` : '';
      option.textContent = (r === 0 ? 'full' : `1/${2 ** r}`) + size;
      reduce.append(option);
    }
    reduce.disabled = levels === 0;
  }

  // A quick look at a large picture: shown if the library decodes it, and
  // passed over without a word if not; the whole picture follows anyway.
  async function preview(level, ticket) {
    status.busy(`decoding a preview at 1/${2 ** level}…`);
    const answer = await decode(file.bytes, { reduce: level });
    if (ticket !== decoding || !answer.ok) return;
    drawRgba(canvas, answer.width, answer.height, answer.rgba);
    canvas.hidden = false;
    $('view-hint').hidden = true;
    fit();
    panel.dataset.preview = `1/${2 ** level}`;
  }

  async function show(level, note = '') {
    const ticket = ++decoding;
    panel.dataset.state = 'busy';
    showError(errorBox, '');
    showWarning(warningBox, '');
    status.busy(`${note}decoding…`);
    const answer = await decode(file.bytes, { reduce: level }, (p) => {
      if (ticket === decoding) status.busy(`${note}${p.stage}…`, p.fraction);
    });
    if (ticket !== decoding) return;  // a newer file or level took over
    file.info = answer.info ?? file.info;
    if (!answer.ok && level !== file.level && file.level !== undefined) {
      // Another resolution failed: the picture shown stays, and so does its level.
      reduce.value = String(file.level);
      fail(`${file.name} at resolution 1/${2 ** level} cannot be shown: ${answer.error}`);
      return;
    }
    if (!answer.ok) {
      canvas.hidden = true;
      $('view-hint').hidden = false;
      controls.forEach((c) => (c.disabled = true));
      $('zoom-level').textContent = '–';  // no picture, no zoom
      fillList($('info'), infoRows(file.name, file.info, null));
      fail(`${file.name} cannot be shown: ${answer.error}`);
      return;
    }
    drawRgba(canvas, answer.width, answer.height, answer.rgba);
    file.level = level;
    canvas.hidden = false;
    $('view-hint').hidden = true;
    controls.forEach((c) => (c.disabled = false));
    fillList($('info'), infoRows(file.name, file.info, answer));
    fit();
    status.done(`${answer.width} × ${answer.height} in ${answer.milliseconds.toFixed(0)} ms`);
    // A cut or damaged file: the picture of its complete packets, and why
    // it is not the whole one.
    showWarning(warningBox, answer.warning ? `${file.name}: ${answer.warning}` : '');
    panel.dataset.state = answer.warning ? 'partial' : 'shown';
  }

  async function open(chosen) {
    const ticket = ++decoding;
    panel.dataset.state = 'busy';
    showError(errorBox, '');
    status.busy(`reading ${chosen.name}…`, 0);
    let bytes;
    try {
      bytes = await readFile(chosen, (fraction) => status.busy(`reading ${chosen.name}…`, fraction));
    } catch (error) {
      fail(`${chosen.name} cannot be read: ${error.message}`);
      return;
    }
    if (ticket !== decoding) return;
    file = { name: chosen.name, bytes, info: null };
    delete panel.dataset.preview;
    file.info = (await describe(bytes)).info;
    if (ticket !== decoding) return;
    fillReduce(file.info);
    const quick = previewLevel(file.info);
    if (quick > 0) await preview(quick, ticket);
    if (ticket !== decoding) return;
    await show(0, panel.dataset.preview ? `preview at ${panel.dataset.preview} shown; ` : '');
  }

  $('open-file').addEventListener('change', (event) => {
    const chosen = event.target.files?.[0];
    if (chosen) open(chosen);
    event.target.value = '';
  });
  acceptDrops(stage, open);
  reduce.addEventListener('change', () => file && show(Number(reduce.value)));
  $('fit').addEventListener('click', fit);
  $('actual').addEventListener('click', actualSize);
  const zoomStep = (factor) => {
    const box = stage.getBoundingClientRect();
    zoomAbout(view.scale * factor, box.width / 2, box.height / 2);
  };
  $('zoom-in').addEventListener('click', () => zoomStep(2));
  $('zoom-out').addEventListener('click', () => zoomStep(0.5));
  $('save-png').addEventListener('click', () => {
    canvas.toBlob((blob) => {
      const link = document.createElement('a');
      link.href = URL.createObjectURL(blob);
      link.download = `${baseName(file.name)}.png`;
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    }, 'image/png');
  });

  stage.addEventListener('wheel', (event) => {
    if (canvas.hidden) return;
    event.preventDefault();
    const box = stage.getBoundingClientRect();
    zoomAbout(view.scale * Math.exp(-event.deltaY / 300), event.clientX - box.left, event.clientY - box.top);
  }, { passive: false });
  let drag = null;
  stage.addEventListener('pointerdown', (event) => {
    if (canvas.hidden) return;
    drag = { x: event.clientX - view.x, y: event.clientY - view.y };
    stage.setPointerCapture(event.pointerId);
    stage.classList.add('dragging');
  });
  stage.addEventListener('pointermove', (event) => {
    if (!drag) return;
    view.x = event.clientX - drag.x;
    view.y = event.clientY - drag.y;
    place();
  });
  const endDrag = () => {
    drag = null;
    stage.classList.remove('dragging');
  };
  stage.addEventListener('pointerup', endDrag);
  stage.addEventListener('pointercancel', endDrag);
  stage.addEventListener('keydown', (event) => {
    const box = stage.getBoundingClientRect();
    if (event.key === '+' || event.key === '=') zoomAbout(view.scale * 2, box.width / 2, box.height / 2);
    else if (event.key === '-') zoomAbout(view.scale / 2, box.width / 2, box.height / 2);
    else if (event.key === '0') fit();
    else if (event.key === '1') actualSize();
  });
  window.addEventListener('resize', () => !canvas.hidden && fit());
  panel.dataset.state = 'empty';
}

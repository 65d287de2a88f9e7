// Small pieces both tabs use: dropping files, reading them with progress,
// status lines, saving blobs.

// Calls onFile with the first file dropped on element.
export function acceptDrops(element, onFile) {
  element.addEventListener('dragover', (event) => {
    event.preventDefault();
    element.classList.add('over');
  });
  element.addEventListener('dragleave', () => element.classList.remove('over'));
  element.addEventListener('drop', (event) => {
    event.preventDefault();
    element.classList.remove('over');
    const file = event.dataTransfer?.files?.[0];
    if (file) onFile(file);
  });
}

// The file's bytes, reporting the fraction read to onProgress.
export function readFile(file, onProgress) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onprogress = (event) => {
      if (event.lengthComputable) onProgress(event.loaded / event.total);
    };
    reader.onload = () => resolve(new Uint8Array(reader.result));
    reader.onerror = () => reject(reader.error || new Error('the file cannot be read'));
    reader.readAsArrayBuffer(file);
  });
}

// A status line with a progress bar: busy(text, fraction) while working
// (fraction null: no estimate), done(text) after.
export function statusLine(progress, text) {
  return {
    busy(message, fraction = null) {
      progress.hidden = false;
      if (fraction === null) progress.removeAttribute('value');
      else progress.value = fraction;
      text.textContent = message;
    },
    done(message) {
      progress.hidden = true;
      text.textContent = message;
    },
  };
}

export function showError(box, message) {
  box.textContent = message;
  box.hidden = !message;
}

// A warning beside a picture that is shown all the same.
export function showWarning(box, message) {
  box.textContent = message;
  box.hidden = !message;
}

// The file name without its extension.
export function baseName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

export function formatBytes(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB (${bytes} bytes)`;
  return `${(bytes / 1024 / 1024).toFixed(2)} MiB (${bytes} bytes)`;
}

export function fillList(list, rows) {
  list.replaceChildren();
  for (const [key, label, value] of rows) {
    const term = document.createElement('dt');
    term.textContent = label;
    const detail = document.createElement('dd');
    detail.dataset.key = key;
    detail.textContent = value;
    list.append(term, detail);
  }
}

// Shows a decoded picture's RGBA pixels on canvas at their own size.
export function drawRgba(canvas, width, height, rgba) {
  canvas.width = width;
  canvas.height = height;
  canvas.getContext('2d', { willReadFrequently: true })
    .putImageData(new ImageData(new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.length), width, height), 0, 0);
}

// A tab's way to end a request in failure: the message in its error box,
// the status line cleared, the panel's state 'error'.
export function failer(panel, box, status) {
  return (message) => {
    showError(box, message);
    status.done('');
    panel.dataset.state = 'error';
  };
}

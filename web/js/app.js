// The page: two tabs, the viewer and the converter.
import { setUpViewer } from './viewer.js';
import { setUpConverter } from './converter.js';

const tabs = [
  { tab: document.getElementById('tab-view'), panel: document.getElementById('panel-view') },
  { tab: document.getElementById('tab-convert'), panel: document.getElementById('panel-convert') },
];

function show(chosen) {
  for (const { tab, panel } of tabs) {
    const selected = tab === chosen;
    tab.setAttribute('aria-selected', String(selected));
    panel.hidden = !selected;
  }
}

for (const { tab } of tabs) tab.addEventListener('click', () => show(tab));

setUpViewer();
setUpConverter();

// The page of `ovalith preview`. Everything the effect shows comes from the server: the panel
// is built from the module's registrations, the controls over the picture are the module's own
// drawing (its display list, as SVG), and every click and drag goes to the module as a host's
// event. The page keeps the view (zoom, pan), the gesture in progress and a small queue so that
// events reach the server in order and at most one frame is being fetched at a time.
//
// In modules, as the browser loads them: core.js (requests, the queue, messages), viewer.js
// (frames, view, overlay, pointer), panel.js (the controls), timeline.js (frames of a clip or
// a sequence, keys), tracking.js ("Track from here"); this one adds the keys and the toolbar and
// starts. The tracking module's keys come first: while a track runs, Esc cancels it.
import { $, session, setSession, request, enqueue, note, typing } from './core.js';
import {
  viewer, state, zoom, shown, gesture, selected, restScale, dragScale, needFrame, layout, setZoom,
  setView, applyState, showHint, setDragRes, setSpaceDown, showBefore,
} from './viewer.js';
import { buildPanel, resetKey } from './panel.js';
import { setupTimeline, step, togglePlay } from './timeline.js';
import { resumeTrack } from './tracking.js';

// ---- keyboard ----------------------------------------------------------------------------------------
const ARROWS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
let nudgeBusy = false;
let nudgeHeld = false;
document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' && gesture && gesture.mode !== 'pan') {
    const g = gesture;
    if (!g.cancelled) {
      g.cancelled = true;
      if (g.mode === 'drag') enqueue(async () => applyState(await request('POST', 'cancel')));
      note('Drag cancelled: the values are back as they were.');
    }
    ev.preventDefault();
    return;
  }
  if (typing(ev) || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  if (session && session.timeline && !gesture && (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') && !selected) {
    ev.preventDefault();
    step((ev.key === 'ArrowLeft' ? -1 : 1) * (ev.shiftKey ? 10 : 1));
    return;
  }
  if (ARROWS[ev.key]) {
    ev.preventDefault();
    if (!selected || gesture) {
      if (!selected) note('Click a handle first: the arrow keys nudge the handle last clicked.');
      return;
    }
    if (nudgeBusy) return;  // held keys repeat faster than a nudge comes back
    nudgeBusy = true;
    nudgeHeld = ev.repeat;
    const [dx, dy] = ARROWS[ev.key].map((v) => v * (ev.shiftKey ? 10 : 1));
    enqueue(async () => {
      applyState(await request('POST', 'nudge', { dx, dy, zoom }), { scale: nudgeHeld ? dragScale() : restScale() });
    }).finally(() => { nudgeBusy = false; });
    return;
  }
  if (ev.key === ' ') { setSpaceDown(true); if (!gesture) viewer.style.cursor = 'grab'; ev.preventDefault(); return; }
  const k = ev.key.toLowerCase();
  if (k === 'f') setZoom('fit');
  else if (k === '5') setZoom(0.5);
  else if (k === '1') setZoom(1);
  else if (k === '2') setZoom(2);
  else if (k === 'b') setView(!showBefore);
  else if (k === 'p') togglePlay();
});
document.addEventListener('keyup', (ev) => {
  if (ev.key === ' ') { setSpaceDown(false); if (!gesture) viewer.style.cursor = ''; }
  if (ARROWS[ev.key] && nudgeHeld) {
    nudgeHeld = false;
    enqueue(async () => { if (state && shown.scale !== restScale()) needFrame(restScale()); });
  }
});

// ---- toolbar --------------------------------------------------------------------------------------------
$('zoom').addEventListener('click', (ev) => {
  const b = ev.target.closest('button');
  if (b) setZoom(b.dataset.zoom);
});
$('compare').addEventListener('click', (ev) => {
  const b = ev.target.closest('button');
  if (b) setView(b.dataset.view === 'before');
});
$('dragRes').addEventListener('change', (ev) => { setDragRes(ev.target.value); });
$('resetAll').addEventListener('click', () => resetKey(''));
$('copySet').addEventListener('click', async () => {
  const text = state && state.set_line ? state.set_line : '';
  const button = $('copySet');
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    const range = document.createRange();
    range.selectNodeContents($('setLine'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    document.execCommand('copy');
  }
  button.textContent = 'Copied';
  setTimeout(() => { button.textContent = 'Copy'; }, 1200);
});

window.addEventListener('resize', layout);

// ---- start ------------------------------------------------------------------------------------------------
async function start() {
  try {
    setSession(await request('GET', 'session'));
  } catch (e) {
    $('loading').textContent = e.message;
    return;
  }
  document.title = `${session.name} · Ovalith Preview`;
  $('source').textContent = `${session.name} · ${session.width}×${session.height} · ${session.setup}` +
    (session.par[0] !== session.par[1] ? ` · pixel aspect ${session.par[0]}/${session.par[1]}` : '');
  const auto = $('dragRes').querySelector('option[value="auto"]');
  auto.textContent = `Auto (${session.drag_scale === 1 ? 'Full' : '1/' + session.drag_scale})`;
  setupTimeline();
  buildPanel();
  layout();
  applyState(await request('GET', `state?zoom=${zoom}`));
  showHint();
  resumeTrack().catch((e) => note(e.message));
}
start();

// The viewer: the frame (fetched at the scale the zoom needs, newest wanted first), the view
// (zoom, pan), the module's drawing of its controls as SVG over it, the state the server
// answers applied everywhere, and the pointer on the picture as the module's clicks and drags.
import { $, SVG, session, request, enqueue, newestWins, note, showError, clearError } from './core.js';
import { rows, updateGroups, scrubbing } from './panel.js';
import { updateTimeline, frameDrawn, pickKeyOf } from './timeline.js';
import { drawTrackPath } from './tracking.js';

export const viewer = $('viewer');
const stage = $('stage');
const clip = $('clip');
export const canvas = $('picture');
const overlay = $('overlay');

export let state = null;  // the last api/state-like answer

// ---- view -------------------------------------------------------------------------------
let zoomMode = 'fit';  // 'fit' or a fixed zoom
export let zoom = 1;
let pan = { x: 0, y: 0 };  // screen pixels, from the centred position
export let showBefore = false;
let dragRes = 'auto';
export function setDragRes(v) { dragRes = v; }
export let shown = { version: 0, scale: 0, width: 0, height: 0, before: false };

// ---- frames -------------------------------------------------------------------------------------
// At rest a frame comes at the finest scale the screen shows: drawn at half size or less
// (device pixels), a frame rendered at 1/2 shows the same, for a quarter of the pixels to
// render and send.
export function restScale() {
  const z = zoom * (window.devicePixelRatio || 1);
  return z <= 0.25 ? 4 : z <= 0.5 ? 2 : 1;
}
export function dragScale() {
  return Math.max(restScale(), dragRes === 'auto' ? session.drag_scale : Number(dragRes));
}

// A far move of the timeline at rest: its frame comes reduced first, then at the scale at rest
// (as the zoom is then), unless the values move on from VERSION meanwhile.
export let fullAfter = null;  // {version}
export function setFullAfter(v) { fullAfter = v; }
export let stepStart = null;  // {version, t0}: a drag step waiting for its frame
export function setStepStart(v) { stepStart = v; }
const steps = [];  // the last drag steps' times, ms

// The newest frame wanted ({scale}), one fetched at a time.
const frames = newestWins(fetchFrame);
export function needFrame(scale) {
  if (session) frames.want({ scale });
}

async function fetchFrame(want) {
  const before = showBefore;
  const then = !before && fullAfter && restScale() !== want.scale ? `&then=${restScale()}` : '';
  try {
    const res = await fetch(`api/frame?scale=${want.scale}&rgb=1${before ? '&before=1' : then}`);
    if (res.status === 204) {
      // Superseded by a newer request (another tab, say): ask again if nothing newer is wanted.
      if (!frames.pending()) frames.want(want);
    } else if (!res.ok) {
      const e = await res.json().catch(() => ({}));
      showError('Render failed.', e.error || `${res.status} ${res.statusText}`);
      $('statusFrame').textContent = '';
    } else {
      const w = Number(res.headers.get('X-Frame-Width'));
      const h = Number(res.headers.get('X-Frame-Height'));
      const scale = Number(res.headers.get('X-Frame-Scale'));
      const version = Number(res.headers.get('X-Frame-Version'));
      const number = Number(res.headers.get('X-Frame-Number'));
      const ms = Number(res.headers.get('X-Render-Ms'));
      const bytes = await readPixels(res, w, h, Number(res.headers.get('X-Frame-Channels')));
      if (before === showBefore) {
        drawFrame(bytes, w, h, scale, before ? shown.version : version, before, ms, number);
        if (!before && stepStart && version >= stepStart.version && scale === stepStart.scale) {
          // From the pointer's move (or the slider's) to its frame on the screen.
          steps.push(performance.now() - stepStart.t0);
          if (steps.length > 25) steps.shift();
          stepStart = null;
          const median = [...steps].sort((a, b) => a - b)[steps.length >> 1];
          $('statusStep').innerHTML = `Drag step <b>${median.toFixed(0)} ms</b>`;
          $('statusStep').title = `Median of the last ${steps.length} steps: the move sent, the values ` +
            'changed by the module, the frame rendered and drawn';
        }
      }
      clearError();
      if (!before && fullAfter && version === fullAfter.version) {
        if (scale === restScale() || gesture || version !== state.version) fullAfter = null;
        else if (!frames.pending()) frames.want({ scale: restScale() });
      }
      // The values moved on while this frame was made.
      if (!before && state && version < state.version && !frames.pending())
        frames.want({ scale: gesture || scrubbing ? dragScale() : restScale() });
    }
  } catch (e) {
    showError('No connection.', 'The preview server does not answer (was it stopped?)');
  }
}

// The frame's bytes as RGBA. An opaque frame comes as RGB, widened here as its bytes arrive, so
// the widening overlaps the transfer.
async function readPixels(res, w, h, channels) {
  if (channels !== 3 || !res.body) return new Uint8ClampedArray(await res.arrayBuffer());
  const rgb = new Uint8Array(w * h * 3);
  const rgba = new Uint8ClampedArray(w * h * 4);
  const out = new Uint32Array(rgba.buffer);
  const little = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  const reader = res.body.getReader();
  let got = 0;
  let done = 0;  // pixels widened
  for (;;) {
    const chunk = await reader.read();
    if (chunk.done) break;
    const v = chunk.value;
    if (got + v.length > rgb.length) throw new Error('the frame is longer than its size says');
    rgb.set(v, got);
    got += v.length;
    const upto = Math.floor(got / 3);
    if (little) {
      for (let i = done, j = done * 3; i < upto; ++i, j += 3)
        out[i] = 0xff000000 | (rgb[j + 2] << 16) | (rgb[j + 1] << 8) | rgb[j];
    } else {
      for (let i = done, j = done * 3; i < upto; ++i, j += 3)
        out[i] = (rgb[j] << 24) | (rgb[j + 1] << 16) | (rgb[j + 2] << 8) | 0xff;
    }
    done = upto;
  }
  if (got !== rgb.length) throw new Error('the frame ended early');
  return rgba;
}

const ctx = canvas.getContext('2d');
function drawFrame(bytes, w, h, scale, version, before, ms, number) {
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  ctx.putImageData(new ImageData(bytes, w, h), 0, 0);
  shown = { version, scale, width: w, height: h, before };
  canvas.dataset.version = String(version);
  canvas.dataset.scale = String(scale);
  canvas.dataset.frames = String(Number(canvas.dataset.frames || 0) + 1);
  canvas.dataset.frame = String(number);
  frameDrawn(number, version, scale, before);
  layout();
  $('loading').hidden = true;
  const res = scale === 1 ? 'Full' : `1/${scale}`;
  $('statusFrame').innerHTML = before
    ? `Before · <b>${res}</b> · ${w}×${h}`
    : `<b>${res}</b> · ${w}×${h} · render ${ms.toFixed(1)} ms`;
}

// ---- layout -------------------------------------------------------------------------------------
function fitZoom() {
  const margin = 32;
  const z = Math.min((viewer.clientWidth - margin) / session.width,
    (viewer.clientHeight - margin) / session.height);
  return Math.min(16, Math.max(0.01, z));
}

let overlayZoom = 0;
export function layout() {
  if (!session) return;
  if (zoomMode === 'fit') zoom = fitZoom();
  const sw = session.width * zoom;
  const sh = session.height * zoom;
  const x = Math.round((viewer.clientWidth - sw) / 2 + pan.x);
  const y = Math.round((viewer.clientHeight - sh) / 2 + pan.y);
  stage.style.transform = `translate(${x}px, ${y}px)`;
  stage.style.width = clip.style.width = `${sw}px`;
  stage.style.height = clip.style.height = `${sh}px`;
  overlay.setAttribute('width', sw);
  overlay.setAttribute('height', sh);
  if (shown.scale) {
    canvas.style.width = `${shown.width * shown.scale * zoom}px`;
    canvas.style.height = `${shown.height * shown.scale * zoom}px`;
    canvas.style.imageRendering = shown.scale === 1 && zoom >= 2 ? 'pixelated' : 'auto';
  }
  $('zoomReadout').textContent = `${Math.round(zoom * 100)}%`;
  for (const b of $('zoom').children)
    b.classList.toggle('on', b.dataset.zoom === String(zoomMode));
  if (state && Math.abs(zoom - overlayZoom) > 1e-9) refreshOverlay();
}

// The module draws its controls in screen pixels, so a new zoom needs a new drawing: at the
// zoom of the moment it is sent, unless one at that zoom came meanwhile.
const overlays = newestWins(() => {
  if (Math.abs(zoom - overlayZoom) <= 1e-9) return undefined;
  overlayZoom = zoom;
  return enqueue(async () => applyState(await request('GET', `state?zoom=${zoom}`)));
});
function refreshOverlay() {
  overlays.want(null);
}

export function setZoom(mode) {
  const old = zoom;
  zoomMode = mode === 'fit' ? 'fit' : Number(mode);
  if (zoomMode === 'fit') {
    pan = { x: 0, y: 0 };
  } else {
    pan = { x: pan.x * zoomMode / old, y: pan.y * zoomMode / old };
    zoom = zoomMode;
  }
  layout();
}

// ---- the module's drawing as SVG -----------------------------------------------------------------
function pathData(cmds) {
  let d = '';
  let open = false;
  for (const c of cmds) {
    const [op, x, y] = c;
    if (op === 'M') { d += `M${x} ${y}`; open = true; }
    else if (op === 'L') { d += `${open ? 'L' : 'M'}${x} ${y}`; open = true; }
    else if (op === 'Z') d += 'Z';
    else if (op === 'A') {
      const [, cx, cy, r, start, sweep] = c;
      if (Math.abs(sweep) >= 360) {
        d += `M${cx + r} ${cy}A${r} ${r} 0 1 1 ${cx - r} ${cy}A${r} ${r} 0 1 1 ${cx + r} ${cy}Z`;
      } else {
        const a0 = start * Math.PI / 180;
        const a1 = (start + sweep) * Math.PI / 180;
        d += `M${cx + r * Math.cos(a0)} ${cy + r * Math.sin(a0)}A${r} ${r} 0 ${Math.abs(sweep) > 180 ? 1 : 0} ${sweep >= 0 ? 1 : 0} ${cx + r * Math.cos(a1)} ${cy + r * Math.sin(a1)}`;
      }
      open = false;
    }
  }
  return d;
}

function drawOverlay(ov) {
  const g = document.createElementNS(SVG, 'g');
  // Frame coordinates name pixel centres.
  g.setAttribute('transform', 'translate(0.5 0.5)');
  // The host's own controls (the origin's) beneath the module's.
  for (const s of [...(ov.host || []), ...ov.strokes]) {
    const d = pathData(s.path);
    const add = (stroke, width, dx) => {
      const p = document.createElementNS(SVG, 'path');
      p.setAttribute('d', d);
      p.setAttribute('fill', 'none');
      p.setAttribute('stroke', stroke);
      p.setAttribute('stroke-width', width);
      if (dx) p.setAttribute('transform', `translate(${dx} ${dx})`);
      g.append(p);
    };
    if (s.theme) {
      if (s.shadow) add('rgba(0,0,0,0.6)', 2, 1);
      add('rgb(217,235,255)', 1, 0);
    } else {
      const [r, gg, b, a] = s.color.map((v) => Math.round(v * 255));
      add(`rgba(${r},${gg},${b},${a / 255})`, s.width, 0);
    }
  }
  overlay.replaceChildren(g);
  overlay.dataset.strokes = String(ov.strokes.length);
  overlay.style.display = showBefore ? 'none' : '';
  if (ov.error) note(ov.error);
}

// ---- state ------------------------------------------------------------------------------------------
export function applyState(s, { scale = restScale(), frame = true } = {}) {
  if (!s || !s.values) return;
  state = s;
  overlayZoom = s.overlay.zoom;
  drawOverlay(s.overlay);
  for (const [key, r] of rows) if (s.values[key]) r.update(s.values[key]);
  updateGroups();
  const line = $('setLine');
  line.replaceChildren(...(s.set_line ? s.set_line.split(/ (?=--set )/) : ['every value at its default'])
    .flatMap((part, i) => [i ? ' ' : '', Object.assign(document.createElement('span'), { textContent: part })]));
  line.classList.toggle('empty', !s.set_line);
  selected = s.selected && s.selected.id ? s.selected : null;
  updateTimeline();
  drawTrackPath();
  showHint();
  if (frame && !showBefore && (s.version !== shown.version || shown.scale !== scale || shown.before))
    needFrame(scale);
}

// ---- the pointer on the picture -------------------------------------------------------------------
export let gesture = null;   // {mode: 'pending' | 'drag' | 'pan', ...}
export let selected = null;  // the handle last clicked, for the arrow keys
let hovered = null;
export let spaceDown = false;  // Space held: a drag pans
export function setSpaceDown(v) { spaceDown = v; }

function framePoint(ev) {
  const r = stage.getBoundingClientRect();
  return { x: Math.floor(ev.clientX - r.left), y: Math.floor(ev.clientY - r.top) };
}

const ROTATE_CURSOR = `url("data:image/svg+xml,${encodeURIComponent(
  '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">' +
  '<g fill="none" stroke-linecap="round" stroke-linejoin="round">' +
  '<path d="M19 12a7 7 0 1 1-2.1-5" stroke="#000" stroke-width="4"/><path d="M19 3v5h-5" stroke="#000" stroke-width="4"/>' +
  '<path d="M19 12a7 7 0 1 1-2.1-5" stroke="#fff" stroke-width="1.8"/><path d="M19 3v5h-5" stroke="#fff" stroke-width="1.8"/></g></svg>')}") 12 12, crosshair`;

// The host's control of the origin, as the server names it among the module's handles.
const ORIGIN = -1;

// Resize cursors follow the window's angle: the four CSS directions, nearest first.
function resizeCursor(degrees) {
  const names = ['ew-resize', 'nwse-resize', 'ns-resize', 'nesw-resize'];
  const d = (((degrees % 180) + 180) % 180);
  return names[Math.round(d / 45) % 4];
}
function cursorFor(id) {
  const angle = state ? Number(state.values.angle.value) : 0;
  switch (id) {
    case 1: case 4: return resizeCursor(45 + angle);
    case 2: case 3: return resizeCursor(135 + angle);
    case 5: return ROTATE_CURSOR;
    case 6: case 7: return resizeCursor(angle);
    case 8: case 9: return resizeCursor(90 + angle);
    case 10: return 'ns-resize';
    case ORIGIN: return 'move';
    default: return '';
  }
}

export function showHint() {
  const el = $('statusHint');
  const h = gesture && gesture.handle ? gesture.handle : hovered;
  if (h && h.id === ORIGIN) {
    el.innerHTML = `<b>${h.label}</b> · drag to move it · arrow keys nudge it a pixel (Shift ×10) once clicked`;
  } else if (h && h.id) {
    el.innerHTML = `<b>${h.label}</b> · drag to change ${h.changes}`;
  } else if (selected) {
    el.innerHTML = `Selected <b>${selected.label}</b> · arrow keys nudge it (Shift ×10)`;
  } else {
    el.textContent = 'Drag a handle to edit the window · drag elsewhere to pan';
  }
}

// Hover: the module's own hit test says which handle a click would take.
const hovers = newestWins(async (p) => {
  try {
    const r = await request('GET', `hover?x=${p.x}&y=${p.y}&zoom=${zoom}`);
    if (!gesture) {
      hovered = r.handle.id ? r.handle : null;
      viewer.style.cursor = hovered ? cursorFor(hovered.id) : (spaceDown ? 'grab' : '');
      viewer.dataset.hover = String(r.handle.id);
      showHint();
    }
  } catch (e) { /* the next move asks again */ }
});

// Drag steps ({g, p}) wait for the click to take a handle. A step left over once the button
// is up would reach the server after the release: it is never sent.
const drags = newestWins(({ p }) => {
  const t0 = performance.now();
  return enqueue(async () => {
    const s = await request('POST', 'drag', { x: p.x, y: p.y, last: false });
    stepStart = { version: s.version, t0, scale: dragScale() };
    applyState(s, { scale: dragScale() });
  });
}, { ready: ({ g }) => gesture === g && g.mode === 'drag' && !g.cancelled && !g.released });

viewer.addEventListener('pointerdown', (ev) => {
  if (!session || gesture) return;
  viewer.focus({ preventScroll: true });
  const panOnly = ev.button === 1 || (ev.button === 0 && spaceDown);
  if (ev.button !== 0 && !panOnly) return;
  ev.preventDefault();
  viewer.setPointerCapture(ev.pointerId);
  const p = framePoint(ev);
  const g = { mode: panOnly ? 'pan' : 'pending', start: p, last: p, cx: ev.clientX, cy: ev.clientY, pan0: { ...pan }, handle: null, move: null, cancelled: false };
  gesture = g;
  viewer.dataset.gesture = '1';  // for tests: a gesture is in progress
  if (panOnly) { viewer.classList.add('panning'); return; }
  enqueue(async () => {
    const s = await request('POST', 'click', { x: p.x, y: p.y, zoom });
    applyState(s, { frame: false });
    if (s.handle.id && s.dragging) {
      pickKeyOf(s.handle);
      g.mode = 'drag';
      g.handle = s.handle;
      viewer.style.cursor = cursorFor(s.handle.id);
      if (g.cancelled) {
        applyState(await request('POST', 'cancel'));
      }
    } else {
      g.mode = 'pan';
      if (gesture === g) viewer.classList.add('panning');
      pan = { x: g.pan0.x + (g.lastCx - g.cx || 0), y: g.pan0.y + (g.lastCy - g.cy || 0) };
      layout();
    }
    showHint();
    drags.pump();
  });
});

viewer.addEventListener('pointermove', (ev) => {
  const g = gesture;
  if (!g) {
    if (!session) return;
    hovers.want(framePoint(ev));
    return;
  }
  g.lastCx = ev.clientX;
  g.lastCy = ev.clientY;
  if (g.mode === 'pan') {
    pan = { x: g.pan0.x + ev.clientX - g.cx, y: g.pan0.y + ev.clientY - g.cy };
    layout();
    return;
  }
  if (g.cancelled) return;
  const p = framePoint(ev);
  if (p.x === g.last.x && p.y === g.last.y) return;
  g.last = p;
  drags.want({ g, p });
});

const release = (ev) => {
  const g = gesture;
  if (!g) return;
  g.released = true;
  const p = framePoint(ev);
  viewer.classList.remove('panning');
  enqueue(async () => {
    if (g.mode === 'drag' && !g.cancelled) {
      const s = await request('POST', 'drag', { x: p.x, y: p.y, last: true });
      applyState(s, { scale: restScale() });
    }
  }).finally(() => {
    if (gesture === g) {
      gesture = null;
      viewer.dataset.gesture = '';
    }
    viewer.style.cursor = '';
    if (state && !showBefore && (shown.scale !== restScale() || shown.version !== state.version)) needFrame(restScale());
    showHint();
  });
};
viewer.addEventListener('pointerup', release);
viewer.addEventListener('pointercancel', release);
viewer.addEventListener('pointerleave', () => {
  if (gesture) return;
  hovered = null;
  viewer.dataset.hover = '0';
  showHint();
});

viewer.addEventListener('wheel', (ev) => {
  ev.preventDefault();
  if (zoomMode === 'fit') zoomMode = zoom;
  pan = { x: pan.x - ev.deltaX, y: pan.y - ev.deltaY };
  layout();
}, { passive: false });

// Before (the untouched frame) or after.
export function setView(before) {
  showBefore = before;
  for (const b of $('compare').children) b.classList.toggle('on', (b.dataset.view === 'before') === before);
  $('beforeBadge').hidden = !before;
  overlay.style.display = before ? 'none' : '';
  needFrame(restScale());
}

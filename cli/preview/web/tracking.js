import { $, SVG, session, request, enqueue, note, typing } from './core.js';
import { state, zoom, applyState } from './viewer.js';
import { selectKeys, stopPlaying, setTrackMarks } from './timeline.js';

// "Track from here" on the origin: the server follows the patch under it from the frame shown
// to the clip's end (or back to its start) as a job, and keys the origin on the frames tracked
// when it ends. The page polls its progress, draws the path as it grows, and keeps its hands
// off the session meanwhile (no scrubbing, no drags) so the frames it decodes are the track's.
// Stop keeps the keys tracked so far; Esc cancels, leaving the origin as it was, as Esc does
// to a drag. The box followed is the Box field's (W, or WxH, layer pixels; empty: the server's
// default). After a loss, Track on starts a new track beyond it with one click: from the
// frame shown when that lies past the loss, else from the frame after it, the same way, method
// and box. The timeline marks the track's bridged frames (lost and found again), its lost ones
// and a cut that ended it, as the server reports them.
let tracking = null;  // the track running: {job, path: [[frame, x, y], ...]}
let lastTrack = null;  // how the last one ended: {end, lost, direction}, a lost track's frames
const trackPath = $('trackPath');

// One click after a loss: a new track beyond it, the same way.
function trackOn() {
  const t = lastTrack;
  if (!t || t.lost === null || tracking) return;
  const forward = t.direction === 'forward';
  const past = forward ? state.frame > t.lost : state.frame < t.lost;
  const from = past ? state.frame : t.lost + (forward ? 1 : -1);
  $('trackOn').hidden = true;
  // Through the queue, so that the track starts on the frame moved to.
  if (from !== state.frame) enqueue(async () => applyState(await request('POST', 'goto', { frame: from, zoom })));
  startTrack(t.direction);
}

export function trackLine() {
  const line = Object.assign(document.createElement('div'), { className: 'trackline' });
  const go = (id, text, dir, title) => {
    const b = Object.assign(document.createElement('button'), { type: 'button', id, className: 'text-button', textContent: text, title });
    b.addEventListener('click', (ev) => { ev.stopPropagation(); startTrack(dir); });
    return b;
  };
  const method = Object.assign(document.createElement('select'), { id: 'trackMethod', title: 'CSRT follows more closely; KCF is faster' });
  method.append(new Option('CSRT', 'csrt'), new Option('KCF', 'kcf'));
  method.addEventListener('keydown', (ev) => ev.stopPropagation());
  const stop = Object.assign(document.createElement('button'), {
    type: 'button', id: 'trackStop', className: 'text-button', textContent: 'Stop', hidden: true,
    title: 'Stop here, keeping the keys tracked so far (Esc cancels the track instead: no keys)',
  });
  stop.addEventListener('click', (ev) => { ev.stopPropagation(); stopTrack(true); });
  const box = Object.assign(document.createElement('input'), {
    type: 'text', id: 'trackBox', className: 'num box', placeholder: 'auto', spellcheck: false,
    title: 'The box followed, layer pixels: W (a square) or WxH; empty: a sixth of the picture',
  });
  box.setAttribute('aria-label', 'Box');
  box.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') box.blur(); ev.stopPropagation(); });
  const again = Object.assign(document.createElement('button'), {
    type: 'button', id: 'trackOn', className: 'text-button', hidden: true,
    title: 'A new track beyond the loss: from the frame shown when it lies past it, else the frame after the loss',
  });
  again.addEventListener('click', (ev) => { ev.stopPropagation(); trackOn(); });
  line.append(
    go('trackForward', 'Track from here ▸', 'forward', 'Follow the patch under the origin from this frame to the last, keying the origin on every frame'),
    go('trackBackward', '◂ Back', 'backward', 'Follow it from this frame back to the first'),
    method, Object.assign(document.createElement('span'), { className: 'axis', textContent: 'Box' }), box,
    stop, again, Object.assign(document.createElement('span'), { id: 'trackInfo', className: 'trackinfo' }));
  return line;
}

function trackInfo(text, kind) {
  const el = $('trackInfo');
  if (!el) return;
  el.textContent = text;
  el.dataset.kind = kind || '';
}

function setTracking(on) {
  document.body.classList.toggle('tracking', on);
  $('trackStop').hidden = !on;
  if (on) $('trackOn').hidden = true;
  for (const id of ['trackForward', 'trackBackward', 'trackMethod', 'trackBox']) $(id).disabled = on;
}

// The Box field as [w, h], null when empty; throws when it holds something else.
function boxAsked() {
  const text = $('trackBox').value.trim();
  if (!text) return null;
  const m = /^(\d+(?:\.\d+)?)(?:\s*[x×]\s*(\d+(?:\.\d+)?))?$/i.exec(text);
  if (!m) throw new Error(`Box: '${text}' is not a size: give W, or W x H, in layer pixels`);
  return [Number(m[1]), Number(m[2] || m[1])];
}

function startTrack(direction) {
  if (tracking || !session.timeline) return;
  let box;
  try {
    box = boxAsked();
  } catch (e) {
    note(e.message);
    return;
  }
  stopPlaying();
  selectKeys('origin');
  enqueue(async () => {
    const st = await request('POST', 'track', { direction, method: $('trackMethod').value, ...(box ? { box } : {}) });
    $('trackBox').placeholder = `auto (${st.box.map((v) => Math.round(v)).join('×')} last)`;
    tracking = { job: st.job, path: st.path };
    lastTrack = null;
    setTracking(true);
    markTrack(st);
    trackProgress(st);
    drawTrackPath();
    pollTrack();
  });
}

function trackProgress(st) {
  const first = Math.min(st.from, st.to);
  const last = Math.max(st.from, st.to);
  const searching = st.searching ? ` · searching since frame ${st.searching.from}` : '';
  trackInfo(`Tracking frame ${st.reached ?? st.frame} · ${st.count} of ${st.total} (${first}–${last})${searching}`);
}

function markTrack(st) {
  setTrackMarks({ bridged: st.bridged || [], lost: st.lost ? st.lost.frames : null, cuts: st.cuts || [] });
}

async function pollTrack() {
  while (tracking) {
    await new Promise((r) => setTimeout(r, 120));
    const t = tracking;
    if (!t) return;
    let st;
    try {
      st = await request('GET', `track?since=${t.path.length}`);
    } catch (e) {
      note(e.message);
      continue;
    }
    if (tracking !== t || st.job !== t.job) return;
    t.path.push(...st.path);
    if (st.running) {
      trackProgress(st);
      markTrack(st);
      drawTrackPath();
      continue;
    }
    endTrack(st);
  }
}

function endTrack(st) {
  tracking = null;
  lastTrack = { end: st.state === 'lost' ? st.frame : null, lost: st.lost ? st.lost.frame : null, direction: st.direction };
  setTracking(false);
  markTrack(st);
  const t = session.timeline;
  const beyond = lastTrack.lost === null ? null : lastTrack.lost + (st.direction === 'forward' ? 1 : -1);
  $('trackOn').hidden = beyond === null || beyond < t.first || beyond > t.last;
  $('trackOn').textContent = st.direction === 'forward' ? 'Track on ▸' : '◂ Track on';
  trackPath.dataset.state = st.state;
  trackInfo(st.state === 'lost' ? `Lost on frame ${st.lost.frame}` : st.state === 'done' ? `Tracked ${st.count} frames` :
    st.state === 'stopped' ? `Stopped at frame ${st.frame}` : st.state === 'cancelled' ? 'Cancelled' : 'Failed',
    st.state === 'lost' || st.state === 'failed' ? 'bad' : '');
  note(st.message || '');
  // The keys are in: the timeline marks them and the path follows them.
  enqueue(async () => applyState(await request('GET', `state?zoom=${zoom}`)));
}

function stopTrack(keep) {
  if (!tracking) return;
  const t = tracking;
  enqueue(async () => {
    const st = await request('POST', 'track/stop', { keep });
    if (tracking === t) {
      t.path = st.path;
      endTrack(st);
    }
  });
}

// The origin's keyed path (or the track's as it grows) in frame pixels over the picture,
// a dot on each key, the frame shown ringed. Strokes keep their width at any zoom.
export function drawTrackPath() {
  if (!session) return;
  trackPath.setAttribute('viewBox', `0 0 ${session.width} ${session.height}`);
  const origin = state && state.values.origin;
  const keyed = origin && origin.path ? origin.path : [];
  const points = tracking ? tracking.path : keyed;
  const parts = [];
  const add = (tag, attrs) => {
    const el = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    parts.push(el);
  };
  if (points.length > 1) {
    const sorted = [...points].sort((a, b) => a[0] - b[0]);
    const d = sorted.map((p, i) => `${i ? 'L' : 'M'}${p[1] + 0.5} ${p[2] + 0.5}`).join('');
    add('path', { d, class: 'shadow' });
    add('path', { d, class: tracking ? 'live' : 'line' });
    const dots = sorted.map((p) => `M${p[1] + 0.5} ${p[2] + 0.5}h0`).join('');
    add('path', { d: dots, class: tracking ? 'livedots' : 'dots' });
    const here = state && sorted.find((p) => p[0] === state.frame);
    if (here && !tracking) add('path', { d: `M${here[1] + 0.5} ${here[2] + 0.5}h0`, class: 'here' });
    const end = !tracking && lastTrack && sorted.find((p) => p[0] === lastTrack.end);
    if (end) add('path', { d: `M${end[1] + 0.5} ${end[2] + 0.5}h0`, class: 'lost' });
  }
  trackPath.replaceChildren(...parts);
  trackPath.dataset.points = String(points.length > 1 ? points.length : 0);
  trackPath.dataset.live = tracking ? '1' : '0';
}

// A page opened (or reloaded) while a track runs follows it, Stop and Esc included.
export async function resumeTrack() {
  if (!session.timeline || tracking) return;
  const st = await request('GET', 'track');
  if (!st.running || tracking) return;
  tracking = { job: st.job, path: st.path };
  setTracking(true);
  markTrack(st);
  trackProgress(st);
  drawTrackPath();
  pollTrack();
}

// Registered before the keys below: while a track runs, Esc cancels it and nothing else moves
// the session.
document.addEventListener('keydown', (ev) => {
  if (!tracking) return;
  if (ev.key === 'Escape') {
    stopTrack(false);
    ev.preventDefault();
  }
  if (!typing(ev)) ev.stopImmediatePropagation();
});

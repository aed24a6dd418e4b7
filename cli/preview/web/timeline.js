import { $, session, request, enqueue, newestWins } from './core.js';
import { state, zoom, needFrame, applyState, restScale, dragScale, canvas, setFullAfter } from './viewer.js';
import { rows } from './panel.js';

// A clip or a sequence: the frame on screen is the server's; the scrubber asks for another
// (the newest wanted, one request in flight), frames while scrubbing or playing come at the
// dragging resolution and the frame left on comes in full.
const timeline = $('timeline');
const scrub = $('scrub');
export let keySel = null;  // the control whose keys the timeline marks
export function selectKeys(key) { keySel = key; }
let playing = false;
let changeStart = null;  // {frame, t0}: a move of the timeline waiting for its full frame
const drawnWaiters = [];

export function keysOf(key) {
  const v = state && state.values[key];
  return v && v.keys ? v.keys : [];
}
export function pickKeyOf(handle) {
  if (!session.timeline || !handle || !handle.changes) return;
  const labels = handle.changes.split(',').map((t) => t.trim());
  const keys = session.params.filter((p) => p.key && labels.includes(p.label)).map((p) => p.key);
  keySel = keys.find((k) => keysOf(k).length) || keys[0] || keySel;
}
function timecode(n) {
  const [num, den] = session.timeline.rate;
  const fps = Math.max(1, Math.round(num / den));
  const f = session.timeline.clip ? n : n - session.timeline.first;
  const two = (v) => String(v).padStart(2, '0');
  const secs = Math.floor(f / fps);
  return `${two(Math.floor(secs / 3600))}:${two(Math.floor(secs / 60) % 60)}:${two(secs % 60)}:${two(f % fps)}`;
}
export function updateTimeline() {
  if (!session || !session.timeline || !state) return;
  const t = session.timeline;
  const n = state.frame;
  if (!moves.pending() && !scrub.matches(':active')) scrub.value = String(n);
  $('frameNumber').textContent = `Frame ${n}`;
  $('timecode').textContent = timecode(n);
  timeline.dataset.frame = String(n);
  const span = Math.max(1, t.last - t.first);
  const marks = $('keyMarks');
  const keys = keySel ? keysOf(keySel) : [];
  marks.replaceChildren(...keys.map((k) => {
    const m = document.createElement('span');
    m.style.left = `${((k.frame - t.first) / span) * 100}%`;
    m.title = `${k.frame} (${k.interpolation})`;
    m.dataset.frame = String(k.frame);
    if (k.frame === n) m.className = 'here';
    return m;
  }));
  const p = keySel && session.params.find((q) => q.key === keySel);
  $('keyName').textContent = p ? `${p.label}: ${keys.length ? keys.length + (keys.length === 1 ? ' key' : ' keys') : 'no keys'}` : '';
  for (const [key, r] of rows) {
    const ks = keysOf(key);
    r.row.classList.toggle('keyed', ks.length > 0);
    r.row.classList.toggle('keyhere', ks.some((k) => k.frame === n));
    r.row.classList.toggle('keysel', key === keySel);
  }
}
// The last track's frames, marked under the keys: {bridged: [[first, last], ...], lost: [first,
// last] or null, cuts: [frame, ...]}; null clears them.
export function setTrackMarks(marks) {
  const t = session.timeline;
  const band = $('trackMarks');
  const legend = $('trackLegend');
  const span = Math.max(1, t.last - t.first);
  const at = (f) => Math.min(100, Math.max(0, ((f - t.first) / span) * 100));
  const range = (a, b) => (a === b ? `frame ${a}` : `frames ${a}–${b}`);
  const parts = [];
  const add = (kind, first, last, title) => {
    const m = Object.assign(document.createElement('span'), { className: kind, title });
    m.dataset.first = String(first);
    m.dataset.last = String(last);
    // A frame's mark spans half a frame either side of it.
    const left = at(first - 0.5);
    m.style.left = `${left}%`;
    if (kind !== 'cut') m.style.width = `max(3px, ${at(last + 0.5) - left}%)`;
    parts.push(m);
  };
  const m = marks || { bridged: [], lost: null, cuts: [] };
  for (const [a, b] of m.bridged)
    add('bridged', a, b, `Bridged, ${range(a, b)}: the subject was lost there and found again after; their keys carry on its motion`);
  if (m.lost) add('lost', m.lost[0], m.lost[1], `Lost, ${range(m.lost[0], m.lost[1])}: searched without finding the subject; no keys written there`);
  for (const c of m.cuts) add('cut', c, c, `A cut at frame ${c}: the whole picture changed and the track ended`);
  band.replaceChildren(...parts);
  const items = [];
  const item = (kind, text, title) => {
    const e = Object.assign(document.createElement('span'), { title });
    e.dataset.kind = kind;
    e.append(Object.assign(document.createElement('i'), { className: kind }), text);
    items.push(e);
  };
  if (m.bridged.length) item('bridged', 'bridged', 'Frames where the subject was lost and found again: their keys carry on its motion');
  if (m.lost) item('lost', 'lost', 'Frames searched without finding the subject: the keys end before them');
  if (m.cuts.length) item('cut', 'cut', 'A cut: the whole picture changed, which ends the track');
  legend.replaceChildren(...items);
  legend.hidden = items.length === 0;
}
export function frameDrawn(number, version, scale, before) {
  if (!before && changeStart && number === changeStart.frame && changeStart.first === null)
    changeStart.first = performance.now() - changeStart.t0;
  if (!before && changeStart && number === changeStart.frame && scale === restScale()) {
    const ms = performance.now() - changeStart.t0;
    const first = changeStart.first;
    changeStart = null;
    canvas.dataset.frameMs = ms.toFixed(1);
    $('statusStep').innerHTML = `Frame change <b>${ms.toFixed(0)} ms</b>` +
      (first < ms - 0.05 ? ` · reduced at ${first.toFixed(0)} ms` : '');
    $('statusStep').title = 'From the move of the timeline to the new frame, decoded, rendered and drawn' +
      (first < ms - 0.05 ? ' (reduced first, then in full)' : '');
  }
  for (let i = drawnWaiters.length - 1; i >= 0; --i) {
    if (drawnWaiters[i].number === number && !before) {
      drawnWaiters[i].resolve();
      drawnWaiters.splice(i, 1);
    }
  }
}
function goTo(n, { live = false } = {}) {
  const t = session.timeline;
  if (!t) return;
  n = Math.min(t.last, Math.max(t.first, Math.round(n)));
  setFullAfter(null);  // a newer move: the frame before it is not wanted in full
  if (!live) changeStart = { frame: n, t0: performance.now(), first: null };
  // A far jump decodes a group of pictures: show it reduced while the full frame renders. A
  // step to the frame beside was decoded (and often rendered) ahead, and comes at once.
  const far = !live && state && Math.abs(n - state.frame) > 1 && dragScale() !== restScale();
  moves.want({ frame: n, scale: live || far ? dragScale() : restScale(), full: far ? restScale() : 0 });
}
// The newest frame asked for ({frame, scale, full}), one move in flight.
const moves = newestWins((job) => enqueue(async () => {
  const s = await request('POST', 'goto', { frame: job.frame, zoom, scale: job.scale, ...(job.full ? { then: job.full } : {}) });
  setFullAfter(job.full ? { version: s.version } : null);
  applyState(s, { scale: job.scale });
}));
export function step(d) {
  if (!state || !session.timeline) return;
  stopPlaying();
  goTo(state.frame + d);
}
async function play() {
  const t = session.timeline;
  const [num, den] = t.rate;
  const period = 1000 * den / num;
  while (playing) {
    const t0 = performance.now();
    const next = state.frame >= t.last ? t.first : state.frame + 1;
    const drawn = new Promise((resolve) => drawnWaiters.push({ number: next, resolve }));
    goTo(next, { live: true });
    await Promise.race([drawn, new Promise((r) => setTimeout(r, 5000))]);
    const rest = period - (performance.now() - t0);
    if (rest > 0) await new Promise((r) => setTimeout(r, rest));
  }
  drawnWaiters.length = 0;
  if (state) { changeStart = { frame: state.frame, t0: performance.now() }; needFrame(restScale()); }
}
export function togglePlay() {
  if (!session.timeline) return;
  playing = !playing;
  timeline.classList.toggle('playing', playing);
  if (playing) play();
}
export function stopPlaying() {
  if (playing) togglePlay();
}
// A move of the scrubber asks for its frame on the next animation frame, so that a release
// coming with it (a click on the track) asks only once, in full.
let liveWanted = false;
scrub.addEventListener('input', () => {
  stopPlaying();
  if (liveWanted) return;
  liveWanted = true;
  requestAnimationFrame(() => {
    if (liveWanted) goTo(Number(scrub.value), { live: true });
    liveWanted = false;
  });
});
scrub.addEventListener('change', () => { liveWanted = false; goTo(Number(scrub.value)); });
scrub.addEventListener('keydown', (ev) => {
  // The arrow keys step here too, one request per press.
  if (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight') {
    ev.preventDefault();
    ev.stopPropagation();
    step((ev.key === 'ArrowLeft' ? -1 : 1) * (ev.shiftKey ? 10 : 1));
  }
});
$('play').addEventListener('click', togglePlay);
$('prevFrame').addEventListener('click', () => step(-1));
$('nextFrame').addEventListener('click', () => step(1));

export function setupTimeline() {
  const t = session.timeline;
  if (!t) return;
  timeline.hidden = false;
  scrub.min = String(t.first);
  scrub.max = String(t.last);
  $('firstFrame').textContent = String(t.first);
  $('lastFrame').textContent = String(t.last);
}

// The controls panel, built from the module's registrations: a row per parameter (number
// fields that scrub, sliders, popups, checkboxes, the point's X and Y, the angle's dial), the key
// toggles on a timeline, and the folded groups' counts. Values go to the server coalesced.
import { $, SVG, session, request, enqueue, newestWins, note } from './core.js';
import { applyState, restScale, dragScale, state, zoom, setStepStart } from './viewer.js';
import { keySel, selectKeys, keysOf, updateTimeline } from './timeline.js';
import { trackLine } from './tracking.js';

export const rows = new Map();  // key -> {param, row, update(value), editing()}

const KEY_ICON = '<svg viewBox="0 0 10 10"><path d="M5 1l4 4-4 4-4-4z"/></svg>';
const RESET_ICON = '<svg viewBox="0 0 12 12"><path d="M2.5 6a3.5 3.5 0 1 0 1-2.5"/><path d="M2.2 1.6v2.3h2.3"/></svg>';
const CHEVRON = '<svg class="chev" viewBox="0 0 12 12"><path d="M2.5 4l3.5 4 3.5-4z"/></svg>';

function decimals(p) { return p.precision !== undefined ? p.precision : 1; }
function fmt(v, n) { return Number(v).toFixed(n); }

// Values go to the server coalesced: the newest of each key, one request in flight.
export let scrubbing = false;
const sets = newestWins((job) => {
  const t0 = performance.now();
  return enqueue(async () => {
    try {
      const s = await request('POST', 'set', { values: job.values, zoom });
      if (job.live) setStepStart({ version: s.version, t0, scale: dragScale() });
      applyState(s, { scale: job.live ? dragScale() : restScale() });
    } catch (e) {
      note(e.message);
      applyState(await request('GET', `state?zoom=${zoom}`));  // the fields show what holds
    }
  });
}, { merge: (a, b) => ({ values: { ...a.values, ...b.values }, live: b.live }) });
export function sendValue(key, text, live) {
  sets.want({ values: { [key]: text }, live });
}

export function resetKey(key) {
  enqueue(async () => applyState(await request('POST', 'reset', { key, zoom })));
}

function isDefault(p, value) {
  if (p.type === 'point') return !value.set;
  return Number(value.value) === Number(p.default);
}

// A number field: type a value, or drag across it to scrub (Shift faster, Alt finer).
function numberField(p, { perPixel, digits, unit }) {
  const input = document.createElement('input');
  input.className = 'num';
  input.type = 'text';
  input.inputMode = 'decimal';
  input.spellcheck = false;
  input.setAttribute('aria-label', p.label);
  let committed = '';
  const field = {
    input,
    onValue: null,  // (number, live) => void
    set(v) { committed = fmt(v, digits); if (document.activeElement !== input) input.value = committed; },
  };
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { input.blur(); }
    if (ev.key === 'Escape') { input.value = committed; input.blur(); }
    ev.stopPropagation();
  });
  input.addEventListener('change', () => {
    const v = Number(input.value.trim());
    if (input.value.trim() === '' || !Number.isFinite(v)) {
      input.classList.add('bad');
      note(`${p.label}: '${input.value}' is not a number`);
      input.value = committed;
      setTimeout(() => input.classList.remove('bad'), 1200);
      return;
    }
    field.onValue(v, false);
  });
  input.addEventListener('blur', () => { input.value = committed; });
  // Scrubbing.
  let scrub = null;
  input.addEventListener('pointerdown', (ev) => {
    if (document.activeElement === input || ev.button !== 0) return;
    ev.preventDefault();
    input.setPointerCapture(ev.pointerId);
    scrub = { x: ev.clientX, start: Number(committed), moved: false };
  });
  input.addEventListener('pointermove', (ev) => {
    if (!scrub) return;
    const dx = ev.clientX - scrub.x;
    if (!scrub.moved && Math.abs(dx) < 3) return;
    scrub.moved = true;
    scrubbing = true;
    const k = ev.shiftKey ? 10 : ev.altKey ? 0.1 : 1;
    const v = scrub.start + dx * perPixel * k;
    input.value = fmt(v, digits);
    field.onValue(Number(fmt(v, digits)), true);
  });
  const endScrub = () => {
    if (!scrub) return;
    const s = scrub;
    scrub = null;
    scrubbing = false;
    if (s.moved) field.onValue(Number(input.value), false);
    else { input.focus(); input.select(); }
  };
  input.addEventListener('pointerup', endScrub);
  input.addEventListener('pointercancel', endScrub);
  const box = document.createElement('div');
  box.className = 'ctl';
  box.append(input);
  if (unit) box.append(Object.assign(document.createElement('span'), { className: 'unit', textContent: unit }));
  field.box = box;
  return field;
}

// On a timeline: the diamond that keys P on the frame shown (or takes the key there away); a
// row used marks its keys on the timeline.
function addKeyToggle(p, row, label) {
  const key = Object.assign(document.createElement('button'), {
    className: 'keytoggle', type: 'button', innerHTML: KEY_ICON,
    title: `Key ${p.label} on this frame: on puts one holding the value shown, off takes it away`,
  });
  key.setAttribute('aria-label', `Key ${p.label}`);
  key.addEventListener('click', (ev) => {
    ev.stopPropagation();
    selectKeys(p.key);
    const here = keysOf(p.key).some((k) => k.frame === state.frame);
    enqueue(async () => applyState(await request('POST', 'key', { key: p.key, on: !here, zoom })));
  });
  label.prepend(key);
  row.addEventListener('pointerdown', () => { if (keySel !== p.key) { selectKeys(p.key); updateTimeline(); } });
  row.addEventListener('focusin', () => { if (keySel !== p.key) { selectKeys(p.key); updateTimeline(); } });
}

function makeRow(p, depth) {
  const row = document.createElement('div');
  row.className = `row ${p.type}`;
  row.style.setProperty('--depth', depth);
  row.dataset.key = p.key;
  const label = Object.assign(document.createElement('div'), { className: 'label', textContent: p.label, title: `${p.label} (${p.key})` });
  const reset = Object.assign(document.createElement('button'), { className: 'reset', type: 'button', title: `Reset ${p.label}`, innerHTML: RESET_ICON });
  reset.addEventListener('click', () => resetKey(p.key));
  const entry = { param: p, row, update: () => {} };
  if (session.timeline && p.key && ['slider', 'angle', 'point', 'popup', 'checkbox'].includes(p.type))
    addKeyToggle(p, row, label);
  const modified = (value) => row.classList.toggle('modified', !isDefault(p, value));

  if (p.type === 'slider') {
    const digits = decimals(p);
    const span = p.slider_max - p.slider_min;
    const field = numberField(p, { perPixel: Math.max(span / 1000, 10 ** -digits), digits });
    const track = document.createElement('div');
    track.className = 'track';
    const range = document.createElement('input');
    range.type = 'range';
    range.min = p.slider_min;
    range.max = p.slider_max;
    range.step = 10 ** -digits;
    range.setAttribute('aria-label', `${p.label} slider`);
    const fill = () => range.style.setProperty('--fill', `${((range.value - p.slider_min) / span) * 100}%`);
    let sliding = false;
    range.addEventListener('pointerdown', () => { sliding = true; scrubbing = true; });
    range.addEventListener('input', () => { fill(); field.set(Number(range.value)); sendValue(p.key, range.value, sliding); });
    range.addEventListener('change', () => { sliding = false; scrubbing = false; sendValue(p.key, range.value, false); });
    range.addEventListener('keydown', (ev) => ev.stopPropagation());
    track.append(Object.assign(document.createElement('span'), { className: 'end', textContent: String(p.slider_min) }),
      range,
      Object.assign(document.createElement('span'), { className: 'end max', textContent: String(p.slider_max) }));
    field.onValue = (v, live) => sendValue(p.key, String(v), live);
    row.append(label, field.box, reset, track);
    entry.update = (value) => {
      field.set(value.value);
      if (!sliding) { range.value = value.value; fill(); }
      modified(value);
    };
  } else if (p.type === 'popup') {
    const select = document.createElement('select');
    select.setAttribute('aria-label', p.label);
    p.choices.forEach((c, i) => select.append(new Option(c, String(i + 1))));
    select.addEventListener('change', () => sendValue(p.key, select.value, false));
    select.addEventListener('keydown', (ev) => ev.stopPropagation());
    const box = Object.assign(document.createElement('div'), { className: 'ctl' });
    box.append(select);
    row.append(label, box, reset);
    entry.update = (value) => { select.value = String(value.value); modified(value); };
  } else if (p.type === 'checkbox') {
    const wrap = Object.assign(document.createElement('label'), { className: 'check' });
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.setAttribute('aria-label', p.label);
    box.addEventListener('change', () => sendValue(p.key, box.checked ? 'on' : 'off', false));
    wrap.append(box, Object.assign(document.createElement('span'), { className: 'box' }),
      Object.assign(document.createElement('span'), { className: 'text', textContent: p.text || '' }));
    const ctl = Object.assign(document.createElement('div'), { className: 'ctl' });
    ctl.append(wrap);
    row.append(label, ctl, reset);
    entry.update = (value) => { box.checked = Number(value.value) !== 0; modified(value); };
  } else if (p.type === 'point') {
    const fx = numberField({ ...p, label: `${p.label} X` }, { perPixel: 1, digits: 1 });
    const fy = numberField({ ...p, label: `${p.label} Y` }, { perPixel: 1, digits: 1 });
    let current = [0, 0];
    fx.onValue = (v, live) => sendValue(p.key, `${v},${current[1]}`, live);
    fy.onValue = (v, live) => sendValue(p.key, `${current[0]},${v}`, live);
    const ctl = Object.assign(document.createElement('div'), { className: 'ctl' });
    ctl.append(Object.assign(document.createElement('span'), { className: 'axis', textContent: 'X' }), fx.input,
      Object.assign(document.createElement('span'), { className: 'axis', textContent: 'Y' }), fy.input);
    row.append(label, ctl, reset);
    if (session.timeline) row.append(trackLine());
    entry.update = (value) => { current = value.value; fx.set(current[0]); fy.set(current[1]); modified(value); };
  } else if (p.type === 'angle') {
    const field = numberField(p, { perPixel: 0.5, digits: 1, unit: '°' });
    field.onValue = (v, live) => sendValue(p.key, String(v), live);
    const dial = document.createElementNS(SVG, 'svg');
    dial.setAttribute('class', 'dial');
    dial.setAttribute('viewBox', '0 0 22 22');
    dial.innerHTML = '<circle cx="11" cy="11" r="9.5"/><line x1="11" y1="11" x2="11" y2="3.5"/>';
    const hand = dial.querySelector('line');
    let turning = false;
    const angleAt = (ev) => {
      const r = dial.getBoundingClientRect();
      const a = Math.atan2(ev.clientX - (r.left + r.width / 2), -(ev.clientY - (r.top + r.height / 2))) * 180 / Math.PI;
      return Math.round(((a % 360) + 360) % 360);
    };
    dial.addEventListener('pointerdown', (ev) => { turning = true; scrubbing = true; dial.setPointerCapture(ev.pointerId); sendValue(p.key, String(angleAt(ev)), true); });
    dial.addEventListener('pointermove', (ev) => { if (turning) sendValue(p.key, String(angleAt(ev)), true); });
    const stop = (ev) => { if (!turning) return; turning = false; scrubbing = false; sendValue(p.key, String(angleAt(ev)), false); };
    dial.addEventListener('pointerup', stop);
    dial.addEventListener('pointercancel', stop);
    field.box.prepend(dial);
    row.append(label, field.box, reset);
    entry.update = (value) => {
      field.set(value.value);
      hand.setAttribute('transform', `rotate(${value.value} 11 11)`);
      modified(value);
    };
  } else {
    return null;
  }
  rows.set(p.key, entry);
  return row;
}

const groups = [];
export function buildPanel() {
  const root = $('params');
  root.replaceChildren();
  let container = root;
  const stack = [];
  for (const p of session.params) {
    if (p.type === 'group_start') {
      const g = Object.assign(document.createElement('div'), { className: 'group' });
      const head = Object.assign(document.createElement('div'), { className: 'group-head', tabIndex: 0 });
      head.style.setProperty('--depth', stack.length);
      head.innerHTML = CHEVRON;
      head.append(document.createTextNode(p.label));
      const count = Object.assign(document.createElement('span'), { className: 'count' });
      head.append(count);
      const body = Object.assign(document.createElement('div'), { className: 'group-body' });
      const toggle = () => g.classList.toggle('collapsed');
      head.addEventListener('click', toggle);
      head.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); toggle(); } });
      g.append(head, body);
      container.append(g);
      groups.push({ el: g, body, count });
      stack.push(container);
      container = body;
    } else if (p.type === 'group_end') {
      container = stack.pop() || root;
    } else if (p.key) {
      const row = makeRow(p, stack.length);
      if (row) container.append(row);
    }
  }
}

// A folded group tells how many of its values differ from their defaults.
export function updateGroups() {
  for (const g of groups) {
    const n = g.body.querySelectorAll('.row.modified').length;
    g.count.textContent = n ? `· ${n} changed` : '';
    g.el.classList.toggle('has-modified', n > 0);
  }
}

// The page of `ovalith preview`. Everything the effect shows comes from the server: the panel
// is built from the module's registrations, the controls over the picture are the module's own
// drawing (its display list, as SVG), and every click and drag goes to the module as a host's
// event. The page keeps the view (zoom, pan), the gesture in progress and a small queue so that
// events reach the server in order and at most one frame is being fetched at a time.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const viewer = $('viewer');
  const stage = $('stage');
  const clip = $('clip');
  const canvas = $('picture');
  const overlay = $('overlay');
  const SVG = 'http://www.w3.org/2000/svg';

  let session = null;  // api/session: the layer, the setup and the registrations
  let state = null;    // the last api/state-like answer
  const rows = new Map();  // key -> {param, row, update(value), editing()}

  // ---- view -------------------------------------------------------------------------------
  let zoomMode = 'fit';  // 'fit' or a fixed zoom
  let zoom = 1;
  let pan = { x: 0, y: 0 };  // screen pixels, from the centred position
  let showBefore = false;
  let dragRes = 'auto';
  let shown = { version: 0, scale: 0, width: 0, height: 0, before: false };

  // ---- requests -------------------------------------------------------------------------------
  async function request(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch('api/' + path, init);
    } catch (e) {
      throw new Error('the preview server does not answer (was it stopped?)');
    }
    const data = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(data.error || `${res.status} ${res.statusText}`);
    return data;
  }

  // The newest wish wins, one request in flight: want(job) keeps JOB as the one to send next
  // (MERGE folds it into one not yet sent, else it replaces it), run(job) sends it, and what
  // was wanted meanwhile goes once that ends. A job waits while READY(job) says no; pump() asks
  // again.
  function newestWins(run, { merge = null, ready = () => true } = {}) {
    let next = null;
    let has = false;
    let busy = false;
    const pump = () => {
      if (busy || !has || !ready(next)) return;
      const job = next;
      next = null;
      has = false;
      busy = true;
      Promise.resolve()
        .then(() => run(job))
        .catch(() => {})
        .finally(() => { busy = false; pump(); });
    };
    return {
      want(job) {
        next = has && merge ? merge(next, job) : job;
        has = true;
        pump();
      },
      pending: () => has,
      pump,
    };
  }

  // Events go to the server one after another, in the order they happened.
  let queue = Promise.resolve();
  function enqueue(task) {
    const run = queue.then(task).catch((e) => note(e.message));
    queue = run;
    return run;
  }

  // ---- messages ---------------------------------------------------------------------------------
  const banner = $('banner');
  let noteTimer = 0;
  function showError(title, message) {
    clearTimeout(noteTimer);
    banner.className = 'banner';
    banner.replaceChildren(Object.assign(document.createElement('b'), { textContent: title }),
      document.createTextNode(message));
    banner.hidden = false;
    banner.dataset.kind = 'error';
  }
  function note(message) {
    clearTimeout(noteTimer);
    banner.className = 'banner note';
    banner.textContent = message;
    banner.hidden = false;
    banner.dataset.kind = 'note';
    noteTimer = setTimeout(() => { banner.hidden = true; }, 6000);
  }
  function clearError() {
    if (banner.dataset.kind === 'error') banner.hidden = true;
  }

  // ---- frames -------------------------------------------------------------------------------------
  // At rest a frame comes at the finest scale the screen shows: drawn at half size or less
  // (device pixels), a frame rendered at 1/2 shows the same, for a quarter of the pixels to
  // render and send.
  function restScale() {
    const z = zoom * (window.devicePixelRatio || 1);
    return z <= 0.25 ? 4 : z <= 0.5 ? 2 : 1;
  }
  function dragScale() {
    return Math.max(restScale(), dragRes === 'auto' ? session.drag_scale : Number(dragRes));
  }

  // A far move of the timeline at rest: its frame comes reduced first, then at the scale at rest
  // (as the zoom is then), unless the values move on from VERSION meanwhile.
  let fullAfter = null;  // {version}
  let stepStart = null;  // {version, t0}: a drag step waiting for its frame
  const steps = [];  // the last drag steps' times, ms

  // The newest frame wanted ({scale}), one fetched at a time.
  const frames = newestWins(fetchFrame);
  function needFrame(scale) {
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
  function layout() {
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

  function setZoom(mode) {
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
    for (const s of ov.strokes) {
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
  function applyState(s, { scale = restScale(), frame = true } = {}) {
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

  // ---- the controls panel --------------------------------------------------------------------------
  const KEY_ICON = '<svg viewBox="0 0 10 10"><path d="M5 1l4 4-4 4-4-4z"/></svg>';
  const RESET_ICON = '<svg viewBox="0 0 12 12"><path d="M2.5 6a3.5 3.5 0 1 0 1-2.5"/><path d="M2.2 1.6v2.3h2.3"/></svg>';
  const CHEVRON = '<svg class="chev" viewBox="0 0 12 12"><path d="M2.5 4l3.5 4 3.5-4z"/></svg>';

  function decimals(p) { return p.precision !== undefined ? p.precision : 1; }
  function fmt(v, n) { return Number(v).toFixed(n); }

  // Values go to the server coalesced: the newest of each key, one request in flight.
  let scrubbing = false;
  const sets = newestWins((job) => {
    const t0 = performance.now();
    return enqueue(async () => {
      try {
        const s = await request('POST', 'set', { values: job.values, zoom });
        if (job.live) stepStart = { version: s.version, t0, scale: dragScale() };
        applyState(s, { scale: job.live ? dragScale() : restScale() });
      } catch (e) {
        note(e.message);
        applyState(await request('GET', `state?zoom=${zoom}`));  // the fields show what holds
      }
    });
  }, { merge: (a, b) => ({ values: { ...a.values, ...b.values }, live: b.live }) });
  function sendValue(key, text, live) {
    sets.want({ values: { [key]: text }, live });
  }

  function resetKey(key) {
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

  function makeRow(p, depth) {
    const row = document.createElement('div');
    row.className = `row ${p.type}`;
    row.style.setProperty('--depth', depth);
    row.dataset.key = p.key;
    const label = Object.assign(document.createElement('div'), { className: 'label', textContent: p.label, title: `${p.label} (${p.key})` });
    const reset = Object.assign(document.createElement('button'), { className: 'reset', type: 'button', title: `Reset ${p.label}`, innerHTML: RESET_ICON });
    reset.addEventListener('click', () => resetKey(p.key));
    const entry = { param: p, row, update: () => {} };
    if (session.timeline && p.key && ['slider', 'angle', 'point', 'popup', 'checkbox'].includes(p.type)) {
      const key = Object.assign(document.createElement('button'), {
        className: 'keytoggle', type: 'button', innerHTML: KEY_ICON,
        title: `Key ${p.label} on this frame: on puts one holding the value shown, off takes it away`,
      });
      key.setAttribute('aria-label', `Key ${p.label}`);
      key.addEventListener('click', (ev) => {
        ev.stopPropagation();
        keySel = p.key;
        const here = keysOf(p.key).some((k) => k.frame === state.frame);
        enqueue(async () => applyState(await request('POST', 'key', { key: p.key, on: !here, zoom })));
      });
      label.prepend(key);
      row.addEventListener('pointerdown', () => { if (keySel !== p.key) { keySel = p.key; updateTimeline(); } });
      row.addEventListener('focusin', () => { if (keySel !== p.key) { keySel = p.key; updateTimeline(); } });
    }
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
  function buildPanel() {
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
  function updateGroups() {
    for (const g of groups) {
      const n = g.body.querySelectorAll('.row.modified').length;
      g.count.textContent = n ? `· ${n} changed` : '';
      g.el.classList.toggle('has-modified', n > 0);
    }
  }

  // ---- the pointer on the picture -------------------------------------------------------------------
  let gesture = null;   // {mode: 'pending' | 'drag' | 'pan', ...}
  let selected = null;  // the handle last clicked, for the arrow keys
  let hovered = null;
  let spaceDown = false;

  function framePoint(ev) {
    const r = stage.getBoundingClientRect();
    return { x: Math.floor(ev.clientX - r.left), y: Math.floor(ev.clientY - r.top) };
  }

  const ROTATE_CURSOR = `url("data:image/svg+xml,${encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">' +
    '<g fill="none" stroke-linecap="round" stroke-linejoin="round">' +
    '<path d="M19 12a7 7 0 1 1-2.1-5" stroke="#000" stroke-width="4"/><path d="M19 3v5h-5" stroke="#000" stroke-width="4"/>' +
    '<path d="M19 12a7 7 0 1 1-2.1-5" stroke="#fff" stroke-width="1.8"/><path d="M19 3v5h-5" stroke="#fff" stroke-width="1.8"/></g></svg>')}") 12 12, crosshair`;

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
      default: return '';
    }
  }

  function showHint() {
    const el = $('statusHint');
    const h = gesture && gesture.handle ? gesture.handle : hovered;
    if (h && h.id) {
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
      if (gesture === g) gesture = null;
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

  // ---- timeline ------------------------------------------------------------------------------------------
  // A clip or a sequence: the frame on screen is the server's; the scrubber asks for another
  // (the newest wanted, one request in flight), frames while scrubbing or playing come at the
  // dragging resolution and the frame left on comes in full.
  const timeline = $('timeline');
  const scrub = $('scrub');
  let keySel = null;  // the control whose keys the timeline marks
  let playing = false;
  let changeStart = null;  // {frame, t0}: a move of the timeline waiting for its full frame
  const drawnWaiters = [];

  function keysOf(key) {
    const v = state && state.values[key];
    return v && v.keys ? v.keys : [];
  }
  function pickKeyOf(handle) {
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
  function updateTimeline() {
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
  function frameDrawn(number, version, scale, before) {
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
    fullAfter = null;  // a newer move: the frame before it is not wanted in full
    if (!live) changeStart = { frame: n, t0: performance.now(), first: null };
    // A far jump decodes a group of pictures: show it reduced while the full frame renders. A
    // step to the frame beside was decoded (and often rendered) ahead, and comes at once.
    const far = !live && state && Math.abs(n - state.frame) > 1 && dragScale() !== restScale();
    moves.want({ frame: n, scale: live || far ? dragScale() : restScale(), full: far ? restScale() : 0 });
  }
  // The newest frame asked for ({frame, scale, full}), one move in flight.
  const moves = newestWins((job) => enqueue(async () => {
    const s = await request('POST', 'goto', { frame: job.frame, zoom, scale: job.scale, ...(job.full ? { then: job.full } : {}) });
    fullAfter = job.full ? { version: s.version } : null;
    applyState(s, { scale: job.scale });
  }));
  function step(d) {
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
  function togglePlay() {
    if (!session.timeline) return;
    playing = !playing;
    timeline.classList.toggle('playing', playing);
    if (playing) play();
  }
  function stopPlaying() {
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

  function setupTimeline() {
    const t = session.timeline;
    if (!t) return;
    timeline.hidden = false;
    scrub.min = String(t.first);
    scrub.max = String(t.last);
    $('firstFrame').textContent = String(t.first);
    $('lastFrame').textContent = String(t.last);
  }

  // ---- tracking ----------------------------------------------------------------------------------------
  // "Track from here" on the origin: the server follows the patch under it from the frame shown
  // to the clip's end (or back to its start) as a job, and keys the origin on the frames tracked
  // when it ends. The page polls its progress, draws the path as it grows, and keeps its hands
  // off the session meanwhile (no scrubbing, no drags) so the frames it decodes are the track's.
  // Stop keeps the keys tracked so far; Esc cancels, leaving the origin as it was, as Esc does
  // to a drag.
  let tracking = null;  // the track running: {job, path: [[frame, x, y], ...]}
  let lastTrack = null;  // how the last one ended: {end}, a lost track's last good frame
  const trackPath = $('trackPath');

  function trackLine() {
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
    line.append(
      go('trackForward', 'Track from here ▸', 'forward', 'Follow the patch under the origin from this frame to the last, keying the origin on every frame'),
      go('trackBackward', '◂ Back', 'backward', 'Follow it from this frame back to the first'),
      method, stop, Object.assign(document.createElement('span'), { id: 'trackInfo', className: 'trackinfo' }));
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
    for (const id of ['trackForward', 'trackBackward', 'trackMethod']) $(id).disabled = on;
  }

  function startTrack(direction) {
    if (tracking || !session.timeline) return;
    stopPlaying();
    keySel = 'origin';
    enqueue(async () => {
      const st = await request('POST', 'track', { direction, method: $('trackMethod').value });
      tracking = { job: st.job, path: st.path };
      lastTrack = null;
      setTracking(true);
      trackProgress(st);
      drawTrackPath();
      pollTrack();
    });
  }

  function trackProgress(st) {
    const first = Math.min(st.from, st.to);
    const last = Math.max(st.from, st.to);
    trackInfo(`Tracking frame ${st.frame} · ${st.count} of ${st.total} (${first}–${last})`);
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
        drawTrackPath();
        continue;
      }
      endTrack(st);
    }
  }

  function endTrack(st) {
    tracking = null;
    lastTrack = { end: st.state === 'lost' ? st.frame : null };
    setTracking(false);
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
  function drawTrackPath() {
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
  async function resumeTrack() {
    if (!session.timeline || tracking) return;
    const st = await request('GET', 'track');
    if (!st.running || tracking) return;
    tracking = { job: st.job, path: st.path };
    setTracking(true);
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

  // ---- keyboard ----------------------------------------------------------------------------------------
  function typing(ev) {
    const t = ev.target;
    return t instanceof HTMLInputElement || t instanceof HTMLSelectElement || t instanceof HTMLTextAreaElement;
  }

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
    if (ev.key === ' ') { spaceDown = true; if (!gesture) viewer.style.cursor = 'grab'; ev.preventDefault(); return; }
    const k = ev.key.toLowerCase();
    if (k === 'f') setZoom('fit');
    else if (k === '5') setZoom(0.5);
    else if (k === '1') setZoom(1);
    else if (k === '2') setZoom(2);
    else if (k === 'b') setView(!showBefore);
    else if (k === 'p') togglePlay();
  });
  document.addEventListener('keyup', (ev) => {
    if (ev.key === ' ') { spaceDown = false; if (!gesture) viewer.style.cursor = ''; }
    if (ARROWS[ev.key] && nudgeHeld) {
      nudgeHeld = false;
      enqueue(async () => { if (state && shown.scale !== restScale()) needFrame(restScale()); });
    }
  });

  // ---- toolbar --------------------------------------------------------------------------------------------
  function setView(before) {
    showBefore = before;
    for (const b of $('compare').children) b.classList.toggle('on', (b.dataset.view === 'before') === before);
    $('beforeBadge').hidden = !before;
    overlay.style.display = before ? 'none' : '';
    needFrame(restScale());
  }

  $('zoom').addEventListener('click', (ev) => {
    const b = ev.target.closest('button');
    if (b) setZoom(b.dataset.zoom);
  });
  $('compare').addEventListener('click', (ev) => {
    const b = ev.target.closest('button');
    if (b) setView(b.dataset.view === 'before');
  });
  $('dragRes').addEventListener('change', (ev) => { dragRes = ev.target.value; });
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
      session = await request('GET', 'session');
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
})();

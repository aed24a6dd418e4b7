// `ovalith preview` on a 1080p clip in a real browser: the timeline moves to a frame (decoded
// there by seeking), a key of Width is switched on, the corner dragged writes it, and after
// scrubbing away and back the key, the values and the drawn window are where they were left;
// the preset saved holds the key. The time from a move of the timeline to its full frame on
// the canvas is measured here and printed (a figure to read, never asserted: shared machines).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPreviewPage, startPreview, stopPreview } from './launch.mjs';

const command = process.env.OVALITH_COMMAND;
const wait = { timeout: 60000 };  // a hang guard, not a performance figure

let dir;
let preview;
let browser;
let page;

// 240 frames of a photograph panned, H.264 with a key frame each second and B-frames, so that a
// frame late in the clip can only be had by seeking or by decoding the frames before it.
function makeClip(path) {
  const photo = '/usr/share/backgrounds/mate/nature/Dune.jpg';
  const input = existsSync(photo) ? ['-loop', '1', '-i', photo] : ['-f', 'lavfi', '-i', 'testsrc2=size=2400x1350:rate=24'];
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', ...input, '-vf',
    "scale=2400:-2,crop=1920:1080:x='n*2':y=0,format=yuv420p", '-frames:v', '240', '-r', '24',
    '-c:v', 'libx264', '-preset', 'veryfast', '-g', '24', '-bf', '2', path], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
}

before(async () => {
  assert.ok(command, 'OVALITH_COMMAND names the ovalith binary');
  dir = mkdtempSync(join(tmpdir(), 'ovalith-timeline-'));
  const clip = join(dir, 'pan.mp4');
  makeClip(clip);
  preview = await startPreview(command, [clip, '--set', 'width=800', '--set', 'height=450',
    '--set', 'feather=80', '--set', 'out_gain=0.4', '--port', '0']);
  browser = await launchBrowser();
  page = await openPreviewPage(browser, preview.url, { width: 1600, height: 900 }, wait);
  // The moment each frame is drawn, by the page's clock, for the times measured below.
  await page.evaluate(() => {
    const c = document.getElementById('picture');
    window.drawnAt = {};
    window.draws = [];  // [frame, scale, time], every frame drawn
    new MutationObserver(() => {
      const t = performance.now();
      window.drawnAt[`${c.dataset.frame}/${c.dataset.scale}`] = t;
      window.draws.push([Number(c.dataset.frame), Number(c.dataset.scale), t]);
    }).observe(c, { attributes: true, attributeFilter: ['data-frames'] });
  });
});

after(async () => {
  if (browser) await browser.close();
  if (preview) await stopPreview(preview.child);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const value = (key) => page.$eval(`[data-key="${key}"] input.num`, (i) => Number(i.value));
const pixels = () => page.$eval('#picture', (c) => {
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let h = 0;
  for (let i = 0; i < d.length; i += 97) h = (h * 31 + d[i]) >>> 0;
  return h;
});
const overlay = () => page.$eval('#overlay', (o) => o.innerHTML);
async function screenAt(layerX, layerY) {
  const box = await page.$eval('#stage', (s) => { const r = s.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width }; });
  const zoom = box.w / 1920;
  return { x: box.x + layerX * zoom + 0.5, y: box.y + layerY * zoom + 0.5, zoom };
}

// The scale a frame at rest comes at: 1 (in full) unless the zoom shows it at half size or less.
let rest = 1;

// Moves the scrubber to frame N as a release on it does, and waits for that frame at rest;
// the milliseconds it took, by the page's clock.
async function scrubTo(n) {
  return (await scrubToTimed(n)).full;
}
// The same, with the time to the first frame of N drawn at any scale, and the scales of N drawn
// on the way, in order.
async function scrubToTimed(n) {
  return page.evaluate(([n, rest]) => new Promise((resolve) => {
    const scrub = document.getElementById('scrub');
    const canvas = document.getElementById('picture');
    const t0 = performance.now();
    scrub.value = String(n);
    scrub.dispatchEvent(new Event('input', { bubbles: true }));
    scrub.dispatchEvent(new Event('change', { bubbles: true }));
    const check = () => {
      if (canvas.dataset.frame === String(n) && canvas.dataset.scale === String(rest) &&
          document.getElementById('timeline').dataset.frame === String(n)) {
        const mine = window.draws.filter(([f, , t]) => f === n && t >= t0);
        resolve({ first: mine[0][2] - t0, full: window.drawnAt[`${n}/${rest}`] - t0, scales: mine.map(([, s]) => s) });
      } else requestAnimationFrame(check);
    };
    check();
  }), [n, rest]);
}
async function settled() {
  await page.waitForFunction(() => document.getElementById('picture').dataset.scale === '1', null, wait);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
}

test('the timeline shows the clip\'s frames, frame number and timecode; the arrow keys step', async () => {
  assert.equal(await page.$eval('#timeline', (t) => t.hidden), false);
  assert.equal(await page.$eval('#scrub', (s) => [s.min, s.max].join('-')), '0-239');
  const first = await pixels();
  await scrubTo(37);
  assert.equal(await page.$eval('#frameNumber', (e) => e.textContent), 'Frame 37');
  assert.equal(await page.$eval('#timecode', (e) => e.textContent), '00:00:01:13');
  assert.notEqual(await pixels(), first, 'another frame of the pan');
  await page.focus('#scrub');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.getElementById('picture').dataset.frame === '38', null, wait);
  await page.keyboard.press('Shift+ArrowLeft');
  await page.waitForFunction(() => document.getElementById('picture').dataset.frame === '28', null, wait);
  await settled();
});

test('a key of Width, written by a drag, is where it was left after scrubbing away and back', async () => {
  await scrubTo(40);
  await page.click('[data-key="width"] .keytoggle');
  await page.waitForFunction(() => document.querySelector('[data-key="width"]').classList.contains('keyhere'), null, wait);
  assert.equal(await page.$$eval('#keyMarks span', (m) => m.map((e) => e.dataset.frame).join()), '40');

  const corner = await screenAt(960 + 400, 540 + 225);
  await page.mouse.move(corner.x, corner.y);
  await page.mouse.down();
  for (let i = 1; i <= 6; ++i) {
    await page.mouse.move(corner.x + i * 10, corner.y + i * 5);
    await page.waitForTimeout(30);
  }
  await page.mouse.up();
  await page.waitForFunction(() => Number(document.querySelector('[data-key="width"] input.num').value) > 850, null, wait);
  await settled();
  const width = await value('width');
  const height = await value('height');
  const left = { pixels: await pixels(), overlay: await overlay() };

  await scrubTo(5);
  await settled();
  assert.equal(await page.$eval('[data-key="width"]', (r) => r.classList.contains('keyhere')), false);
  assert.equal(await page.$$eval('#keyMarks span', (m) => m.map((e) => e.dataset.frame).join()), '40');
  assert.notEqual(await pixels(), left.pixels, 'frame 5 is another picture');

  await scrubTo(40);
  await settled();
  assert.equal(await value('width'), width);
  assert.equal(await value('height'), height);
  assert.equal(await page.$eval('[data-key="width"]', (r) => r.classList.contains('keyhere')), true);
  assert.equal(await overlay(), left.overlay, 'the drawn window is where it was left');
  assert.equal(await pixels(), left.pixels, 'the frame is the one left');

  const preset = await page.evaluate(async () => (await fetch('api/preset')).json());
  assert.ok(Array.isArray(preset.width), JSON.stringify(preset.width));
  assert.equal(preset.width.length, 1);
  assert.equal(preset.width[0].frame, 40);
  assert.equal(Math.round(preset.width[0].value), Math.round(width));
  assert.match(await page.$eval('#setLine', (e) => e.textContent), /--set width@40=/);
  assert.deepEqual(page.problems, []);
});

// Far jumps (a seek and a group of pictures decoded each), then steps of one frame by the arrow
// key on the scrubber. Each jump goes to a group of pictures not decoded lately (a walk over the
// clip's ten seconds, three apart), to the same places in it as the jumps of the other kind: with
// the drag resolution at Full (the frame comes in full only) and at Auto (a far jump shows the
// frame at the drag resolution first, then in full). The times by the page's clock, from the
// move to the frame drawn on the canvas, as medians.
let visit = 0;
const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
const figure = (a) => `${median(a).toFixed(0)} ms (max ${Math.max(...a).toFixed(0)})`;
async function farJumps(kinds) {
  const times = kinds.map(() => ({ first: [], full: [] }));
  for (const offset of [17, 12, 2, 3, 22, 3, 10, 9]) {
    for (const [i, kind] of kinds.entries()) {
      await page.selectOption('#dragRes', kind.dragRes);
      const n = ((3 * visit++) % 10) * 24 + offset;
      const r = await scrubToTimed(n);
      assert.deepEqual(r.scales, kind.scales, `the frames of ${n} drawn, by scale, with the drag resolution ${kind.dragRes}`);
      times[i].first.push(r.first);
      times[i].full.push(r.full);
    }
  }
  await page.selectOption('#dragRes', 'auto');
  return times;
}
async function nextFrames() {
  const from = 24 * ((3 * visit++) % 10) + 4;
  await scrubTo(from);
  await page.focus('#scrub');
  const steps = [];
  for (let n = from + 1; n <= from + 8; ++n) {
    const t0 = await page.evaluate(() => performance.now());
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(([n, rest]) => {
      const c = document.getElementById('picture');
      return c.dataset.frame === String(n) && c.dataset.scale === String(rest);
    }, [n, rest], { ...wait, polling: 'raf' });
    steps.push(await page.evaluate(([t0, n, rest]) => window.drawnAt[`${n}/${rest}`] - t0, [t0, n, rest]));
  }
  return `next frame median ${figure(steps)}`;
}

test('moving to another frame of the 1080p clip: the time to its first and its full frame on the canvas', async () => {
  const session = await page.evaluate(async () => (await fetch('api/session')).json());
  const zoomAt = () => page.$eval('#zoomReadout', (e) => e.textContent);
  const line = (view, figures) => console.log(`# frame change, 1920x1080 H.264 clip ` +
    `(decode, render, send, draw), ${view}: ${figures}; ${session.threads} render threads`);
  const reduced = session.drag_scale;
  assert.ok(reduced > 1, 'a 1080p layer drags at a reduced resolution');
  const kinds = [{ dragRes: '1', scales: [1] }, { dragRes: 'auto', scales: [reduced, 1] }];
  for (const zoom of ['fit', '1']) {
    await page.click(`#zoom [data-zoom="${zoom}"]`);
    const [full, both] = await farJumps(kinds);
    line(`${zoom === 'fit' ? 'fit' : 'zoom'} (${await zoomAt()}), far jumps`,
      `drag resolution Full: full frame ${figure(full.full)}; ` +
      `Auto: first frame (1/${reduced}) ${figure(both.first)}, full frame ${figure(both.full)}`);
    line(`${zoom === 'fit' ? 'fit' : 'zoom'} (${await zoomAt()}), in full`, await nextFrames());
  }
  // At 50 % a frame at rest comes rendered at 1/2, the drag resolution: one frame pixel to each
  // screen pixel, and a far jump shows it once.
  await page.click('#zoom [data-zoom="0.5"]');
  rest = 2;
  const [half] = await farJumps([{ dragRes: 'auto', scales: [2] }]);
  line(`zoom ${await zoomAt()}, at 1/2`, `far jumps median ${figure(half.full)}, ${await nextFrames()}`);
  rest = 1;
  await page.click('#zoom [data-zoom="fit"]');
  if (process.env.OVALITH_TIMELINE_SCREENSHOT) {
    await scrubTo(40);
    await settled();
    await page.screenshot({ path: process.env.OVALITH_TIMELINE_SCREENSHOT });
  }
  assert.deepEqual(page.problems, []);
});

test('Play advances the frames at the dragging resolution, and the frame paused on comes in full', async () => {
  await scrubTo(10);
  const dragScale = await page.evaluate(async () => (await (await fetch('api/session')).json()).drag_scale);
  assert.ok(dragScale > 1, 'a 1080p layer drags at a reduced resolution');
  // Every frame drawn while playing, as the page's canvas records them.
  await page.evaluate(() => {
    const c = document.getElementById('picture');
    window.drawnWhilePlaying = [];
    new MutationObserver(() => window.drawnWhilePlaying.push([Number(c.dataset.frame), Number(c.dataset.scale)]))
      .observe(c, { attributes: true, attributeFilter: ['data-frames'] });
  });
  await page.click('#play');
  assert.equal(await page.$eval('#timeline', (t) => t.classList.contains('playing')), true);
  await page.waitForFunction(() => window.drawnWhilePlaying.filter(([n]) => n > 10).length >= 4, null, wait);
  await page.click('#play');
  assert.equal(await page.$eval('#timeline', (t) => t.classList.contains('playing')), false);
  await settled();
  const drawn = await page.evaluate(() => window.drawnWhilePlaying);
  const played = drawn.filter(([, scale]) => scale === dragScale).map(([n]) => n);
  assert.ok(played.length >= 4, JSON.stringify(drawn));
  for (let i = 1; i < played.length; ++i)
    assert.ok(played[i] === played[i - 1] + 1 || played[i] === 0, `frames in order: ${played}`);
  // Paused: the frame on the timeline, in full.
  const at = await page.$eval('#timeline', (t) => Number(t.dataset.frame));
  assert.ok(at > 10, String(at));
  assert.equal(await page.$eval('#picture', (c) => [c.dataset.frame, c.dataset.scale].join()), `${at},1`);
  assert.equal(await page.$eval('#frameNumber', (e) => e.textContent), `Frame ${at}`);
  assert.deepEqual(page.problems, []);
});

test('a numbered image sequence: opened at its file numbers, scrubbed, a control keyed on two frames', async () => {
  // Twelve PNG frames numbered 101-112 of a small pan, with a preview and a page of their own.
  const input = existsSync('/usr/share/backgrounds/mate/nature/Dune.jpg')
    ? ['-loop', '1', '-i', '/usr/share/backgrounds/mate/nature/Dune.jpg']
    : ['-f', 'lavfi', '-i', 'testsrc2=size=2400x1350:rate=24'];
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', ...input, '-vf',
    "scale=800:-2,crop=640:360:x='n*10':y=0", '-frames:v', '12', '-start_number', '101',
    join(dir, 'shot.%04d.png')], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const seq = await startPreview(command, [join(dir, 'shot.####.png'), '--frames', '101-112', '--set', 'width=300',
    '--set', 'height=200', '--set', 'out_gain=0.4', '--port', '0']);
  let p;
  try {
    p = await openPreviewPage(browser, seq.url, { width: 1280, height: 800 }, wait);
    assert.equal(await p.$eval('#scrub', (s) => [s.min, s.max].join('-')), '101-112');
    const at = (n) => p.evaluate((n) => new Promise((resolve) => {
      const scrub = document.getElementById('scrub');
      scrub.value = String(n);
      scrub.dispatchEvent(new Event('input', { bubbles: true }));
      scrub.dispatchEvent(new Event('change', { bubbles: true }));
      const c = document.getElementById('picture');
      const check = () => {
        if (c.dataset.frame === String(n) && c.dataset.scale === '1' &&
            document.getElementById('timeline').dataset.frame === String(n)) resolve();
        else requestAnimationFrame(check);
      };
      check();
    }), n);
    const print = () => p.$eval('#picture', (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let h = 0;
      for (let i = 0; i < d.length; i += 97) h = (h * 31 + d[i]) >>> 0;
      return h;
    });
    const width = () => p.$eval('[data-key="width"] input.num', (i) => Number(i.value));

    await at(101);
    const first = await print();
    await at(103);
    assert.equal(await p.$eval('#frameNumber', (e) => e.textContent), 'Frame 103');
    assert.notEqual(await print(), first, 'file 103 is another picture');
    // A key of Width on 103 holding 300, and one on 109 written by typing 500 there.
    await p.click('[data-key="width"] .keytoggle');
    await p.waitForFunction(() => document.querySelector('[data-key="width"]').classList.contains('keyhere'), null, wait);
    await at(109);
    await p.fill('[data-key="width"] input.num', '500');
    await p.press('[data-key="width"] input.num', 'Enter');
    await p.waitForFunction(() => document.querySelector('[data-key="width"]').classList.contains('keyhere'), null, wait);
    assert.equal(await p.$$eval('#keyMarks span', (m) => m.map((e) => e.dataset.frame).join()), '103,109');
    // Between the keys the value moves and so does the window; beyond them it holds.
    await at(106);
    assert.equal(await width(), 400);
    const between = await print();
    await at(112);
    assert.equal(await width(), 500);
    await at(106);
    assert.equal(await print(), between, 'the same frame and values draw the same picture');
    const preset = await p.evaluate(async () => (await fetch('api/preset')).json());
    assert.deepEqual(preset.width.map((k) => [k.frame, Math.round(k.value)]), [[103, 300], [109, 500]]);
    assert.deepEqual(p.problems, []);
  } finally {
    await p?.close();
    await stopPreview(seq.child);
  }
});

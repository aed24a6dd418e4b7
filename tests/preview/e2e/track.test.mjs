// "Track from here" in a real browser, on a clip whose subject (a patch of one photograph over
// another) moves along a known curve: the origin put on it, the track run from a frame partway
// in, and then the timeline marks the origin's keys on every frame tracked, the viewer draws
// their path, and the origin on a later frame lies on the subject.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPreviewPage, startPreview, stopPreview } from './launch.mjs';

const command = process.env.OVALITH_COMMAND;
const wait = { timeout: 120000 };  // a hang guard, not a performance figure
const photos = '/usr/share/backgrounds/mate/nature/';
const frames = 32;
// The patch's centre on frame F (ffmpeg's overlay counts n from 1 on looped stills).
const truth = (f) => [640 + 300 * Math.cos(Math.PI * (f + 1) / frames), 360 + 150 * Math.sin(2 * Math.PI * (f + 1) / frames)];

let dir;
let preview;
let browser;
let page;

before(async () => {
  assert.ok(command, 'OVALITH_COMMAND names the ovalith binary');
  dir = mkdtempSync(join(tmpdir(), 'ovalith-track-'));
  const clip = join(dir, 'patch.mp4');
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-loop', '1', '-i', `${photos}Dune.jpg`,
    '-loop', '1', '-i', `${photos}LadyBird.jpg`, '-filter_complex',
    '[0]scale=1280:720,setsar=1[bg];[1]scale=1280:720,crop=200:200:798:270,gblur=sigma=1.5[p];' +
    `[bg][p]overlay=x='640+300*cos(PI*n/${frames})-100':y='360+150*sin(2*PI*n/${frames})-100',` +
    'noise=alls=10:allf=t[v]', '-map', '[v]', '-frames:v', String(frames), '-c:v', 'libx264',
    '-preset', 'veryfast', '-crf', '16', '-g', '12', '-pix_fmt', 'yuv420p', clip], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const [x, y] = truth(8).map(Math.round);
  preview = await startPreview(command, [clip, '--preset', 'vignette', '--set', 'width=420', '--set', 'height=300',
    '--set', `origin=${x},${y}`, '--port', '0']);
  browser = await launchBrowser();
  page = await openPreviewPage(browser, preview.url, { width: 1600, height: 900 }, wait);
});

after(async () => {
  if (browser) await browser.close();
  if (preview) await stopPreview(preview.child);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function goTo(n) {
  await page.evaluate((n) => {
    const scrub = document.getElementById('scrub');
    scrub.value = String(n);
    scrub.dispatchEvent(new Event('input', { bubbles: true }));
    scrub.dispatchEvent(new Event('change', { bubbles: true }));
  }, n);
  await page.waitForFunction((n) => {
    const c = document.getElementById('picture');
    return c.dataset.frame === String(n) && c.dataset.scale === '1';
  }, n, wait);
}

const origin = () => page.$$eval('[data-key="origin"] input.num', (els) => els.map((i) => Number(i.value)));

test('Track from here keys the origin on every frame to the end and draws the path', async () => {
  await goTo(8);
  assert.equal(await page.$$eval('#keyMarks span', (s) => s.length), 0);
  await page.selectOption('#trackMethod', 'csrt');
  await page.click('#trackForward');
  await page.waitForFunction(() => /^Tracked \d+ frames$/.test(document.getElementById('trackInfo').textContent), null, wait);
  // The timeline marks the origin's keys: frames 8 to the last.
  await page.waitForFunction((n) => document.querySelectorAll('#keyMarks span').length === n, frames - 8, wait);
  const marked = await page.$$eval('#keyMarks span', (s) => s.map((m) => Number(m.dataset.frame)));
  assert.deepEqual(marked, Array.from({ length: frames - 8 }, (_, i) => i + 8));
  assert.match(await page.textContent('#keyName'), new RegExp(`origin: ${frames - 8} keys`));
  // The path is drawn over the picture through every key, the frame shown ringed.
  assert.equal(await page.$eval('#trackPath', (s) => s.dataset.points), String(frames - 8));
  assert.equal(await page.$$eval('#trackPath path.here', (p) => p.length), 1);
  assert.equal(await page.$eval('#trackStop', (b) => b.hidden), true);

  // On a later frame the origin is on the subject: within 2 % of the width.
  await goTo(24);
  const [x, y] = await origin();
  const [tx, ty] = truth(24);
  assert.ok(Math.hypot(x - tx, y - ty) <= 0.02 * 1280, `origin ${x},${y} against ${tx.toFixed(1)},${ty.toFixed(1)}`);
  // The saved preset holds the keys.
  const preset = await page.evaluate(async () => (await fetch('api/preset')).json());
  assert.equal(preset.origin.length, frames - 8);
  assert.deepEqual(page.problems, []);
});

test('the Box field sets the box followed, and a box too small is refused in the page\'s words', async () => {
  await goTo(20);
  await page.fill('#trackBox', '6');
  await page.click('#trackForward');
  await page.waitForFunction(() => /too small to follow: make it at least \d+x\d+ pixels \(Box/.test(document.getElementById('banner').textContent), null, wait);
  assert.doesNotMatch(await page.textContent('#banner'), /--box/);
  await page.fill('#trackBox', '160x120');
  await page.click('#trackForward');
  await page.waitForFunction(() => /^Tracked \d+ frames$/.test(document.getElementById('trackInfo').textContent), null, wait);
  const st = await page.evaluate(async () => (await fetch('api/track')).json());
  assert.deepEqual(st.box, [160, 120]);
  assert.equal(st.from, 20);
  assert.match(await page.$eval('#trackBox', (b) => b.placeholder), /160×120/);
  await page.fill('#trackBox', '');
  // The refusal's 400, which the browser logs, is the only one.
  assert.deepEqual(page.problems.filter((m) => !/status of 400/.test(m)), []);
  assert.equal(page.problems.length, 1);
});

// A patch covered by another photograph on frames 10-13, then a cut to that photograph from
// frame 20: the track bridges the cover, and the cut ends it. The timeline marks the frames
// bridged, the lost one and the cut, each with a title, and a legend names them.
test('the timeline marks the frames bridged, the frames lost and a cut', async () => {
  const clip = join(dir, 'bridged.mp4');
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-loop', '1', '-i', `${photos}Dune.jpg`,
    '-loop', '1', '-i', `${photos}LadyBird.jpg`, '-loop', '1', '-i', `${photos}Wood.jpg`, '-filter_complex',
    '[0]scale=1280:720,setsar=1[bg];[1]scale=1280:720,crop=160:160:818:290[p];' +
    '[2]scale=1280:720,split[w][ww];[ww]crop=320:320:400:200[c];[bg][p]overlay=x=\'500+4*n-80\':y=280[m];' +
    '[m][c]overlay=x=430:y=200:enable=\'between(n,10,13)\'[mc];[mc][w]overlay=enable=\'gte(n,20)\'[v]',
    '-map', '[v]', '-frames:v', '28', '-c:v', 'libx264', '-crf', '16', '-pix_fmt', 'yuv420p', clip], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const run = await startPreview(command, [clip, '--preset', 'vignette', '--set', 'width=300', '--set', 'height=300',
    '--set', 'origin=504,360', '--port', '0']);
  const p = await openPreviewPage(browser, run.url, { width: 1600, height: 900 }, wait);
  try {
    assert.equal(await p.$eval('#trackLegend', (l) => l.hidden), true);
    await p.fill('#trackBox', '160');
    await p.click('#trackForward');
    await p.waitForFunction(() => /^Lost on frame 20$/.test(document.getElementById('trackInfo').textContent), null, wait);
    const marks = await p.$$eval('#trackMarks span', (s) => s.map((m) => ({
      kind: m.className, first: Number(m.dataset.first), last: Number(m.dataset.last), title: m.title,
      width: m.getBoundingClientRect().width, left: m.getBoundingClientRect().left })));
    assert.deepEqual(marks.map(({ kind, first, last }) => ({ kind, first, last })), [
      { kind: 'bridged', first: 10, last: 14 }, { kind: 'lost', first: 20, last: 20 }, { kind: 'cut', first: 20, last: 20 }]);
    assert.match(marks[0].title, /^Bridged, frames 10–14: the subject was lost there and found again/);
    assert.match(marks[1].title, /^Lost, frame 20: searched without finding the subject/);
    assert.match(marks[2].title, /^A cut at frame 20/);
    // Five frames of 27 on the timeline, drawn where they are: the bridged run starts left of the
    // lost frame, and spans about five times its width.
    assert.ok(marks[0].left < marks[1].left);
    assert.ok(Math.abs(marks[0].width / marks[1].width - 5) < 0.5, `${marks[0].width} against ${marks[1].width}`);
    assert.equal(await p.$eval('#trackLegend', (l) => l.hidden), false);
    assert.deepEqual(await p.$$eval('#trackLegend > span', (s) => s.map((e) => e.textContent)), ['bridged', 'lost', 'cut']);
    // The keys: the frames tracked and bridged, up to the frame before the cut.
    await p.waitForFunction(() => document.querySelectorAll('#keyMarks span').length === 20, null, wait);
    assert.match(await p.textContent('#banner'), /lost on frame 20: a cut .*the keys end at frame 19 \(5 frames bridged/);
    if (process.env.OVALITH_SCREENSHOT_BRIDGED) await p.screenshot({ path: process.env.OVALITH_SCREENSHOT_BRIDGED });
    // Track on, past the cut: a new track clears the marks of the last.
    await p.click('#trackOn');
    await p.waitForFunction(async () => {
      const st = await (await fetch('api/track')).json();
      return st.from === 21 && !st.running;
    }, null, wait);
    await p.waitForFunction(() => /^Tracked \d+ frames$/.test(document.getElementById('trackInfo').textContent), null, wait);
    assert.equal(await p.$$eval('#trackMarks span', (s) => s.length), 0);
    assert.equal(await p.$eval('#trackLegend', (l) => l.hidden), true);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    await stopPreview(run.child);
  }
});

// A patch covered by another photograph from frame 10 on: the track is lost there, and Track on
// starts a new one beyond the loss with one click.
test('after a loss, Track on starts a new track from the frame after it', async () => {
  const clip = join(dir, 'lost.mp4');
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', '-loop', '1', '-i', `${photos}Dune.jpg`,
    '-loop', '1', '-i', `${photos}LadyBird.jpg`, '-loop', '1', '-i', `${photos}Wood.jpg`, '-filter_complex',
    '[0]scale=1280:720,setsar=1[bg];[1]scale=1280:720,crop=160:160:818:290[p];' +
    '[2]scale=1280:720,crop=320:320:400:200[c];[bg][p]overlay=x=\'500+4*n-80\':y=280[m];' +
    '[m][c]overlay=x=430:y=200:enable=\'gte(n,10)\'[v]', '-map', '[v]', '-frames:v', '16', '-c:v', 'libx264',
    '-crf', '16', '-pix_fmt', 'yuv420p', clip], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const lost = await startPreview(command, [clip, '--set', 'origin=504,360', '--port', '0']);
  const p = await openPreviewPage(browser, lost.url, { width: 1600, height: 900 }, wait);
  try {
    await p.fill('#trackBox', '160');
    await p.click('#trackForward');
    await p.waitForFunction(() => /^Lost on frame 10$/.test(document.getElementById('trackInfo').textContent), null, wait);
    assert.equal(await p.$eval('#trackOn', (b) => b.hidden), false);
    // Searched to the end without finding it: frames 10 to 15 are lost.
    assert.deepEqual(await p.$$eval('#trackMarks span', (s) => s.map((m) => [m.className, m.dataset.first, m.dataset.last])),
      [['lost', '10', '15']]);
    if (process.env.OVALITH_SCREENSHOT_LOST) await p.screenshot({ path: process.env.OVALITH_SCREENSHOT_LOST });
    await p.click('#trackOn');
    await p.waitForFunction(async () => {
      const st = await (await fetch('api/track')).json();
      return st.from === 11 && !st.running;
    }, null, wait);
    assert.equal(await p.$eval('#timeline', (t) => t.dataset.frame), '11');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
    await stopPreview(lost.child);
  }
});

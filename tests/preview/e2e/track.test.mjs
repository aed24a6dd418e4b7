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

// `ovalith preview` in a real browser: the page loads, a corner handle dragged with the mouse
// changes Width and Height through the module, the picture is rendered again (at a lower
// resolution while dragging, at full resolution after the release), the Mix slider and the
// falloff popup re-render, the arrow keys and Escape act on the handle, the --set box shows
// whole at 1280x800, and Ctrl-C stops it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPreviewPage, startPreview, stopPreview } from './launch.mjs';

const command = process.env.OVALITH_COMMAND;
const wait = { timeout: 30000 };  // a hang guard, not a performance figure

let preview;
let browser;
let page;

// A 960 x 540 chart with a 480 x 270 window at its centre, darkened outside: the bottom-right
// corner handle sits
// at layer pixel (720, 405).
before(async () => {
  assert.ok(command, 'OVALITH_COMMAND names the ovalith binary');
  preview = await startPreview(command, ['--size', '960x540', '--set', 'width=480', '--set', 'height=270',
    '--set', 'feather=60', '--set', 'out_gain=0.4', '--port', '0']);
  browser = await launchBrowser();
  page = await openPreviewPage(browser, preview.url, { width: 1280, height: 800 }, wait);
});

after(async () => {
  if (browser) await browser.close();
  if (preview) await stopPreview(preview.child);
});

const value = (key) => page.$eval(`[data-key="${key}"] input.num`, (i) => Number(i.value));
const frameInfo = () => page.$eval('#picture', (c) => ({
  version: Number(c.dataset.version), scale: Number(c.dataset.scale), frames: Number(c.dataset.frames),
}));
// A cheap fingerprint of the pixels on the canvas.
const pixels = () => page.$eval('#picture', (c) => {
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let h = 0;
  for (let i = 0; i < d.length; i += 97) h = (h * 31 + d[i]) >>> 0;
  return h;
});
async function screenAt(layerX, layerY) {
  const box = await page.$eval('#stage', (s) => { const r = s.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width }; });
  const zoom = box.w / 960;
  return { x: box.x + layerX * zoom + 0.5, y: box.y + layerY * zoom + 0.5, zoom };
}
async function settled() {
  await page.waitForFunction(() => {
    const c = document.getElementById('picture');
    return c.dataset.scale === '1';
  }, null, wait);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
}

test('dragging the bottom-right corner changes Width and Height and renders again', async () => {
  await page.selectOption('#dragRes', '2');  // the drag frames at 1/2
  const scales = [];
  await page.exposeFunction('recordScale', (s) => scales.push(s));
  await page.evaluate(() => new MutationObserver(() => window.recordScale(document.getElementById('picture').dataset.scale))
    .observe(document.getElementById('picture'), { attributes: true, attributeFilter: ['data-frames'] }));
  const start = await frameInfo();
  const picture = await pixels();
  const corner = await screenAt(720, 405);

  await page.mouse.move(corner.x, corner.y);
  await page.waitForFunction(() => document.getElementById('viewer').dataset.hover === '4', null, wait);
  assert.equal(await page.$eval('#viewer', (v) => getComputedStyle(v).cursor), 'nwse-resize');

  await page.mouse.down();
  for (let i = 1; i <= 8; ++i) {
    await page.mouse.move(corner.x + i * 10, corner.y + i * 5);
    await page.waitForTimeout(30);  // lets frames arrive between moves, as a hand does
  }
  await page.mouse.up();
  await page.waitForFunction((v) => Number(document.getElementById('picture').dataset.version) > v, start.version, wait);
  await settled();

  const width = await value('width');
  const height = await value('height');
  // Twice the pointer's offset from the origin, in layer pixels: 80 and 40 screen pixels more.
  assert.ok(Math.abs(width - (480 + 160 / corner.zoom)) <= 4, `width ${width}`);
  assert.ok(Math.abs(height - (270 + 80 / corner.zoom)) <= 4, `height ${height}`);
  assert.match(await page.$eval('#setLine', (e) => e.textContent), /--set width=\S+ --set height=/);
  assert.ok(scales.includes('2'), `frames while dragging: ${scales}`);
  assert.equal((await frameInfo()).scale, 1);
  assert.notEqual(await pixels(), picture, 'the picture changed');
  console.log('#', await page.$eval('#statusStep', (e) => e.textContent), '(the page\'s own timing, 960x540, 1/2 while dragging)');
});

test('the arrow keys nudge the handle last clicked, Escape cancels a drag', async () => {
  const width = await value('width');
  const { zoom } = await screenAt(0, 0);
  await page.keyboard.press('Shift+ArrowRight');  // ten frame pixels: 10 / zoom layer pixels on each side
  await page.waitForFunction((w) => Number(document.querySelector('[data-key="width"] input.num').value) !== w, width, wait);
  const nudged = await value('width');
  assert.ok(Math.abs(nudged - (width + 20 / zoom)) <= 2, `nudged ${width} -> ${nudged}`);

  const height = await value('height');
  const corner = await screenAt(480 + nudged / 2, 270 + height / 2);
  await page.mouse.move(corner.x, corner.y);
  await page.mouse.down();
  await page.mouse.move(corner.x + 40, corner.y + 40, { steps: 4 });
  await page.waitForFunction((w) => Number(document.querySelector('[data-key="width"] input.num').value) !== w, nudged, wait);
  await page.keyboard.press('Escape');
  await page.mouse.up();
  await page.waitForFunction((w) => Number(document.querySelector('[data-key="width"] input.num').value) === w, nudged, wait);
  await settled();
  assert.equal(await value('height'), height);
});

test('the Mix slider and the falloff popup re-render', async () => {
  let before = await frameInfo();
  const slider = await page.$('[data-key="mix"] input[type="range"]');
  await slider.scrollIntoViewIfNeeded();
  const box = await slider.boundingBox();
  await page.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 6 });
  await page.mouse.up();
  await page.waitForFunction((v) => Number(document.getElementById('picture').dataset.version) > v, before.version, wait);
  await settled();
  const mix = await value('mix');
  assert.ok(mix > 0.3 && mix < 0.7, `mix ${mix}`);

  before = await frameInfo();
  const picture = await pixels();
  await page.selectOption('[data-key="falloff"] select', '5');  // Gaussian
  await page.waitForFunction((v) => Number(document.getElementById('picture').dataset.version) > v, before.version, wait);
  await settled();
  assert.match(await page.$eval('#setLine', (e) => e.textContent), /--set falloff=gaussian/);
  assert.notEqual(await pixels(), picture);
  assert.deepEqual(page.problems, []);
});

test('the --set box shows the panel\'s precision, whole lines, and scrolls to its last', async () => {
  const typed = { in_gamma: '1.23456', in_gain: '1.87654', out_gamma: '0.87654', out_saturation: '0.33333',
    in_red_gain: '1.11111', in_green_gain: '1.22222', in_blue_gain: '1.33333', angle: '12.3456' };
  for (const [key, text] of Object.entries(typed)) {
    const field = page.locator(`[data-key="${key}"] input.num`).first();
    await field.scrollIntoViewIfNeeded();
    await field.click();
    await field.fill(text);
    await field.press('Enter');
    await page.waitForFunction((k) => document.getElementById('setLine').textContent.includes(`--set ${k}=`), key, wait);
  }
  const line = await page.$eval('#setLine', (e) => e.textContent);
  assert.match(line, /--set in_gamma=1\.23 /);
  assert.match(line, /--set angle=12\.3 /);
  assert.doesNotMatch(line, /\d\.\d{5,}/, line);
  const box = await page.$eval('#setLine', (e) => {
    e.scrollTop = e.scrollHeight;
    const r = e.getBoundingClientRect();
    const last = e.lastElementChild.getBoundingClientRect();
    const style = getComputedStyle(e);
    return { top: r.top, bottom: r.bottom, lastBottom: last.bottom, lastTop: last.top,
      statusTop: document.querySelector('.status').getBoundingClientRect().top,
      inner: e.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom),
      lineHeight: parseFloat(style.lineHeight), scrolls: e.scrollHeight > e.clientHeight };
  });
  assert.ok(box.bottom <= box.statusTop, `the box ends at ${box.bottom}, the status bar starts at ${box.statusTop}`);
  assert.ok(box.scrolls, 'more lines than the box holds');
  const lines = box.inner / box.lineHeight;
  assert.ok(Math.abs(lines - Math.round(lines)) < 0.05, `${lines} lines show`);
  assert.ok(box.lastTop >= box.top && box.lastBottom <= box.bottom + 1, `the last line ${box.lastTop}..${box.lastBottom} in ${box.top}..${box.bottom}`);
  if (process.env.OVALITH_SCREENSHOT) await page.screenshot({ path: process.env.OVALITH_SCREENSHOT });  // to look at
});

// The origin's own control (the host's ring and cross, under the module's handles): dragged,
// the window follows the pointer in layer pixels and the picture with it; Escape puts it back;
// once clicked, the arrow keys nudge it a layer pixel.
test('the origin\'s control drags the window, Escape cancels, the arrows nudge', async () => {
  const origin = () => page.$$eval('[data-key="origin"] input.num', (f) => f.map((i) => Number(i.value)));
  const brightness = (x, y) => page.$eval('#picture', (c, [x, y]) => {
    const d = c.getContext('2d').getImageData(x, y, 1, 1).data;
    return d[0] + d[1] + d[2];
  }, [x, y]);
  await page.selectOption('[data-key="falloff"] select', '1');
  await page.fill('[data-key="origin"] input.num >> nth=0', '480');
  await page.press('[data-key="origin"] input.num >> nth=0', 'Enter');
  await page.waitForFunction(() => document.querySelector('[data-key="origin"] input.num').value === '480.0', null, wait);
  await settled();
  const [x0, y0] = await origin();
  assert.equal(await page.$eval('#overlay', (o) => o.querySelectorAll('path').length > 0), true);
  const left = await brightness(300, 270);  // inside the window, towards its left edge

  // Beside the centre dot, below it (the rotation arm is above): the host's control takes it.
  const at = await screenAt(x0, y0);
  await page.mouse.move(at.x + 3, at.y + 4);
  await page.waitForFunction(() => document.getElementById('viewer').dataset.hover === '-1', null, wait);
  assert.equal(await page.$eval('#viewer', (v) => getComputedStyle(v).cursor), 'move');
  await page.mouse.down();
  await page.mouse.move(at.x + 3 + 120, at.y + 4 + 80, { steps: 8 });
  await page.mouse.up();
  await page.waitForFunction((x) => Number(document.querySelector('[data-key="origin"] input.num').value) !== x, x0, wait);
  await settled();
  const [x1, y1] = await origin();
  assert.ok(Math.abs(x1 - (x0 + 120 / at.zoom)) <= 1.5, `x ${x0} -> ${x1} at zoom ${at.zoom}`);
  assert.ok(Math.abs(y1 - (y0 + 80 / at.zoom)) <= 1.5, `y ${y0} -> ${y1}`);
  assert.match(await page.$eval('#setLine', (e) => e.textContent), /--set origin=/);
  // The window moved right: its left part is now outside, darkened.
  const after = await brightness(300, 270);
  assert.ok(after < left * 0.7, `brightness at (300, 270): ${left} -> ${after}`);
  if (process.env.OVALITH_SCREENSHOT_ORIGIN) await page.screenshot({ path: process.env.OVALITH_SCREENSHOT_ORIGIN });

  // Escape during a drag: the origin as it was.
  const here = await screenAt(x1, y1);
  await page.mouse.move(here.x + 3, here.y + 4);
  await page.mouse.down();
  await page.mouse.move(here.x - 60, here.y - 40, { steps: 4 });
  await page.waitForFunction((x) => Number(document.querySelector('[data-key="origin"] input.num').value) !== x, x1, wait);
  await page.keyboard.press('Escape');
  await page.mouse.up();
  await page.waitForFunction((x) => Number(document.querySelector('[data-key="origin"] input.num').value) === x, x1, wait);
  assert.deepEqual(await origin(), [x1, y1]);

  // Selected by a click, the arrow keys nudge it.
  await page.mouse.move(here.x + 3, here.y + 4);
  await page.mouse.down();
  await page.mouse.up();
  await page.waitForFunction(() => !document.getElementById('viewer').dataset.gesture, null, wait);
  await page.mouse.move(here.x + 100, here.y + 60);
  await page.waitForFunction(() => document.getElementById('statusHint').textContent.startsWith('Selected Point of origin'), null, wait);
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction((x) => Number(document.querySelector('[data-key="origin"] input.num').value) !== x, x1, wait);
  assert.deepEqual(await origin(), [Number((x1 - 1).toFixed(1)), y1]);
  await page.keyboard.press('Shift+ArrowDown');
  await page.waitForFunction((y) => Number(document.querySelectorAll('[data-key="origin"] input.num')[1].value) !== y, y1, wait);
  assert.deepEqual(await origin(), [Number((x1 - 1).toFixed(1)), Number((y1 + 10).toFixed(1))]);
  await settled();
  assert.deepEqual(page.problems, []);
});

// A stop asked for is how the preview ends: exit 0, by Ctrl-C or by SIGTERM alike.
test('Ctrl-C and SIGTERM stop the server cleanly', async () => {
  const code = await stopPreview(preview.child);
  assert.equal(code, 0, preview.errors());
  assert.match(preview.output(), /stopped/);
  const other = await startPreview(command, ['--size', '64x64', '--port', '0']);
  assert.equal(await stopPreview(other.child, 'SIGTERM'), 0, other.errors());
  assert.match(other.output(), /stopped/);
});

// The README's picture of the timeline: node screenshot-timeline.mjs OVALITH CLIP OUT.png.
// The clip's window moves and widens on keys; the page is shown halfway, Width's keys marked.
// Not a test.
import { launchBrowser, startPreview, stopPreview } from './launch.mjs';

const [command, clip, out] = process.argv.slice(2);
const preview = await startPreview(command, [clip, '--set', 'origin@0=35%,55%:smooth', '--set', 'origin@71=62%,45%',
  '--set', 'width@0=700', '--set', 'width@24=900:smooth', '--set', 'width@71=1250', '--set', 'height=520',
  '--set', 'feather=120', '--set', 'out_gain=0.45', '--set', 'out_saturation=0.6', '--port', '0']);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
  await page.goto(preview.url);
  await page.waitForFunction(() => Number(document.getElementById('picture').dataset.frames) > 0);
  await page.click('[data-key="width"] .label');
  await page.evaluate(() => {
    const s = document.getElementById('scrub');
    s.value = '36';
    s.dispatchEvent(new Event('input', { bubbles: true }));
    s.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await page.waitForFunction(() => {
    const c = document.getElementById('picture');
    return c.dataset.frame === '36' && c.dataset.scale === '1';
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  await page.screenshot({ path: out });
} finally {
  await browser.close();
  await stopPreview(preview.child);
}

// The README's picture of Track from here: node screenshot-track.mjs OVALITH CLIP X,Y OUT.png.
// The origin is put on X,Y of the clip's first frame and tracked from there to the end; the page
// is shown two thirds in, the path of the keyed origin over the picture and its keys marked.
// Not a test.
import { launchBrowser, startPreview, stopPreview } from './launch.mjs';

const [command, clip, at, out] = process.argv.slice(2);
const preview = await startPreview(command, [clip, '--preset', 'vignette', '--set', `origin=${at}`,
  '--set', 'width=380', '--set', 'height=440', '--set', 'feather=140', '--port', '0']);
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
  await page.goto(preview.url);
  await page.waitForFunction(() => Number(document.getElementById('picture').dataset.frames) > 0);
  await page.click('#trackForward');
  await page.waitForFunction(() => /^Tracked/.test(document.getElementById('trackInfo').textContent), null, { timeout: 120000 });
  const last = await page.$eval('#scrub', (s) => Number(s.max));
  const n = Math.round(last * 2 / 3);
  await page.evaluate((n) => {
    const s = document.getElementById('scrub');
    s.value = String(n);
    s.dispatchEvent(new Event('input', { bubbles: true }));
    s.dispatchEvent(new Event('change', { bubbles: true }));
  }, n);
  await page.waitForFunction((n) => {
    const c = document.getElementById('picture');
    return c.dataset.frame === String(n) && c.dataset.scale === '1';
  }, n);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  await page.screenshot({ path: out });
} finally {
  await browser.close();
  await stopPreview(preview.child);
}

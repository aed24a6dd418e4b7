// Screenshots of the page at several window sizes, to look at: node screenshots.mjs OVALITH DIR
// [preview options...]. Not a test.
import { launchBrowser, startPreview, stopPreview } from './launch.mjs';

const [command, dir, ...args] = process.argv.slice(2);
const preview = await startPreview(command, args.length ? args : ['--port', '0']);
const browser = await launchBrowser();
try {
  for (const [w, h] of [[1600, 900], [1280, 800], [1024, 700], [760, 900]]) {
    const page = await browser.newPage({ viewport: { width: w, height: h } });
    await page.goto(preview.url);
    await page.waitForFunction(() => Number(document.getElementById('picture').dataset.frames) > 0);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    await page.screenshot({ path: `${dir}/preview-${w}x${h}.png` });
    await page.close();
  }
} finally {
  await browser.close();
  await stopPreview(preview.child);
}

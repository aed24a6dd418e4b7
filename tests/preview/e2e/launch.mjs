// Starting `ovalith preview` and Debian's chromium for the browser test and the screenshots.
// Nothing is downloaded: playwright-core drives the chromium installed by
// scripts/install-deps.sh (OVALITH_CHROMIUM, default /usr/bin/chromium).
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

export const chromiumPath = process.env.OVALITH_CHROMIUM || '/usr/bin/chromium';

// Resolves with {child, url, output()} once the command printed its address.
export function startPreview(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, ['preview', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]+\//);
      if (m) resolve({ child, url: m[0], output: () => out, errors: () => err });
    });
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => reject(new Error(`ovalith preview exited (${code}) before serving:\n${out}${err}`)));
  });
}

// Ctrl-C, as a person stops it (or another signal); resolves with the exit code.
export function stopPreview(child, signal = 'SIGINT') {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.on('exit', (code, sig) => resolve(code === null ? sig : code));
    child.kill(signal);
  });
}

export async function launchBrowser() {
  if (!existsSync(chromiumPath)) throw new Error(`no chromium at ${chromiumPath}: run scripts/install-deps.sh`);
  const { chromium } = await import('playwright-core');
  // Root (as in CI) cannot use chromium's sandbox; anyone else keeps it. No background
  // connections: the tests need only the local server.
  const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-first-run'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: chromiumPath, args });
}

// A page of the preview at URL, once its first frame is drawn; the page's script errors and
// console errors collect in page.problems, which a test checks is empty at its end.
export async function openPreviewPage(browser, url, viewport, wait) {
  const page = await browser.newPage({ viewport });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  page.problems = problems;
  await page.goto(url);
  await page.waitForFunction(() => Number(document.getElementById('picture').dataset.frames) > 0, null, wait);
  return page;
}

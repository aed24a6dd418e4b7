// Runs a browser test file under node's test runner once its tools are there: playwright-core
// in ./node_modules and Debian's chromium. Without them it exits 77 (CTest: skipped), or fails
// when CI is set, so a missing install step cannot pass unseen.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { chromiumPath } from './launch.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const missing = [];
if (!existsSync(join(here, 'node_modules', 'playwright-core'))) missing.push('playwright-core (npm)');
if (!existsSync(chromiumPath)) missing.push(`chromium (${chromiumPath})`);
if (missing.length) {
  console.log(`missing ${missing.join(' and ')}: run scripts/install-deps.sh`);
  process.exit(process.env.CI ? 1 : 77);
}
const r = spawnSync(process.execPath, ['--test', '--test-reporter=spec', process.argv[2]], { stdio: 'inherit' });
process.exit(r.status === null ? 1 : r.status);

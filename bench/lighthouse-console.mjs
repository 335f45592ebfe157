// One Lighthouse run (performance only, its default settings and throttling) on a console page
// with a session already made: Debian's chromium (CHROME_PATH), started by the puppeteer-core
// Lighthouse itself depends on, gets the session into the tab's sessionStorage before the
// page's own scripts run, as the console keeps it after a login. Writes Lighthouse's report
// (JSON) to the output file.
//
//   node lighthouse-console.mjs <node_modules> <url> <session> <user> <output.json>
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, url, session, user, output] = process.argv.slice(2);
const load = async (path) => (await import(pathToFileURL(join(modules, path)).href)).default;
const lighthouse = await load('lighthouse/core/index.js');
const puppeteer = await load('puppeteer-core/lib/esm/puppeteer/puppeteer-core.js');

const browser = await puppeteer.launch({
  executablePath: process.env.CHROME_PATH,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument((s, u) => {
    try { sessionStorage.setItem('quarn.session', s); sessionStorage.setItem('quarn.user', u); } catch { /* about:blank */ }
  }, session, user);
  const result = await lighthouse(url, { output: 'json', onlyCategories: ['performance'], logLevel: 'error' }, undefined, page);
  writeFileSync(output, result.report);
} finally {
  await browser.close();
}

// Takes the README's pictures of the preview page: examples/albumpop.avs at a frame where a
// clip grows out of its thumbnail, the same at 100 % with the 4-pixel grid, and a script error.
//
//   node tests/serve/screenshots.cjs docs
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const qv = require('./browser.cjs');

const out = process.argv[2] || 'docs';
const { browser: browserPath, playwright } = qv.requirements();
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv_shots_'));
const script = path.join(work, 'albumpop.avs');
const original = fs.readFileSync(path.join(__dirname, '../../examples/albumpop.avs'), 'utf8');
fs.writeFileSync(script, original);

const shown = (page, n) => page.waitForFunction((f) => {
  const d = document.getElementById('picture').dataset;
  return Number(d.frame) === f && d.format === 'png';
}, n);

async function main() {
  const server = await qv.startServer(script);
  const browser = await qv.startBrowser(browserPath, playwright, work);
  const page = await (browser.contexts()[0] || await browser.newContext()).newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(server.url);
  await page.fill('#jump-to', '57');
  await page.press('#jump-to', 'Enter');
  await shown(page, 57);
  await page.screenshot({ path: path.join(out, 'serve.png') });

  await page.click('#zoom');
  await page.check('#grid-on');
  await page.$eval('#viewer', (v) => { v.scrollLeft = 0; v.scrollTop = 0; });
  await page.screenshot({ path: path.join(out, 'serve-grid.png') });
  await page.uncheck('#grid-on');
  await page.click('#zoom');

  fs.writeFileSync(script + '.new', original.replace('AlbumPop(page, true, 0, a, b, c, d',
    'AlbumPop(page, true, 0, a, b, c, d, e'));
  fs.renameSync(script + '.new', script);
  await page.waitForSelector('#problem', { state: 'visible' });
  await page.screenshot({ path: path.join(out, 'serve-error.png') });
  await browser.close();
}

main().catch((e) => {
  console.log(`failed: ${e.stack || e}`);
  process.exitCode = 1;
}).finally(() => {
  qv.killChildren();
  try { fs.rmSync(work, { recursive: true, force: true }); } catch (e) { /* still in use */ }
  process.exit(process.exitCode);
});

// What the preview page's benchmarks share: their command-line options, a working folder removed
// at exit (with the servers and browsers they started), the median of times, and the page of a
// running server opened in Chromium with its first PNG drawn.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const qv = require('../tests/serve/browser.cjs');

// The value after `--name` on the command line, or `fallback`.
function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : fallback;
}

// A new folder in the system's temporary folder, removed at exit with the children started.
function workDir(prefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => {
    qv.killChildren();
    try { fs.rmSync(work, { recursive: true, force: true }); } catch (e) { /* Chromium still writing */ }
  });
  return work;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

// Starts the preview of `script` (with the command's `extra` options) and Chromium, and opens
// the page at 1440 x 900 once it shows its first PNG. Returns { server, browser, page }.
async function openPage(script, work, extra = []) {
  const { browser: browserPath, playwright } = qv.requirements();
  const server = await qv.startServer(script, extra);
  const browser = await qv.startBrowser(browserPath, playwright, work);
  const context = browser.contexts()[0] || await browser.newContext();
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('picture').dataset.format === 'png');
  return { server, browser, page };
}

module.exports = { arg, workDir, median, openPage };

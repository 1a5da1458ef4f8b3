// What the page test and the page benchmark share: finding Chromium and playwright-core,
// starting `quadrivista --serve` and a headless Chromium, reading the page's picture, and the
// command's own PNG of a frame.
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const SKIP = 77;
const root = path.join(__dirname, '../..');
const quadrivista = path.resolve(process.env.QV_QUADRIVISTA || path.join(root, 'build/quadrivista'));
const modules = path.resolve(process.env.QV_NODE_MODULES ||
  path.join(root, 'build/serve-node/node_modules'));
const children = [];

function which(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (e) { /* next */ }
  }
  return null;
}

function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}

// Chromium's path and playwright-core, or a skip with the reason.
function requirements() {
  const browser = which('chromium') || which('chromium-browser');
  if (!browser) skip('no chromium on PATH');
  try {
    return { browser, playwright: require(path.join(modules, 'playwright-core')) };
  } catch (e) {
    return skip(`playwright-core is not installed in ${modules} (cmake runs npm ci there)`);
  }
}

function killChildren() {
  for (const c of children) {
    try { c.kill('SIGKILL'); } catch (e) { /* gone */ }
  }
}
process.on('exit', killChildren);

// `quadrivista --serve script` on a free port: {url, port}.
function startServer(script, extra = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(quadrivista, ['--serve', script, '--port', '0', ...extra],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(child);
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) resolve({ url: m[0], port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`quadrivista --serve exited (${code}): ${out}`)));
    setTimeout(() => reject(new Error(`no address printed: ${out}`)), 30000);
  });
}

// Headless Chromium with a fresh profile in dir, driven through its DevTools protocol: a
// playwright Browser.
function startBrowser(browserPath, playwright, dir) {
  return new Promise((resolve, reject) => {
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${fs.mkdtempSync(path.join(dir, 'profile-'))}`,
      '--remote-debugging-port=0', '--window-size=1440,900', 'about:blank'];
    if (process.getuid?.() === 0) args.unshift('--no-sandbox');
    const child = spawn(browserPath, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    children.push(child);
    let err = '';
    child.stderr.on('data', (d) => {
      err += d;
      const m = err.match(/DevTools listening on (ws:\/\/\S+)/);
      if (m) playwright.chromium.connectOverCDP(m[1]).then(resolve, reject);
    });
    child.on('exit', (code) => reject(new Error(`chromium exited (${code}): ${err}`)));
    setTimeout(() => reject(new Error(`chromium did not start: ${err}`)), 30000);
  });
}

// The picture on the page: its frame, script run and RGB bytes (base64).
function picture(page) {
  return page.evaluate(() => {
    const c = document.getElementById('picture');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const rgb = new Uint8Array((d.length / 4) * 3);
    for (let i = 0, j = 0; i < d.length; i += 4) {
      rgb[j++] = d[i];
      rgb[j++] = d[i + 1];
      rgb[j++] = d[i + 2];
    }
    let s = '';
    for (let i = 0; i < rgb.length; i += 8192) {
      s += String.fromCharCode.apply(null, rgb.subarray(i, i + 8192));
    }
    return { frame: Number(c.dataset.frame), version: Number(c.dataset.version), rgb: btoa(s) };
  });
}

// The command's PNG of frame n of the script (written in dir): {file, seconds}.
function commandPng(script, n, dir) {
  const start = process.hrtime.bigint();
  execFileSync(quadrivista, ['-y', '--png', path.join(dir, 'cmd%d.png'), '--start', String(n),
    '--end', String(n), script], { stdio: ['ignore', 'ignore', 'pipe'] });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return { file: path.join(dir, `cmd${n}.png`), seconds };
}

// A picture file decoded by ffmpeg to RGB bytes.
function decodeRgb(file) {
  return execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { maxBuffer: 256 << 20 });
}

module.exports = {
  SKIP, quadrivista, requirements, startServer, startBrowser, picture, commandPng, decodeRgb,
  killChildren,
};

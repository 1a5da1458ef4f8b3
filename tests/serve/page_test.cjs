// The preview page as a person uses it, in headless Chromium: load it, drag the slider, step,
// jump, edit the script on disk, break it, play; every picture is compared pixel for pixel
// with the command's own --png of that frame.
//
//   QV_QUADRIVISTA=build/quadrivista QV_NODE_MODULES=build/serve-node/node_modules \
//     node tests/serve/page_test.cjs [--screenshots DIR]
//
// Exits 77 (skipped) when Chromium or playwright-core is missing.
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const qv = require('./browser.cjs');

const shotsAt = process.argv.indexOf('--screenshots');
const shots = shotsAt > 0 ? process.argv[shotsAt + 1] : null;
const { browser: browserPath, playwright } = qv.requirements();

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv_page_'));
const script = path.join(work, 'clip.avs');
let failures = 0;
let checks = 0;

function cleanup() {
  qv.killChildren();
  try {
    fs.rmSync(work, { recursive: true, force: true });
  } catch (e) { /* Chromium was still writing its profile */ }
}
process.on('exit', cleanup);

function check(ok, what) {
  ++checks;
  if (ok) {
    console.log(`ok: ${what}`);
  } else {
    ++failures;
    console.log(`FAILED: ${what}`);
  }
}

// Saves as editors do: a new file renamed over the old.
function save(text) {
  fs.writeFileSync(script + '.new', text);
  fs.renameSync(script + '.new', script);
}

function clipScript(seed, frames = 120) {
  return `# a test clip with sound\n` +
    `TestClip(length=${frames}, width=160, height=96, seed=${seed}, audio_rate=48000, channels=2)\n` +
    `AssumeTFF()\n`;
}

// The command's PNG of frame n of the script as it is now, decoded by ffmpeg to RGB bytes.
const commandPixels = (n) => qv.decodeRgb(qv.commandPng(script, n, work).file);

// A request with the Host header given.
function statusWithHost(port, host) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/', headers: { Host: host } },
      (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', () => resolve(0));
    req.end();
  });
}

async function main() {
  save(clipScript(1));
  const server = await qv.startServer(script);
  const browser = await qv.startBrowser(browserPath, playwright, work);
  const context = browser.contexts()[0] || await browser.newContext();
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });

  const picture = () => qv.picture(page);
  const waitForPng = (frame, version = 0) => page.waitForFunction(([f, v]) => {
    const d = document.getElementById('picture').dataset;
    return Number(d.frame) === f && d.format === 'png' && Number(d.version) >= v;
  }, [frame, version], { timeout: 15000 });
  const sliderValue = () => page.$eval('#slider', (s) => Number(s.value));
  // The page shows frame n, and its pixels are the command's.
  async function expectFrame(n, what, version = 0) {
    try {
      await waitForPng(n, version);
    } catch (e) {
      check(false, `${what}: frame ${n} never shown (shows ${await page.$eval('#picture', (c) => c.dataset.frame)})`);
      return;
    }
    const got = await picture();
    const want = commandPixels(n);
    const same = Buffer.from(got.rgb, 'base64').equals(want);
    check(got.frame === n && same, `${what}: frame ${n} is the command's PNG pixel for pixel`);
    const number = await page.textContent('#f-number');
    check(number.startsWith(`${n} /`), `${what}: the frame number reads ${number}`);
  }

  // Loading.
  const res = await page.goto(server.url);
  check(res.status() === 200, 'the page loads');
  await expectFrame(0, 'first picture');
  const info = await page.textContent('#info');
  check(/width\s*160/.test(info) && /frames\s*120/.test(info) && /audio rate\s*48000/.test(info),
    `the clip's --info is beside the picture (${info.replace(/\s+/g, ' ')})`);
  check((await page.textContent('#f-parity')).startsWith('TFF'), 'the parity shows');
  check((await page.textContent('#script')) === 'clip.avs', 'the script is named');

  // Dragging the slider as a hand does: press, move, let go.
  const box = await (await page.$('#slider')).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + 8, y);
  await page.mouse.down();
  for (let i = 1; i <= 10; ++i) await page.mouse.move(box.x + 8 + (box.width * 0.4 * i) / 10, y);
  await page.mouse.up();
  const dragged = await sliderValue();
  check(dragged > 30 && dragged < 70, `the slider moved to frame ${dragged}`);
  await expectFrame(dragged, 'after dragging');
  check((await page.textContent('#f-time')) ===
    `00:${String(Math.floor(dragged / 25)).padStart(2, '0')}.${String((dragged % 25) * 40).padStart(3, '0')}`,
    `the time of frame ${dragged} reads ${await page.textContent('#f-time')}`);

  // Steps by button and by key.
  await page.click('#fwd10');
  await page.click('#fwd1');
  await page.click('#fwd1');
  await page.click('#back1');
  await expectFrame(dragged + 11, 'after +10 +1 +1 -1');
  await page.click('#viewer');
  await page.keyboard.press('Shift+ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await expectFrame(dragged, 'after Shift+Left, Left');
  await page.click('#to-last');
  await expectFrame(119, 'the last frame');
  await page.click('#fwd10');
  await expectFrame(119, 'a step past the end stays at the end');

  // Jumping to a number.
  await page.fill('#jump-to', '77');
  await page.press('#jump-to', 'Enter');
  await expectFrame(77, 'jump to 77');

  // Zoom and grid change only how it looks.
  await page.click('#zoom');
  check((await page.textContent('#zoom')) === '100 %', 'zoom to 100 %');
  const width = await page.$eval('#picture', (c) => c.getBoundingClientRect().width);
  check(Math.abs(width - 160) < 0.5, `at 100 % the picture is 160 pixels wide (${width})`);
  await page.click('#zoom');
  await page.check('#grid-on');
  const grid = await page.$eval('#grid', (g) => !g.hidden && g.width > 0);
  check(grid, 'the grid overlay shows');
  if (shots) await page.screenshot({ path: path.join(shots, 'serve-grid.png') });
  await page.uncheck('#grid-on');

  // Editing the script on disk: the page runs it again and stays at frame 77.
  const before = await picture();
  save(clipScript(2) + '# seed changed\n');
  await expectFrame(77, 'after editing the script', before.version + 1);
  const after = await picture();
  check(after.rgb !== before.rgb, 'the picture changed with the script');

  // Breaking it: the error and its line in place of the picture; the picture one click away.
  save('w = 160\nTestClip(length=120, width=w, height=96, colour=3)\n');
  let shown = true;
  try {
    await page.waitForSelector('#problem', { state: 'visible', timeout: 15000 });
  } catch (e) {
    shown = false;
  }
  check(shown, 'a script error shows in place of the picture');
  const message = await page.textContent('#problem-message');
  const line = await page.textContent('#problem-line');
  const text = await page.textContent('#problem-text');
  check(line === '2' && message.includes('clip.avs:2:') && text.includes('colour=3'),
    `the error names line 2 (${line}: ${message.trim()} / ${text})`);
  check(!(await page.isVisible('#picture')), 'the picture is hidden behind the error');
  if (shots) await page.screenshot({ path: path.join(shots, 'serve-error.png') });
  await page.click('#show-previous');
  check(await page.isVisible('#picture') && await page.isVisible('#banner'),
    'the previous picture is one click away');
  const previous = await picture();
  check(previous.rgb === after.rgb, 'it is the picture shown before the error');
  await page.click('#show-error');
  check(await page.isVisible('#problem'), 'and the error one click back');

  // Mended, it shows frame 77 of the new script.
  save(clipScript(3));
  await page.waitForSelector('#problem', { state: 'hidden', timeout: 15000 });
  await expectFrame(77, 'after mending the script', after.version + 2);
  await page.click('#reload');
  await expectFrame(77, 'after Reload', after.version + 3);

  // Playing: frames go by at about the clip's rate, then it stops where it was paused.
  await page.fill('#jump-to', '5');
  await page.press('#jump-to', 'Enter');
  await expectFrame(5, 'jump to 5');
  // Timed in the page itself, so that a slow machine delays the test but not the figures.
  const played = await page.evaluate(() => new Promise((resolve) => {
    const slider = document.getElementById('slider');
    const from = Number(slider.value);
    const t0 = performance.now();
    document.getElementById('play').click();
    setTimeout(() => {
      const seconds = (performance.now() - t0) / 1000;
      const at = Number(slider.value);
      const fps = Number(document.getElementById('fps').dataset.fps || '0');
      document.getElementById('play').click();
      resolve({ from, at, seconds, fps });
    }, 2500);
  }));
  const due = played.seconds * 25;
  const moved = played.at - played.from;
  check(moved > 0.5 * due && moved < due + 5,
    `playing moved on ${moved} frames in ${played.seconds.toFixed(2)} s (${due.toFixed(0)} due)`);
  check(played.fps > 10 && played.fps < 30, `and shows about 25 fps (${played.fps})`);
  const paused = await sliderValue();
  await expectFrame(paused, 'paused');

  // Sound of a range.
  await page.click('#mark-in');
  const src = await page.$eval('#range-audio', (a) => a.getAttribute('src'));
  check(src.includes(`first=${paused}`), `the sound's range starts at the shown frame (${src})`);
  const wav = await page.evaluate(async (s) => {
    const r = await fetch(s);
    return { status: r.status, type: r.headers.get('Content-Type'), size: (await r.arrayBuffer()).byteLength };
  }, src);
  const samples = Math.round(((120 - paused) / 25) * 48000);
  check(wav.status === 200 && wav.type === 'audio/wav' && wav.size === 44 + samples * 4,
    `the sound of frames ${paused}..119 is a WAVE of ${samples} samples (${JSON.stringify(wav)})`);

  check(problems.length === 0, `no errors in the page (${problems.join('; ')})`);

  // Another name for this machine (a rebound DNS name) gets nothing.
  const other = await page.goto(`http://localhost:${server.port}/`);
  check(other.status() === 403, `the page under another host name is refused (${other.status()})`);
  check(await statusWithHost(server.port, `evil.example:${server.port}`) === 403,
    'a request with another Host is refused');
  check(await statusWithHost(server.port, `127.0.0.1:${server.port}`) === 200,
    'a request with the printed Host is answered');

  await browser.close();
  console.log(`${checks - failures} passed, ${failures} failed`);
  process.exitCode = failures ? 1 : 0;
}

main().catch((e) => {
  console.log(`FAILED: ${e.stack || e}`);
  process.exitCode = 1;
}).finally(() => {
  cleanup();
  process.exit(process.exitCode);
});

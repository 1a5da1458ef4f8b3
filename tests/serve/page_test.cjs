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
const net = require('net');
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

// A port forwarder as `ssh -L` makes one: connections to a new local port go on to `port`.
function forwarder(port) {
  return new Promise((resolve) => {
    const server = net.createServer((a) => {
      const b = net.connect(port, '127.0.0.1');
      a.pipe(b);
      b.pipe(a);
      a.on('error', () => b.destroy());
      b.on('error', () => a.destroy());
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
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
  // On a laptop's screen everything beside the picture fits without scrolling.
  await page.setViewportSize({ width: 1440, height: 813 });
  const side = await page.$eval('.side', (a) => ({ need: a.scrollHeight, have: a.clientHeight }));
  check(side.need <= side.have, `at 1440x813 the side panel fits (${side.need} of ${side.have} px)`);
  await page.setViewportSize({ width: 1440, height: 900 });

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

  // The PNG link opens the frame as --png writes it, after the page has asked for many.
  const href = await page.$eval('#save', (a) => a.href);
  const linked = await new Promise((resolve) => {
    http.get(href, (r) => {
      const parts = [];
      r.on('data', (d) => parts.push(d));
      r.on('end', () => resolve({ status: r.statusCode, body: Buffer.concat(parts) }));
    }).on('error', () => resolve({ status: 0, body: Buffer.alloc(0) }));
  });
  const linkedFile = path.join(work, 'linked.png');
  fs.writeFileSync(linkedFile, linked.body);
  check(linked.status === 200 && linked.body.length > 0 &&
    qv.decodeRgb(linkedFile).equals(commandPixels(77)),
    `the PNG link ${href} gives frame 77 as --png writes it (${linked.status})`);

  // Holding → : pictures while the key repeats, the PNG of where it stops when let go.
  await page.click('#viewer');
  const seen = await page.evaluate(() => {
    window.qvSeen = new Set();
    const c = document.getElementById('picture');
    window.qvObserver = new MutationObserver(() => window.qvSeen.add(c.dataset.frame));
    window.qvObserver.observe(c, { attributes: true, attributeFilter: ['data-frame'] });
    return true;
  });
  await page.keyboard.down('ArrowRight');
  for (let i = 0; i < 20; ++i) {
    await page.waitForTimeout(33);  // a keyboard's repeat rate
    await page.keyboard.down('ArrowRight');  // repeated: the key is still down
  }
  await page.keyboard.up('ArrowRight');
  const shownWhileHeld = await page.evaluate(() => { window.qvObserver.disconnect(); return window.qvSeen.size; });
  check(seen && shownWhileHeld >= 8, `holding → for 21 steps showed ${shownWhileHeld} pictures`);
  await expectFrame(98, 'let go after holding → 21 steps');
  // A time is the frame shown then: 3.08 s at 25 fps is frame 77.
  await page.fill('#jump-to', '00:00:03.080');
  await page.press('#jump-to', 'Enter');
  await expectFrame(77, 'back to 77 by its time');

  await page.$eval('#jump-to', (e) => e.blur());  // the keys go to the page again

  // The pixel under the cursor, read from the frame the server made: the command's raw bytes.
  const rawFile = path.join(work, 'f77.raw');
  require('child_process').execFileSync(qv.quadrivista, ['-y', '-o', rawFile, '--format', 'raw',
    '--start', '77', '--end', '77', script], { stdio: ['ignore', 'ignore', 'pipe'] });
  const raw = fs.readFileSync(rawFile);
  const pictureBox = async () => (await page.$('#picture')).boundingBox();
  for (const [px, py] of [[48, 57], [0, 0], [159, 95], [7, 30]]) {
    const b = await pictureBox();
    await page.mouse.move(b.x + ((px + 0.5) / 160) * b.width, b.y + ((py + 0.5) / 96) * b.height);
    let got = null;
    try {
      await page.waitForFunction(([x, y]) => {
        const v = document.getElementById('f-pixel').dataset.values;
        return v && JSON.parse(v).x === x && JSON.parse(v).y === y;
      }, [px, py], { timeout: 5000 });
      got = JSON.parse(await page.$eval('#f-pixel', (d) => d.dataset.values));
    } catch (e) { /* not shown */ }
    const want = [['Y', raw[py * 160 + px]], ['U', raw[160 * 96 + (py >> 1) * 80 + (px >> 1)]],
      ['V', raw[160 * 96 + 80 * 48 + (py >> 1) * 80 + (px >> 1)]]];
    check(got && got.type === 'YV12' && JSON.stringify(got.values) === JSON.stringify(want),
      `the pixel at ${px}, ${py} reads ${got && JSON.stringify(got.values)}, the frame's bytes ${JSON.stringify(want)}`);
  }

  // Zoom at the cursor: the pixel under it stays under it, 800 % and back to fit.
  const under = async (cx, cy) => {
    const b = await pictureBox();
    return [Math.floor(((cx - b.x) / b.width) * 160), Math.floor(((cy - b.y) / b.height) * 96)];
  };
  {
    const b = await pictureBox();
    const cx = b.x + (40.5 / 160) * b.width, cy = b.y + (30.5 / 96) * b.height;
    await page.mouse.move(cx, cy);
    await page.keyboard.press('+');
    const zoomed = await page.textContent('#zoom');
    const at = await under(cx, cy);
    // 1280 pixels are wider than the viewer: it scrolls to keep x; 768 rows fit, centred.
    check(zoomed === '800 %' && at[0] === 40,
      `zoomed to ${zoomed} at the cursor, pixel ${at} under it`);
    // Panning: the picture dragged by the mouse.
    const left = await page.$eval('#viewer', (v) => v.scrollLeft);
    await page.mouse.down();
    await page.mouse.move(cx - 100, cy);
    await page.mouse.up();
    const panned = await page.$eval('#viewer', (v) => v.scrollLeft);
    check(panned === left + 100, `dragging pans the picture (${left} -> ${panned})`);
    await page.keyboard.press('-');
    check(await page.textContent('#zoom') === '400 %', 'and out to 400 %');
    await page.keyboard.press('z');
    check((await page.textContent('#zoom')).startsWith('Fit'), 'Z fits again');
  }
  await page.keyboard.press('s');
  check(await page.$eval('#safe', (g) => !g.hidden && g.width > 0), 'S shows the safe areas');
  if (shots) await page.screenshot({ path: path.join(shots, 'serve-safe.png') });
  await page.keyboard.press('s');

  // Bookmarks: B marks the frame, a click goes back to it, and they stay with the script.
  await page.keyboard.press('b');
  await page.keyboard.press('Home');
  await expectFrame(0, 'Home');
  await page.click('#bookmarks button[data-frame="77"]');
  await expectFrame(77, 'the bookmark of frame 77');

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
  // A/B: the last run's picture of the same frame in its place, and back.
  await page.keyboard.press('a');
  await waitForPng(77).catch(() => {});
  await page.waitForFunction((v) => Number(document.getElementById('picture').dataset.version) === v,
    before.version, { timeout: 15000 }).catch(() => {});
  const ab = await picture();
  check(ab.version === before.version && ab.rgb === before.rgb,
    `A shows the last run's frame 77 (run ${ab.version}, this run ${after.version})`);
  await page.keyboard.press('a');
  await expectFrame(77, 'A again: this run', after.version);
  check((await picture()).rgb === after.rgb, 'and its picture is this run\'s');
  // Or beside it.
  await page.check('#ab-beside');
  const besideShown = await page.waitForFunction((v) => {
    const b = document.getElementById('picture-b');
    return !b.hidden && Number(b.dataset.version) === v && b.dataset.format === 'png';
  }, before.version, { timeout: 15000 }).then(() => true, () => false);
  const besideRgb = await page.evaluate(() => {
    const c = document.getElementById('picture-b');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let s = '';
    for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
    return btoa(s);
  });
  const sideBySide = await page.evaluate(() => {
    const a = document.getElementById('picture').getBoundingClientRect();
    const b = document.getElementById('picture-b').getBoundingClientRect();
    return b.left >= a.right && Math.abs(a.top - b.top) < 1 && Math.abs(a.width - b.width) < 1;
  });
  check(besideShown && besideRgb === before.rgb && sideBySide,
    'the last run\'s frame 77 beside this run\'s, at the same size');
  if (shots) await page.screenshot({ path: path.join(shots, 'serve-beside.png') });
  await page.uncheck('#ab-beside');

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
  const strip = await page.evaluate(() => {
    const b = document.getElementById('banner').getBoundingClientRect();
    const p = document.getElementById('picture').getBoundingClientRect();
    const atCentre = document.elementFromPoint(p.x + p.width / 2, p.y + p.height / 2);
    return { height: b.height, top: b.top, centre: atCentre && atCentre.id,
      viewerTop: document.getElementById('viewer').getBoundingClientRect().top };
  });
  check(strip.height < 60 && Math.abs(strip.top - strip.viewerTop) < 1 && strip.centre === 'picture',
    `the notice is a strip at the top and the picture shows below it (${JSON.stringify(strip)})`);
  if (shots) await page.screenshot({ path: path.join(shots, 'serve-previous.png') });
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

  // A file the script imports: its edits are seen, and its error is shown where it is.
  const inc = path.join(work, 'inc.avs');
  const saveInc = (text) => { fs.writeFileSync(inc + '.new', text); fs.renameSync(inc + '.new', inc); };
  saveInc(clipScript(4));
  save('Import("inc.avs")\n');
  await expectFrame(77, 'the script imports its clip', after.version + 4);
  const imported = await picture();
  saveInc(clipScript(5));
  await expectFrame(77, 'after editing the imported file', after.version + 5);
  check((await picture()).rgb !== imported.rgb, 'the edit of the imported file shows');
  saveInc('a = 1\nTestClip(length=120, bogus=2)\n');
  await page.waitForSelector('#problem', { state: 'visible', timeout: 15000 }).catch(() => {});
  const place = await page.evaluate(() => ({
    file: document.getElementById('problem-file').textContent,
    line: document.getElementById('problem-line').textContent,
    text: document.getElementById('problem-text').textContent,
    chain: document.getElementById('problem-imports').textContent,
  }));
  check(place.file === 'inc.avs' && place.line === '2' && place.text.includes('bogus=2') &&
    place.chain.includes('clip.avs:1') && place.chain.includes('Import("inc.avs")'),
    `the imported file's error is shown in it, with the Import (${JSON.stringify(place)})`);
  if (shots) await page.screenshot({ path: path.join(shots, 'serve-import-error.png') });
  save(clipScript(3));
  await page.waitForSelector('#problem', { state: 'hidden', timeout: 15000 });

  // Playing: frames go by at about the clip's rate, then it stops where it was paused. A
  // loaded machine can starve the browser or the server of a core for seconds, and a player
  // that keeps time then shows fewer pictures, as it should. A slow play is tried again, up to
  // four times; the last is then held to what the pictures' own time to come allowed: with four
  // asked for at once, 4 / latency a second. A play faster than the clip's rate fails at once.
  let played = null;
  for (let attempt = 1; attempt <= 4; ++attempt) {
    await page.fill('#jump-to', '5');
    await page.press('#jump-to', 'Enter');
    await expectFrame(5, `jump to 5 (play ${attempt})`);
    // Timed in the page itself, so that a slow machine delays the test but not the figures.
    played = await page.evaluate(() => new Promise((resolve) => {
      const slider = document.getElementById('slider');
      const from = Number(slider.value);
      const t0 = performance.now();
      document.getElementById('play').click();
      setTimeout(() => {
        const seconds = (performance.now() - t0) / 1000;
        const at = Number(slider.value);
        const shown = document.getElementById('fps').dataset;
        const fps = Number(shown.fps || '0');
        const latency = Number(shown.latency || '0');
        document.getElementById('play').click();
        resolve({ from, at, seconds, fps, latency });
      }, 2500);
    }));
    played.due = played.seconds * 25;
    played.moved = played.at - played.from;
    played.figures = `${played.moved} frames in ${played.seconds.toFixed(2)} s ` +
      `(${played.due.toFixed(0)} due) at ${played.fps} fps, pictures ${played.latency} ms apart`;
    if (played.moved >= played.due + 5 || played.fps >= 30) break;  // too fast: a fault
    if (played.moved > 0.5 * played.due && played.fps > 10) break;
    console.log(`play ${attempt}: ${played.figures}, starved; again`);
  }
  // What the machine allowed: the clip's rate, or fewer when each picture took long to come.
  const allowed = Math.min(25, played.latency > 0 ? 4000 / played.latency : 25);
  check(played.moved > 0.5 * played.seconds * allowed && played.moved < played.due + 5,
    `playing moved on ${played.figures} (${allowed.toFixed(1)} fps allowed)`);
  check(played.fps > 0.4 * allowed && played.fps < 30,
    `and shows about 25 fps, or what the machine allowed (${played.fps} of ${allowed.toFixed(1)})`);
  const paused = await sliderValue();
  await expectFrame(paused, 'paused');
  check((await page.textContent('#fps')) === '', 'paused, no rate is shown');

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

  // The waveform: the sound of a second each side of the frame, drawn.
  const drawn = await page.waitForFunction((n) => {
    const w = document.getElementById('wave');
    return !w.hidden && Number(w.dataset.first) === Math.max(0, n - 25) && w.dataset.samples;
  }, paused, { timeout: 10000 }).then(() => true, () => false);
  const waveInfo = await page.$eval('#wave', (w) => {
    const d = w.getContext('2d').getImageData(0, 0, w.width, w.height).data;
    let lit = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i]) ++lit;
    return { first: Number(w.dataset.first), last: Number(w.dataset.last),
      samples: Number(w.dataset.samples), lit, width: w.width };
  });
  const frames = waveInfo.last - waveInfo.first + 1;
  check(drawn && waveInfo.samples === Math.min(frames * 1920, 230400 - waveInfo.first * 1920) &&
    waveInfo.lit > waveInfo.width, `the waveform around frame ${paused} is drawn (${JSON.stringify(waveInfo)})`);

  check(problems.length === 0, `no errors in the page (${problems.join('; ')})`);

  // The bookmarks stay with the script in the browser.
  await page.reload();
  await expectFrame(0, 'the page loaded again');
  check(await page.$('#bookmarks button[data-frame="77"]') !== null, 'the bookmark of frame 77 is kept');

  // Every loopback name is this machine: localhost, and a forwarded port.
  const named = await page.goto(`http://localhost:${server.port}/`);
  check(named.status() === 200, `the page under localhost loads (${named.status()})`);
  await expectFrame(0, 'under localhost');
  const tunnel = await forwarder(server.port);
  const forwarded = await page.goto(`http://127.0.0.1:${tunnel.address().port}/`);
  check(forwarded.status() === 200, `the page through a forwarded port loads (${forwarded.status()})`);
  await expectFrame(0, 'through a forwarded port');
  tunnel.close();
  // Another name for this machine (a rebound DNS name) gets nothing.
  check(await statusWithHost(server.port, `evil.example:${server.port}`) === 403,
    'a request with another Host is refused');
  check(await statusWithHost(server.port, `127.0.0.1:${server.port}`) === 200,
    'a request with the printed Host is answered');

  // A clip of sound alone: the link beside the picture's keeps its sound, not a PNG there is
  // none of; a clip with video again has its PNG link back.
  await page.goto(server.url);
  await expectFrame(0, 'before the sound alone');
  const wavFile = path.join(work, 'sound.wav');
  require('child_process').execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
    'sine=frequency=440:duration=2:sample_rate=48000', '-ac', '2', wavFile]);
  save('WavSource("sound.wav")\n');
  await page.waitForFunction(() => /sound alone/.test(document.getElementById('status').textContent),
    null, { timeout: 15000 }).catch(() => {});
  const link = await page.$eval('#save', (a) => ({ text: a.textContent, href: a.href }));
  const linkedSound = await page.evaluate(async (h) => {
    const r = await fetch(h);
    return { status: r.status, type: r.headers.get('Content-Type'), size: (await r.arrayBuffer()).byteLength };
  }, link.href);
  check(link.text === 'WAV' && linkedSound.status === 200 && linkedSound.type === 'audio/wav' &&
    linkedSound.size === 44 + 2 * 48000 * 4,
    `a clip of sound alone links its sound, 2 s of it (${JSON.stringify({ ...link, ...linkedSound })})`);
  save(clipScript(6));
  await page.waitForFunction(() => /160×96/.test(document.getElementById('status').textContent),
    null, { timeout: 15000 }).catch(() => {});
  const again = await page.evaluate(() => fetch('/api/state').then((r) => r.json()));
  await expectFrame(0, 'video again after the sound alone', again.clip ? again.clip.version : 0);
  const back = await page.$eval('#save', (a) => ({ text: a.textContent, href: a.href }));
  check(back.text === 'PNG' && /\/frame\/0\.png/.test(back.href), `the PNG link is back (${JSON.stringify(back)})`);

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

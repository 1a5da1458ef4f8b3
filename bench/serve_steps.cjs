// The preview page stepping through a phone-like 1080p H.264 clip (a key frame every 250
// frames), measured in the page, beside FFmpeg in the same run:
//   - one step (→) until the new frame's first picture is drawn, and until its PNG is;
//   - → held at a keyboard's repeat rate (30 a second): pictures drawn per second;
//   - a far seek (the jump box, to a frame 240 past its key frame) until its picture is drawn,
//     against `ffmpeg -ss T -i FILE -frames:v 1 -f null -` (the whole command) for that frame.
// Seeks and ffmpeg runs are interleaved; medians are printed.
//
//   node bench/serve_steps.cjs [--rounds 9]
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const qv = require('../tests/serve/browser.cjs');
const bench = require('./page_bench.cjs');

const { arg, median } = bench;
const rounds = Number(arg('--rounds', 9));

const work = bench.workDir('qv_steps_bench_');

const clip = path.join(work, 'phone.mp4');
execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=25:duration=40',
  '-c:v', 'libx264', '-preset', 'veryfast', '-g', '250', '-pix_fmt', 'yuv420p', clip]);
const script = path.join(work, 'phone.avs');
fs.writeFileSync(script, 'FFmpegSource("phone.mp4")\n');


// Presses → once: milliseconds until frame target is drawn at all, and until its PNG is.
function step(page, target) {
  return page.evaluate((n) => new Promise((resolve) => {
    const c = document.getElementById('picture');
    let first = null;
    const observer = new MutationObserver(() => {
      if (Number(c.dataset.frame) !== n) return;
      const t = performance.now() - t0;
      if (first === null) first = t;
      if (c.dataset.format === 'png') {
        observer.disconnect();
        resolve({ first, png: t });
      }
    });
    observer.observe(c, { attributes: true });
    const t0 = performance.now();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    document.dispatchEvent(new KeyboardEvent('keyup', { key: 'ArrowRight', bubbles: true }));
  }), target);
}

// Holds → for `seconds` at 30 repeats a second: distinct frames drawn per second.
function hold(page, seconds) {
  return page.evaluate((s) => new Promise((resolve) => {
    const c = document.getElementById('picture');
    const seen = new Set();
    const observer = new MutationObserver(() => seen.add(c.dataset.frame));
    observer.observe(c, { attributes: true, attributeFilter: ['data-frame'] });
    const key = (type, repeat) => document.dispatchEvent(
      new KeyboardEvent(type, { key: 'ArrowRight', repeat, bubbles: true }));
    key('keydown', false);
    const t0 = performance.now();
    const timer = setInterval(() => key('keydown', true), 1000 / 30);
    setTimeout(() => {
      clearInterval(timer);
      key('keyup', false);
      observer.disconnect();
      resolve(seen.size / ((performance.now() - t0) / 1000));
    }, s * 1000);
  }), seconds);
}

// Jumps to frame n by the jump box: milliseconds until its first picture is drawn.
function seek(page, n) {
  return page.evaluate((target) => new Promise((resolve) => {
    const c = document.getElementById('picture');
    const observer = new MutationObserver(() => {
      if (Number(c.dataset.frame) === target) {
        observer.disconnect();
        resolve(performance.now() - t0);
      }
    });
    observer.observe(c, { attributes: true });
    document.getElementById('jump-to').value = String(target);
    const t0 = performance.now();
    document.getElementById('jump').requestSubmit();
  }), n);
}

function ffmpegSeconds(n) {
  const start = process.hrtime.bigint();
  execFileSync('ffmpeg', ['-v', 'error', '-ss', String(n / 25), '-i', clip, '-frames:v', '1', '-f', 'null', '-']);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

async function main() {
  const { server, browser, page } = await bench.openPage(script, work);

  const firsts = [], pngs = [], seeks = [], ffmpeg = [];
  let at = 0;
  for (let r = 0; r < rounds; ++r) {
    const s = await step(page, ++at);
    firsts.push(s.first);
    pngs.push(s.png);
  }
  const held = await hold(page, 2);
  for (let r = 0; r < rounds; ++r) {
    const n = 250 * (r % 3 + 1) + 240;  // 240 frames past a key frame
    ffmpeg.push(ffmpegSeconds(n));
    seeks.push(await seek(page, n));
    await seek(page, 5);
  }
  await browser.close();

  const ms = (x) => `${x.toFixed(0).padStart(5)} ms`;
  console.log(`1080p H.264, a key frame every 250 frames, FFmpegSource, ${os.cpus().length} cores, ` +
    `${rounds} rounds, medians:`);
  console.log(`  one step: first picture                    ${ms(median(firsts))}`);
  console.log(`  one step: its PNG                          ${ms(median(pngs))}`);
  console.log(`  → held (30 repeats a second)               ${held.toFixed(1).padStart(5)} pictures/s`);
  console.log(`  far seek (240 past a key frame): picture   ${ms(median(seeks))}   ` +
    `${(median(seeks) / median(ffmpeg)).toFixed(2)}x ffmpeg -ss`);
  console.log(`  ffmpeg -ss T -frames:v 1 (whole command)   ${ms(median(ffmpeg))}`);
}

main().catch((e) => {
  console.log(`failed: ${e.stack || e}`);
  process.exitCode = 1;
}).finally(() => {
  qv.killChildren();
  process.exit(process.exitCode);
});

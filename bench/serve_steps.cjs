// The preview page stepping through a phone-like 1080p H.264 clip (a key frame every 250
// frames), measured in the page, beside FFmpeg in the same run:
//   - one step (→) until the new frame's first picture is drawn, and until its PNG is;
//   - → held at a keyboard's repeat rate (30 a second): pictures drawn per second;
//   - 120 steps back (←) from 240 frames past a key frame, each once the last one's PNG is
//     drawn: the first picture's median and slowest (the source's cache holds fewer frames than
//     that), and ← held;
//   - near seeks (the jump box, 30 to 60 frames either way within one key frame's 250, a
//     second apart as one looks at each) until the picture is drawn, beside what FFmpeg takes
//     to decode one frame of the file (the whole file decoded, divided by its frames);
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


// Presses → (← for a `back` step) once: milliseconds until frame target is drawn at all, and
// until its PNG is.
function step(page, target, back = false) {
  return page.evaluate(([n, key]) => new Promise((resolve) => {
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
    document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
    document.dispatchEvent(new KeyboardEvent('keyup', { key, bubbles: true }));
  }), [target, back ? 'ArrowLeft' : 'ArrowRight']);
}

// Holds → (← for `back`) for `seconds` at 30 repeats a second: distinct frames drawn per second.
function hold(page, seconds, back = false) {
  return page.evaluate(([s, name]) => new Promise((resolve) => {
    const c = document.getElementById('picture');
    const seen = new Set();
    const observer = new MutationObserver(() => seen.add(c.dataset.frame));
    observer.observe(c, { attributes: true, attributeFilter: ['data-frame'] });
    const key = (type, repeat) => document.dispatchEvent(
      new KeyboardEvent(type, { key: name, repeat, bubbles: true }));
    key('keydown', false);
    const t0 = performance.now();
    const timer = setInterval(() => key('keydown', true), 1000 / 30);
    setTimeout(() => {
      clearInterval(timer);
      key('keyup', false);
      observer.disconnect();
      resolve(seen.size / ((performance.now() - t0) / 1000));
    }, s * 1000);
  }), [seconds, back ? 'ArrowLeft' : 'ArrowRight']);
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

// What FFmpeg takes to decode one frame of the clip: the whole file decoded, per frame.
function ffmpegFrameMs() {
  const start = process.hrtime.bigint();
  execFileSync('ffmpeg', ['-v', 'error', '-i', clip, '-f', 'null', '-']);
  return Number(process.hrtime.bigint() - start) / 1e6 / 1000;
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const slowest = (xs) => Math.max(...xs);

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
    // About 240 frames past a key frame, never one asked for before (the server keeps a few).
    const n = 250 * (r % 3 + 1) + 240 - 3 * Math.floor(r / 3);
    ffmpeg.push(ffmpegSeconds(n));
    seeks.push(await seek(page, n));
    await seek(page, 5);
  }

  // Back from 240 past a key frame, a step at a time, then held.
  await seek(page, 740);
  await pause(Number(process.env.QV_BENCH_PAUSE || 1000));
  const backs = [];
  at = 740;
  for (let r = 0; r < 120; ++r) backs.push((await step(page, --at, true)).first);
  if (process.env.QV_BENCH_TRACE) console.log(backs.map((x) => x.toFixed(0)).join(" "));
  const heldBack = await hold(page, 2, true);

  // Near seeks within the key frame at 500's frames, a second apart.
  const nears = [], frameMs = [];
  const near = [690, 650, 700, 740, 680, 640, 600, 650, 610, 570];
  await seek(page, 720);
  for (let r = 0; r < Math.max(rounds, near.length); ++r) {
    frameMs.push(ffmpegFrameMs());
    await pause(1000);
    nears.push(await seek(page, near[r % near.length]));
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
  console.log(`  120 steps back: first picture              ${ms(median(backs))}   slowest ${ms(slowest(backs))}`);
  console.log(`  ← held (30 repeats a second)               ${heldBack.toFixed(1).padStart(5)} pictures/s`);
  console.log(`  near seek (30-60 frames, one GOP): picture ${ms(median(nears))}   slowest ${ms(slowest(nears))}`);
  console.log(`  ffmpeg: one frame's decode (whole file)    ${median(frameMs).toFixed(1).padStart(5)} ms`);
}

main().catch((e) => {
  console.log(`failed: ${e.stack || e}`);
  process.exitCode = 1;
}).finally(() => {
  qv.killChildren();
  process.exit(process.exitCode);
});

// The preview page's speed on a 1080p AlbumPop script, beside the command's own PNG of the same
// frames measured in the same run:
//   - slider let go at frame N until the PNG of N is on the page, against
//     `quadrivista --png --start N --end N` (the whole command, start-up included);
//   - slider dragged to N until the JPEG of N is on the page;
//   - frames shown per second while playing (sound off), and how many were dropped.
// Runs are interleaved (command, page, command, page, ...) and each frame is new to the
// server, so no cache of the page's helps it. Medians are printed.
//
//   node bench/serve_page.cjs [--rounds 9] [--play-seconds 6] [--threads N] [--fps 25]
//                             [--size 1920x1080]
// (--fps 100 plays the script at 100 fps: how fast frames come, rather than the clip's rate).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const qv = require('../tests/serve/browser.cjs');
const bench = require('./page_bench.cjs');

const { arg, median } = bench;
const rounds = Number(arg('--rounds', 9));
const playSeconds = Number(arg('--play-seconds', 6));
const threads = arg('--threads', null);
const fps = Number(arg('--fps', 25));
const [width, height] = arg('--size', '1920x1080').split('x').map(Number);

const work = bench.workDir('qv_page_bench_');

// The example AlbumPop script at 1920x1080.
const script = path.join(work, 'albumpop1080.avs');
fs.writeFileSync(script, fs.readFileSync(path.join(__dirname, '../examples/albumpop.avs'), 'utf8')
  .replace(/^width = \d+/m, `width = ${width}`).replace(/^height = \d+/m, `height = ${height}`)
  .replace(/fps=25/, `fps=${fps}`));


// Moves the slider to n as the page's own input does, and returns the milliseconds until the
// picture of n in `format` is drawn.
function move(page, n, format) {
  return page.evaluate(([target, fmt]) => new Promise((resolve) => {
    const c = document.getElementById('picture');
    const slider = document.getElementById('slider');
    const observer = new MutationObserver(() => {
      if (Number(c.dataset.frame) === target && c.dataset.format === fmt) {
        observer.disconnect();
        resolve(performance.now() - t0);
      }
    });
    observer.observe(c, { attributes: true });
    const t0 = performance.now();
    slider.value = target;
    slider.dispatchEvent(new Event('input'));
    if (fmt === 'png') slider.dispatchEvent(new Event('change'));
  }), [n, format]);
}

async function main() {
  const extra = threads ? ['--threads', threads] : [];
  const { server, browser, page } = await bench.openPage(script, work, extra);
  await page.uncheck('#with-sound');

  // Frames spread over the script's phases, each asked for once by the page.
  const command = [], png = [], jpeg = [];
  for (let r = 0; r < rounds; ++r) {
    const n = 13 + r * 19;  // PNG on release
    const m = n + 7;        // JPEG while dragging
    command.push(qv.commandPng(script, n, work).seconds * 1000);
    png.push(await move(page, n, 'png'));
    jpeg.push(await move(page, m, 'jpg'));
    await move(page, m, 'png');  // let go
  }

  // Playing from frame 0.
  await move(page, 0, 'png');
  const played = await page.evaluate((seconds) => new Promise((resolve) => {
    const c = document.getElementById('picture');
    let shown = 0;
    const frames = new Set();
    const observer = new MutationObserver(() => { shown++; frames.add(c.dataset.frame); });
    observer.observe(c, { attributes: true, attributeFilter: ['data-frame'] });
    const t0 = performance.now();
    document.getElementById('play').click();
    setTimeout(() => {
      document.getElementById('play').click();
      observer.disconnect();
      const s = (performance.now() - t0) / 1000;
      const f = document.getElementById('fps').dataset;
      resolve({ seconds: s, shown: frames.size, last: Number(document.getElementById('slider').value),
        dropped: Number(f.dropped), latency: Number(f.latency) });
    }, seconds * 1000);
  }), playSeconds);
  await browser.close();

  const ms = (x) => `${x.toFixed(0).padStart(5)} ms`;
  const cmd = median(command);
  console.log(`AlbumPop (examples/albumpop.avs at ${width}x${height}), ${os.cpus().length} cores, ` +
    `server threads ${threads || 'default'}, ${rounds} interleaved rounds, medians:`);
  console.log(`  command --png of one frame (whole run)    ${ms(cmd)}`);
  console.log(`  page: slider let go -> PNG shown          ${ms(median(png))}   ` +
    `${(median(png) / cmd).toFixed(2)}x the command`);
  console.log(`  page: slider dragged -> JPEG shown        ${ms(median(jpeg))}   ` +
    `${(median(jpeg) / cmd).toFixed(2)}x the command`);
  const due = Math.min(200, Math.floor(played.seconds * fps));
  console.log(`  playing ${played.seconds.toFixed(1)} s at ${fps} fps: ${played.shown} frames shown of ` +
    `${Math.min(played.last + 1, due)} due, ${(played.shown / played.seconds).toFixed(1)} fps ` +
    `(a JPEG in ${played.latency} ms)`);
}

main().catch((e) => {
  console.log(`failed: ${e.stack || e}`);
  process.exitCode = 1;
}).finally(() => {
  qv.killChildren();
  process.exit(process.exitCode);
});

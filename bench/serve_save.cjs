// The preview page on examples/demo.avs: a save of the script (written beside and renamed, as
// editors do) until the new run's picture is drawn, measured in the page; beside the command's
// own PNG of that frame in the same run (start-up included). Saves alternate between two
// versions of the script; medians are printed.
//
//   node bench/serve_save.cjs [--rounds 9]
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const qv = require('../tests/serve/browser.cjs');
const bench = require('./page_bench.cjs');

const { arg, median } = bench;
const rounds = Number(arg('--rounds', 9));
const work = bench.workDir('qv_save_bench_');

const text = fs.readFileSync(path.join(__dirname, '../examples/demo.avs'), 'utf8');
const script = path.join(work, 'demo.avs');  // it reads no file
const save = (body) => {
  fs.writeFileSync(script + '.new', body);
  fs.renameSync(script + '.new', script);
};

async function main() {
  save(text);
  const { server, browser, page } = await bench.openPage(script, work);
  const frame = 40;
  await page.fill('#jump-to', String(frame));
  await page.press('#jump-to', 'Enter');
  await page.waitForFunction((n) => Number(document.getElementById('picture').dataset.frame) === n, frame);
  const saves = [], command = [];
  for (let r = 0; r < rounds; ++r) {
    command.push(qv.commandPng(script, frame, work).seconds * 1000);
    const version = await page.$eval('#picture', (c) => Number(c.dataset.version));
    const wait = page.evaluate((v) => new Promise((resolve) => {
      const c = document.getElementById('picture');
      const t0 = performance.now();
      const observer = new MutationObserver(() => {
        if (Number(c.dataset.version) > v) { observer.disconnect(); resolve(performance.now() - t0); }
      });
      observer.observe(c, { attributes: true });
      window.qvSaved = t0;
    }), version);
    await page.waitForFunction(() => window.qvSaved !== undefined);
    const t0 = Date.now();
    save(text + `# save ${r}\n`);
    const inPage = await wait;  // from before the save: at most a little long
    saves.push(Math.min(inPage, Date.now() - t0));
    await page.evaluate(() => { window.qvSaved = undefined; });
  }
  await browser.close();
  console.log(`examples/demo.avs, ${os.cpus().length} cores, ${rounds} rounds, medians:`);
  console.log(`  save -> the new run's picture on the page   ${median(saves).toFixed(0).padStart(5)} ms`);
  console.log(`  the command's PNG of the frame (whole run)  ${median(command).toFixed(0).padStart(5)} ms`);
}

main().catch((e) => {
  console.log(`failed: ${e.stack || e}`);
  process.exitCode = 1;
}).finally(() => {
  qv.killChildren();
  process.exit(process.exitCode);
});

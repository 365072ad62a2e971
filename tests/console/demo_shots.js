// Pictures of the console for the documentation, taken on the demo data (server/seed/demo.json)
// with nothing of the tests in them: node demo_shots.js --server BIN --chromium BIN --seed FILE
// --out DIR. Run by hand (see docs/operations.md); the browser tests take their own screenshots.
'use strict';

const {spawn} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarndb-shots-'));

function startServer() {
  const proc = spawn(args.server, ['--listen', '127.0.0.1:0', '--http', '127.0.0.1:0', '--seed', args.seed],
      {stdio: ['ignore', 'pipe', 'pipe']});
  let out = '';
  return new Promise((resolve, reject) => {
    proc.stdout.on('data', (d) => {
      out += d;
      const url = /console: (\S+)/.exec(out);
      if (url) resolve({proc, url: url[1].replace(/\/$/, '')});
    });
    proc.on('exit', (code) => reject(new Error('server exited with ' + code)));
  });
}

async function main() {
  const srv = await startServer();
  const browser = await puppeteer.launch({executablePath: args.chromium, headless: true,
    userDataDir: path.join(work, 'profile'),
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage']});
  try {
    const page = await browser.newPage();
    await page.setViewport({width: 1280, height: 760});
    const view = async (hash, name, then) => {
      await page.goto(srv.url + '/' + hash, {waitUntil: 'domcontentloaded'});
      await page.waitForFunction((h) => document.body.dataset.shown === h, {}, hash);
      await page.waitForFunction(() => document.getElementById('live-state').textContent === 'on');
      if (then) await then();
      await page.screenshot({path: path.join(args.out, name + '.png'), fullPage: true});
    };
    await view('#/', 'view-databases');
    await view('#/OrbMetadata', 'view-backup-restore');
    await view('#/OrbMetadata/VirtualSites', 'view-collection');
    await view('#/OrbMetadata/VirtualSites/a1b2c3', 'view-document', async () => {
      const rows = await page.$$('#doc-tree .j-row');
      for (const r of rows) {
        if (await r.evaluate((e) => e.dataset.path === 'nodeBindings.0.nodeId')) await r.click();
      }
    });
    await view('#/OrbSync/Jobs', 'view-query', async () => {
      await page.type('#query .cond .fld', 'state');
      await page.type('#query .cond .val', 'done');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#query-result:not([hidden])');
    });
    await view('#locks', 'view-locks');
  } finally {
    await browser.close();
    srv.proc.kill('SIGTERM');
    fs.rmSync(work, {recursive: true, force: true});
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

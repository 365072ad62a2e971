// Browser tests of the server's web console: a real quarndb-server (loopback, ephemeral ports),
// Debian's chromium driven by puppeteer-core, and the operator CLI (built on the C++ library)
// to store documents and read back what the page did. Each test saves a screenshot, and the
// views of the console are saved as view-*.png, in the directory given by --shots.
//
// Usage: node console_test.js --server BIN --cli BIN --chromium BIN --shots DIR [--live-ms N]
'use strict';

const {spawn} = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
// How soon a change stored by another client must show in the open collection.
const LIVE_MS = Number(args['live-ms'] || 2000);
// Waits for the page: generous, for sanitizer builds on a loaded machine.
const WAIT_MS = Number(args['wait-ms'] || 20000);

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarndb-console-'));
const children = new Set(); // processes to end on every path
let browser = null;
const extraServers = [];

// ---- processes ----

function track(proc) {
  children.add(proc);
  proc.on('exit', () => children.delete(proc));
  return proc;
}

async function cleanup() {
  if (browser) {
    const proc = browser.process();
    try {
      await Promise.race([browser.close(), new Promise((r) => setTimeout(r, 5000))]);
    } catch (e) {
      // fall through to the kill below
    }
    if (proc && proc.exitCode === null) proc.kill('SIGKILL');
    browser = null;
  }
  for (const s of extraServers) s.close();
  for (const p of children) p.kill('SIGTERM');
  const deadline = Date.now() + 10000;
  while (children.size > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  for (const p of children) p.kill('SIGKILL');
  fs.rmSync(work, {recursive: true, force: true});
}

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    cleanup().finally(() => process.exit(1));
  });
}

// Starts quarndb-server with the console on loopback; resolves with its addresses.
function startServer(seed) {
  const seedFile = path.join(work, 'seed.json');
  fs.writeFileSync(seedFile, JSON.stringify(seed));
  const proc = track(spawn(args.server, ['--listen', '127.0.0.1:0', '--http', '127.0.0.1:0',
    '--seed', seedFile, '--log-level', 'info'], {stdio: ['ignore', 'pipe', 'pipe']}));
  let out = '';
  let err = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('server did not start: ' + err)), WAIT_MS);
    const check = () => {
      const url = /console: (\S+)/.exec(out);
      const port = /port (\d+),/.exec(err);
      if (url && port) {
        clearTimeout(timer);
        resolve({proc, url: url[1].replace(/\/$/, ''), grpc: '127.0.0.1:' + port[1]});
      }
    };
    proc.stdout.on('data', (d) => { out += d; check(); });
    proc.stderr.on('data', (d) => { err += d; check(); });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error('server exited with ' + code + ': ' + err)); });
    proc.log = () => err;
  });
}

// Runs the CLI against the server; resolves with its exit code and output.
function cli(srv, cliArgs, input) {
  return new Promise((resolve) => {
    const proc = track(spawn(args.cli, [cliArgs[0], '--addr', srv.grpc, ...cliArgs.slice(1)],
        {stdio: ['pipe', 'pipe', 'pipe']}));
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('close', (code) => resolve({code, stdout, stderr}));
    proc.stdin.end(input || '');
  });
}

async function getDoc(srv, db, coll, id) {
  const r = await cli(srv, ['get', db, coll, id]);
  return r.code === 0 ? JSON.parse(r.stdout) : null;
}

// ---- checks ----

function assert(cond, msg) {
  if (!cond) throw new Error(msg);
}

// Opens `hash` and waits until the page has shown it: a view rendered by an earlier link, or
// rendered again after an element was found, would otherwise be what the test clicks.
async function open(page, srv, hash) {
  await page.evaluate(() => { if (document.body) delete document.body.dataset.shown; });
  await page.goto(srv.url + '/' + hash, {waitUntil: 'domcontentloaded', timeout: WAIT_MS});
  await page.waitForFunction((h) => document.body && document.body.dataset.shown === h,
      {timeout: WAIT_MS}, hash);
}

async function waitText(page, selector, text) {
  await page.waitForFunction((s, t) => {
    const e = document.querySelector(s);
    return e && e.textContent.includes(t);
  }, {timeout: WAIT_MS}, selector, text);
}

async function shot(page, name) {
  await page.screenshot({path: path.join(args.shots, name + '.png'), fullPage: true});
}

// Accepts the next confirm() of the page.
function acceptNextDialog(page) {
  page.once('dialog', (d) => d.accept());
}

// ---- the seeded data ----

const SCRIPT_TEXT = '<img src=x onerror="window.__pwned=1">';
const SEED = {
  shop: {
    fruit: [
      {_id: 'apple', name: 'Apple', price: 3, color: 'red'},
      {_id: 'banana', name: 'Banana', price: 1, color: 'yellow'},
      {_id: 'cherry', name: 'Cherry', price: 7, color: 'red'},
    ],
    staff: [{_id: 'ann', role: 'owner'}],
  },
  xss: {
    '<svg onload=window.__pwned=4>': [
      {_id: '<img src=x onerror=window.__pwned=3>', text: SCRIPT_TEXT,
        html: '<script>window.__pwned=2</script>'},
    ],
  },
};

// A collection long enough to page through, and a document of about 2 MB.
SEED.shop.pages = Array.from({length: 120}, (_, i) => ({_id: 'p' + String(i).padStart(3, '0'), n: i}));
const BIG = {_id: 'big', title: 'a large document', items: Array.from({length: 21000}, (_, i) => ({
  n: i, name: 'item ' + i, tags: ['a', 'b'], nested: {x: i * 1.5, ok: i % 2 === 0, none: null}}))};
SEED.shop.big = [BIG, {_id: 'small', user: {name: 'Ann', langs: ['en', 'fr']}, score: 12.5}];
const BIG_BYTES = JSON.stringify(BIG).length;
// An identifier longer than its column.
const LONG_ID = 'order-2026-12-18-' + 'a1b2c3d4'.repeat(8);
SEED.ids = {long: [{_id: LONG_ID, n: 1}, {_id: 'short', n: 2}]};

// ---- the tests ----

const tests = [];
function test(name, fn) {
  tests.push({name, fn});
}

test('deep-link', async (page, srv) => {
  await open(page, srv, '#/shop/fruit');
  await page.waitForSelector('#doc-table tbody tr', {timeout: WAIT_MS});
  const ids = await page.$$eval('#doc-table td.id', (tds) => tds.map((t) => t.textContent));
  assert(JSON.stringify(ids) === '["apple","banana","cherry"]', 'collection shows ' + ids);
  await shot(page, 'view-collection');

  await open(page, srv, '#/shop/fruit/cherry');
  await page.waitForSelector('#doc-tree', {timeout: WAIT_MS});
  await page.click('#show-raw');
  const doc = JSON.parse(await page.$eval('#doc-json', (e) => e.textContent));
  await page.click('#show-raw');
  assert(doc.price === 7 && doc.name === 'Cherry', 'document view shows ' + JSON.stringify(doc));
  await shot(page, 'view-document');

  await open(page, srv, '#/shop');
  await waitText(page, '#coll-table', 'staff');
  await open(page, srv, '#/');
  await waitText(page, '#db-table', 'fruit');
  await shot(page, 'view-databases');
});

// A long _id is cut with an ellipsis on one line, never broken in two, and shown whole on hover
// and in what is copied; an address the console has no page for says so and links home.
test('ids-and-unknown-routes', async (page, srv) => {
  await open(page, srv, '#/ids/long');
  await page.waitForSelector('#doc-table td.id a', {timeout: WAIT_MS});
  const cell = await page.$eval('#doc-table tr[data-id="' + LONG_ID + '"] td.id a', (a) => ({
    text: a.textContent, title: a.title, lines: a.getClientRects().length,
    height: a.getBoundingClientRect().height, cut: a.scrollWidth > a.clientWidth}));
  const short = await page.$eval('#doc-table tr[data-id="short"] td.id a', (a) => a.getBoundingClientRect().height);
  assert(cell.text === LONG_ID && cell.title === LONG_ID, 'the cell does not hold the whole _id: ' + JSON.stringify(cell));
  assert(cell.lines === 1 && cell.height <= short + 1 && cell.cut, 'the _id is not one cut line: ' + JSON.stringify(cell));

  for (const hash of ['#/locks', '#lock', '#/nosuchdb']) {
    await open(page, srv, hash);
    await waitText(page, '#not-found', hash === '#lock' ? 'no page' : 'not found');
    assert(await page.$eval('#home', (a) => a.getAttribute('href')) === '#/', hash + ': no link home');
  }
});

test('create-edit-delete', async (page, srv) => {
  await open(page, srv, '#/shop/fruit');
  await page.waitForSelector('#new-doc', {timeout: WAIT_MS});
  await page.click('#new-doc');
  await page.waitForSelector('#editor', {timeout: WAIT_MS});
  // Text that is not JSON is caught before anything is sent.
  await page.$eval('#editor', (e) => { e.value = ''; });
  await page.type('#editor', '{"_id": "kiwi", "price": ');
  assert(await page.$eval('#save-doc', (b) => b.disabled), 'save enabled for invalid JSON');
  await page.type('#editor', '4, "name": "Kiwi"}');
  assert(!(await page.$eval('#save-doc', (b) => b.disabled)), 'save disabled for valid JSON');
  await page.click('#save-doc');
  await page.waitForSelector('#doc-tree', {timeout: WAIT_MS});
  let stored = await getDoc(srv, 'shop', 'fruit', 'kiwi');
  assert(stored && stored.price === 4 && stored.name === 'Kiwi', 'created: ' + JSON.stringify(stored));

  await page.click('#edit-doc');
  await page.waitForSelector('#editor', {timeout: WAIT_MS});
  await page.$eval('#editor', (e) => {
    e.value = JSON.stringify({_id: 'kiwi', price: 5, name: 'Kiwi', tags: ['green']});
    e.dispatchEvent(new Event('input'));
  });
  await page.click('#save-doc');
  await waitText(page, '#doc-tree', '"green"');
  stored = await getDoc(srv, 'shop', 'fruit', 'kiwi');
  assert(stored && stored.price === 5 && stored.tags[0] === 'green', 'edited: ' + JSON.stringify(stored));

  acceptNextDialog(page);
  await page.click('#delete-doc');
  await page.waitForSelector('#doc-table', {timeout: WAIT_MS});
  assert(await getDoc(srv, 'shop', 'fruit', 'kiwi') === null, 'kiwi still stored after delete');
  const ids = await page.$$eval('#doc-table td.id', (tds) => tds.map((t) => t.textContent));
  assert(!ids.includes('kiwi'), 'deleted document still listed');
});

let liveFigure = '';
test('live-changes', async (page, srv) => {
  await open(page, srv, '#/shop/fruit');
  await waitText(page, '#live-state', 'on');
  const start = Date.now();
  const r = await cli(srv, ['import', 'shop', 'fruit', '-'], '{"_id":"live1","name":"Live"}\n');
  assert(r.code === 0, 'import failed: ' + r.stderr);
  await page.waitForFunction(() => [...document.querySelectorAll('#doc-table td.id')].some((t) => t.textContent === 'live1'),
      {timeout: LIVE_MS});
  const ms = Date.now() - start;
  liveFigure = 'a document stored through the CLI showed in the open collection after ' + ms + ' ms (limit ' + LIVE_MS + ' ms)';
  await waitText(page, '#change-count', '1');
  await waitText(page, '#changes', 'stored live1');
  await shot(page, 'view-live-changes');
});

test('script-as-text', async (page, srv) => {
  const coll = Object.keys(SEED.xss)[0];
  const id = SEED.xss[coll][0]._id;
  await open(page, srv, '#/xss/' + encodeURIComponent(coll));
  await page.waitForSelector('#doc-table td.id a', {timeout: WAIT_MS});
  assert(await page.$eval('#doc-table td.id a', (a) => a.textContent) === id, 'identifier not shown as text');
  assert(await page.$eval('#doc-table td.preview', (t) => t.textContent.includes('onerror')), 'preview not shown as text');
  await page.click('#doc-table td.id a');
  await page.waitForSelector('#doc-tree', {timeout: WAIT_MS});
  assert((await page.$eval('#doc-tree', (e) => e.textContent)).includes('onerror'), 'tree does not show the text');
  await page.click('#show-raw');
  const text = await page.$eval('#doc-json', (e) => e.textContent);
  assert(JSON.parse(text).text === SCRIPT_TEXT, 'document text not shown as stored');
  // Give a payload that would run a chance to, then check that nothing did.
  await new Promise((r) => setTimeout(r, 300));
  const pwned = await page.evaluate(() => window.__pwned);
  assert(pwned === undefined, 'stored script ran: window.__pwned = ' + pwned);
  const injected = await page.$$eval('#view img, #view script, #tree img, #tree svg', (e) => e.length);
  assert(injected === 0, injected + ' elements made from document text');
});

test('foreign-host-and-origin', async (page, srv) => {
  // DNS rebinding: a name of the attacker's that resolves to loopback (mapped in the browser).
  const port = new URL(srv.url).port;
  const res = await page.goto('http://rebind.test:' + port + '/', {waitUntil: 'domcontentloaded', timeout: WAIT_MS});
  assert(res.status() === 421, 'foreign Host answered ' + res.status());
  assert((await page.content()).includes('Host header'), 'foreign Host got the page');

  // Another origin: a page served elsewhere tries to write, and to read, through the browser.
  const consoleURL = srv.url;
  const attacker = http.createServer((req, resp) => {
    resp.writeHead(200, {'Content-Type': 'text/html'});
    resp.end(`<!doctype html><p>attacker</p><script>
      window.results = {};
      (async () => {
        const C = ${JSON.stringify(consoleURL)};
        try { await fetch(C + '/api/doc?db=shop&coll=fruit', {method: 'POST', mode: 'no-cors',
          headers: {'Content-Type': 'text/plain'}, body: '{"_id":"evil1"}'}); results.nocors = 'sent'; }
        catch (e) { results.nocors = 'error'; }
        try { await fetch(C + '/api/doc?db=shop&coll=fruit', {method: 'POST',
          headers: {'X-QuarnDB-Console': '1'}, body: '{"_id":"evil2"}'}); results.cors = 'allowed'; }
        catch (e) { results.cors = 'blocked'; }
        try { await (await fetch(C + '/api/dbs')).json(); results.read = 'allowed'; }
        catch (e) { results.read = 'blocked'; }
        results.done = true;
      })();
    </script>`);
  });
  extraServers.push(attacker);
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  await page.goto('http://127.0.0.1:' + attacker.address().port + '/', {waitUntil: 'domcontentloaded', timeout: WAIT_MS});
  await page.waitForFunction(() => window.results && window.results.done, {timeout: WAIT_MS});
  const results = await page.evaluate(() => window.results);
  assert(results.cors === 'blocked' && results.read === 'blocked', 'cross-origin access: ' + JSON.stringify(results));
  for (const id of ['evil1', 'evil2']) {
    assert(await getDoc(srv, 'shop', 'fruit', id) === null, 'a request from another origin stored ' + id);
  }
});

test('query', async (page, srv) => {
  await open(page, srv, '#/shop/fruit');
  await page.waitForSelector('#query .cond .fld', {timeout: WAIT_MS});
  await page.type('#query .cond .fld', 'price');
  await page.select('#query .cond .op', '$gte');
  await page.type('#query .cond .val', '2');
  await page.type('#q-sort', 'price');
  await page.click('#q-desc');
  await page.click('#run-query');
  await page.waitForSelector('#query-result:not([hidden])', {timeout: WAIT_MS});
  const ids = await page.$$eval('#doc-table td.id', (tds) => tds.map((t) => t.textContent));
  assert(JSON.stringify(ids) === '["cherry","apple"]', 'query found ' + ids);
  await shot(page, 'view-query');
});

test('locks-and-subscriptions', async (page, srv) => {
  // A subscriber of the gRPC service, shown with its backlog.
  const watcher = track(spawn(args.cli, ['watch', '--addr', srv.grpc, 'shop', 'staff'], {stdio: 'ignore'}));
  try {
    await open(page, srv, '#locks');
    await page.waitForSelector('#refresh-locks', {timeout: WAIT_MS});
    await page.waitForFunction(async () => {
      document.getElementById('refresh-locks').click();
      await new Promise((r) => setTimeout(r, 200));
      const t = document.getElementById('sub-table');
      return t && t.textContent.includes('staff');
    }, {timeout: WAIT_MS, polling: 500});
    assert(await page.$('#no-shields') !== null, 'shields listed where none is held');
    await shot(page, 'view-locks');
  } finally {
    watcher.kill('SIGTERM');
  }
});

test('backup-restore', async (page, srv) => {
  const downloads = path.join(work, 'downloads');
  fs.mkdirSync(downloads);
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: downloads});
  await open(page, srv, '#/shop');
  await page.waitForSelector('#backup', {timeout: WAIT_MS});
  await shot(page, 'view-backup-restore');
  await page.click('#backup');
  const archive = path.join(downloads, 'shop.zip');
  const until = Date.now() + WAIT_MS;
  while (!fs.existsSync(archive) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  assert(fs.existsSync(archive), 'no backup downloaded');
  const bytes = fs.readFileSync(archive);
  assert(bytes.subarray(0, 2).toString() === 'PK', 'the download is not a zip archive');

  // A document stored after the backup is gone once the archive is restored over the database.
  assert((await cli(srv, ['import', 'shop', 'fruit', '-'], '{"_id":"later"}\n')).code === 0, 'import failed');
  await open(page, srv, '#/');
  await open(page, srv, '#/shop');
  await page.waitForSelector('#restore-file', {timeout: WAIT_MS});
  const input = await page.$('#restore-file');
  await input.uploadFile(archive);
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.accept(); });
  await page.click('#restore');
  await waitText(page, '#message', 'Restored');
  assert(asked.includes('holds'), 'restore over documents did not ask first');
  assert(await getDoc(srv, 'shop', 'fruit', 'later') === null, 'restore kept a document stored after the backup');
  assert((await getDoc(srv, 'shop', 'fruit', 'apple')).price === 3, 'restore lost apple');
  await shot(page, 'backup-restore');
});

test('live-in-place', async (page, srv) => {
  await open(page, srv, '#/shop/fruit');
  await waitText(page, '#live-state', 'on');
  // Someone types a query while documents are being stored.
  await page.click('#query .cond .fld');
  await page.keyboard.type('col');
  for (let i = 0; i < 4; i++) {
    const r = await cli(srv, ['import', 'shop', 'fruit', '-'], JSON.stringify({_id: 'w' + i, name: 'W'}) + '\n');
    assert(r.code === 0, 'import failed: ' + r.stderr);
    await page.keyboard.type(String(i));
    await new Promise((res) => setTimeout(res, 250));
  }
  await page.waitForFunction(() => document.querySelectorAll('#doc-table tr.new').length >= 4, {timeout: LIVE_MS * 2});
  const st = await page.evaluate(() => ({value: document.querySelector('#query .cond .fld').value,
    focused: document.activeElement === document.querySelector('#query .cond .fld'),
    marked: [...document.querySelectorAll('#doc-table tr.new td.id')].map((t) => t.textContent)}));
  assert(st.value === 'col0123', 'typed text lost: ' + JSON.stringify(st.value));
  assert(st.focused, 'the query field lost the focus');
  assert(['w0', 'w1', 'w2', 'w3'].every((id) => st.marked.includes(id)), 'new rows not marked: ' + st.marked);
});

test('json-view-and-copy', async (page, srv) => {
  assert((await cli(srv, ['import', 'shop', 'big', '-'], '{"_id":"exact","n":12345678901234567890}\n')).code === 0, 'import failed');
  await open(page, srv, '#/shop/big/exact');
  await page.waitForSelector('#doc-tree', {timeout: WAIT_MS});
  assert((await page.$eval('#doc-tree', (e) => e.textContent)).includes('12345678901234567890'), 'number not exact');
  await open(page, srv, '#/shop/big/small');
  await page.waitForSelector('#doc-tree', {timeout: WAIT_MS});
  await page.evaluate(() => {
    window.__copied = [];
    navigator.clipboard.writeText = async (t) => { window.__copied.push(t); };
  });
  assert(await page.$('#doc-tree .j-key') && await page.$('#doc-tree .j-n') && await page.$('#doc-tree .j-s'), 'no highlighting');
  // Select user.langs.1, copy its value and its path, then the whole document.
  const rows = await page.$$('#doc-tree .j-row');
  let target = null;
  for (const r of rows) if (await r.evaluate((e) => e.dataset.path) === 'user.langs.1') target = r;
  assert(target, 'no row for user.langs.1');
  await target.click();
  await page.click('#copy-value');
  await page.click('#copy-path');
  await page.click('#copy-doc');
  const copied = await page.evaluate(() => window.__copied);
  assert(copied[0] === '"fr"' && copied[1] === 'user.langs.1', 'copied ' + JSON.stringify(copied));
  assert(JSON.parse(copied[2])._id === 'small', 'document not copied');
  // Fold and unfold the user object.
  const toggle = await page.$('#doc-tree .j-kids .j-toggle[aria-expanded]');
  await toggle.click();
  assert(await toggle.evaluate((t) => t.getAttribute('aria-expanded')) === 'false', 'did not fold');
  await toggle.click();
  assert(await toggle.evaluate((t) => t.getAttribute('aria-expanded')) === 'true', 'did not unfold');
  await shot(page, 'view-document');
});

let bigFigure = '';
test('large-document', async (page, srv) => {
  await page.evaluateOnNewDocument(() => {
    window.__longest = 0;
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({type: 'longtask', buffered: true});
  });
  await open(page, srv, '#/shop/big');
  await page.waitForSelector('#doc-table', {timeout: WAIT_MS});
  await page.evaluate(() => { window.__longest = 0; });
  const start = Date.now();
  await page.evaluate(() => { location.hash = '#/shop/big/big'; });
  await page.waitForFunction(() => document.body.dataset.shown === '#/shop/big/big', {timeout: WAIT_MS});
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const paint = Date.now() - start;
  const viewLong = await page.evaluate(() => window.__longest);
  // Folded, with its size; the 21,000 items are not drawn until asked.
  const summary = await page.$eval('#doc-tree', (e) => e.textContent);
  assert(summary.includes('21000 items') && /MB/.test(summary), 'large array not folded with its size');
  assert(await page.$$eval('#doc-tree .j-row', (r) => r.length) < 50, 'large document drawn whole');
  // The editor opens on demand, on the member selected, and is checked without freezing.
  await page.evaluate(() => { window.__longest = 0; });
  const row = (p) => `[...document.querySelectorAll('#doc-tree .j-row')].find((r) => r.dataset.path === ${JSON.stringify(p)})`;
  await page.evaluate(`${row('items')}.querySelector(':scope > .j-head > .j-toggle').click()`);
  await page.evaluate(`${row('items.5')}.querySelector(':scope > .j-head > .j-toggle').click()`);
  await page.evaluate(`${row('items.5.name')}.click()`);
  await page.click('#edit-doc');
  await page.waitForSelector('#editor', {timeout: WAIT_MS});
  assert(await page.$eval('#editor', (e) => e.value) === '"item 5"', 'editor does not hold the member');
  await page.$eval('#editor', (e) => e.select());
  await page.type('#editor', '"renamed"');
  await waitText(page, '#editor-error', 'Valid JSON');
  const editLong = await page.evaluate(() => window.__longest);
  await page.click('#save-doc');
  await page.waitForSelector('#doc-tree', {timeout: WAIT_MS});
  const stored = await getDoc(srv, 'shop', 'big', 'big');
  assert(stored && stored.items[5].name === 'renamed' && stored.items.length === 21000, 'member not saved');
  bigFigure = 'a ' + (BIG_BYTES / 1048576).toFixed(1) + ' MB document: view painted after ' + paint + ' ms, longest task ' +
      Math.round(viewLong) + ' ms; editor opened and checked with a longest task of ' + Math.round(editLong) + ' ms';
});

test('newer-view-wins', async (page, srv) => {
  await page.setRequestInterception(true);
  page.on('request', (req) => {
    if (req.url().includes('/api/doc?')) setTimeout(() => req.continue(), 1500);
    else req.continue();
  });
  await open(page, srv, '#/');
  await page.evaluate(() => { location.hash = '#/shop/fruit/cherry'; });
  await new Promise((r) => setTimeout(r, 200));
  await page.evaluate(() => { location.hash = '#locks'; });
  await page.waitForSelector('#refresh-locks', {timeout: WAIT_MS});
  await new Promise((r) => setTimeout(r, 2000));
  assert(await page.$('#refresh-locks') && !(await page.$('#doc-tree')), 'an older view drew over the newer one');
});

test('one-stream-for-all-tabs', async (page, srv) => {
  await withFreshBrowser('tabs', async (b, first) => {
    const pages = [first];
    // Seven tabs: one more than a browser's connections to one host over HTTP/1.1.
    for (let i = 0; i < 6; i++) pages.push(await b.newPage());
    // A tab in the background gets no animation frames, which the waits below poll on: each tab
    // is brought to the front while it is looked at.
    for (const [i, p] of pages.entries()) {
      try {
        await p.bringToFront();
        await open(p, srv, '#/shop/fruit');
      } catch (e) {
        const said = await p.$eval('#message', (m) => m.textContent).catch(() => '');
        throw new Error('tab ' + i + ' did not load: ' + e.message + (said ? ' (page: ' + said + ')' : ''));
      }
    }
    for (const [i, p] of pages.entries()) {
      try {
        await p.bringToFront();
        await waitText(p, '#live-state', 'on');
      } catch (e) {
        throw new Error('tab ' + i + ': ' + await p.$eval('#live', (l) => l.textContent + ' ' + l.title));
      }
    }
    const subs = await first.evaluate(async () => (await (await fetch('/api/locks')).json()).subscriptions);
    const mine = subs.filter((s) => s.client.startsWith('console'));
    assert(mine.length === 1, mine.length + ' live streams for 7 tabs');
  });
});

test('times-enter-pages', async (page, srv) => {
  await open(page, srv, '#/shop/pages');
  await page.waitForSelector('#doc-table td.time', {timeout: WAIT_MS});
  const t = await page.$eval('#doc-table td.time', (e) => ({text: e.textContent, title: e.title}));
  assert(/^\d{4}-\d\d-\d\dT/.test(t.title) && t.text !== t.title && !/\.\d{4,}/.test(t.text), 'time shown as ' + JSON.stringify(t));
  await page.select('#page-size', '20');
  await waitText(page, '#page-count', 'of 6');
  await page.click('#last');
  await waitText(page, '#range', '101–120 of 120');
  await page.$eval('#page-num', (e) => { e.value = ''; });
  await page.type('#page-num', '3');
  await page.keyboard.press('Enter');
  await waitText(page, '#range', '41–60 of 120');
  // Enter in a field runs the query.
  await page.type('#query .cond .fld', 'n');
  await page.select('#query .cond .op', '$lt');
  await page.type('#query .cond .val', '5');
  await page.keyboard.press('Enter');
  await waitText(page, '#query-result', '5 documents match');
  await shot(page, 'view-query');
});

test('query-errors-where-typed', async (page, srv) => {
  await open(page, srv, '#/shop/fruit');
  await page.waitForSelector('#query .cond .fld', {timeout: WAIT_MS});
  const before = (await page.$$('#doc-table tbody tr')).length;
  await page.type('#query .cond .fld', 'name');
  await page.select('#query .cond .op', '$regex');
  await page.type('#query .cond .val', 'a(');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#query-error:not([hidden])', {timeout: WAIT_MS});
  const err = await page.$eval('#query-error', (e) => e.textContent);
  assert(/invalid regular expression/.test(err), 'error shown: ' + err);
  assert(await page.$('#query .cond.invalid'), 'the condition is not marked');
  assert(await page.$eval('#query .cond .val', (e) => e.value) === 'a(', 'typed pattern lost');
  assert((await page.$$('#doc-table tbody tr')).length === before && !(await page.$('#query-result:not([hidden])')), 'the list changed');
});

test('live-off-reason-and-retry', async (page, srv) => {
  // Every live stream the server allows is taken by other clients.
  const held = [];
  const url = new URL(srv.url);
  // Takes slots until the server refuses one; returns how many it took.
  const takeAll = async () => {
    let took = 0;
    for (let i = 0; i < 16; i++) {
      const status = await new Promise((resolve) => {
        const req = http.get({host: url.hostname, port: url.port, path: '/api/events'}, (res) => {
          if (res.statusCode === 200) held.push(req);
          else req.destroy();
          resolve(res.statusCode);
        });
        req.on('error', () => resolve(0));
      });
      if (status === 200) took++;
      if (status === 429) break;
    }
    return took;
  };
  await takeAll();
  // Streams of earlier tests (closed browsers' tabs) may still be ending: take the slots they
  // free until a round frees none.
  for (let round = 0; round < 10; round++) {
    await new Promise((r) => setTimeout(r, 1500));
    if (await takeAll() === 0) break;
  }
  try {
    await withFreshBrowser('off', async (b, p) => {
      await open(p, srv, '#/shop/fruit');
      try {
        await waitText(p, '#live-reason', 'too many live-change streams');
      } catch (e) {
        throw new Error('live: ' + await p.$eval('#live', (l) => l.textContent + ' ' + l.title));
      }
      assert(await p.$eval('#live-retry', (x) => !x.hidden), 'no retry offered');
      await shot(p, 'live-off');
      for (const r of held) r.destroy();
      await new Promise((r) => setTimeout(r, 1500));
      await p.click('#live-retry');
      await waitText(p, '#live-state', 'on');
    });
  } finally {
    for (const r of held) r.destroy();
  }
});

// ---- the run ----

function launchOptions(dir) {
  return {
    executablePath: args.chromium,
    headless: true,
    userDataDir: path.join(work, dir),
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--no-first-run', '--disable-quic',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP rebind.test 127.0.0.1'],
    handleSIGINT: false,
    handleSIGTERM: false,
  };
}

// A browser of its own for a test that counts the live streams: no worker of an earlier test.
async function withFreshBrowser(name, fn) {
  const b = await puppeteer.launch(launchOptions('profile-' + name));
  try {
    const p = await b.newPage();
    await p.setViewport({width: 1280, height: 800});
    await fn(b, p);
  } finally {
    const proc = b.process();
    await Promise.race([b.close(), new Promise((r) => setTimeout(r, 5000))]).catch(() => {});
    if (proc && proc.exitCode === null) proc.kill('SIGKILL');
  }
}

async function main() {
  const srv = await startServer(SEED);
  browser = await puppeteer.launch({
    executablePath: args.chromium,
    headless: true,
    userDataDir: path.join(work, 'profile'),
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--no-first-run', '--disable-quic',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP rebind.test 127.0.0.1'],
    handleSIGINT: false,
    handleSIGTERM: false,
  });
  let failed = 0;
  for (const t of tests) {
    if (args.only && !args.only.split(',').includes(t.name)) continue;
    const page = await browser.newPage();
    await page.setViewport({width: 1280, height: 800});
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const start = Date.now();
    try {
      await t.fn(page, srv);
      if (errors.length) throw new Error('errors in the page: ' + errors.join('; '));
      console.log('ok   ' + t.name + ' (' + (Date.now() - start) + ' ms)');
    } catch (e) {
      failed++;
      console.log('FAIL ' + t.name + ': ' + (e && e.stack || e));
    }
    try {
      await shot(page, 'test-' + t.name);
    } catch (e) {
      console.log('     (no screenshot: ' + e.message + ')');
    }
    await page.close();
  }
  // The server must stop promptly and cleanly (in sanitizer builds: with no report) while a
  // page follows a collection's changes.
  const page = await browser.newPage();
  await open(page, srv, '#/shop/fruit');
  await waitText(page, '#live-state', 'on');
  const stopStart = Date.now();
  const code = await new Promise((resolve) => {
    srv.proc.once('exit', (c, sig) => resolve(sig || c));
    srv.proc.kill('SIGTERM');
  });
  const stopMs = Date.now() - stopStart;
  if (code !== 0 || stopMs > 10000) {
    failed++;
    console.log('FAIL server stop: exit ' + code + ' after ' + stopMs + ' ms\n' + srv.proc.log());
  } else {
    console.log('ok   server stop with a live page open (' + stopMs + ' ms)');
  }
  if (liveFigure) console.log(liveFigure);
  if (bigFigure) console.log(bigFigure);
  console.log('screenshots in ' + args.shots);
  return failed;
}

main().then(async (failed) => {
  await cleanup();
  process.exit(failed ? 1 : 0);
}, async (e) => {
  console.log('FAIL ' + (e && e.stack || e));
  await cleanup();
  process.exit(1);
});

// The QuarnDB console: a single page over the server's JSON API (see the README).
// Every text that comes from the server is put in the page with textContent, never parsed as
// HTML, so a stored document can show anything and run nothing.
'use strict';

const OPERATORS = ['$eq', '$neq', '$gt', '$gte', '$lt', '$lte', '$between', '$regex', '$wcard'];
const PAGE_SIZES = [20, 50, 100, 200, 500, 1000];
// A document whose JSON is larger than this opens with its containers folded.
const LARGE = 64 * 1024;
// Children of one container drawn at a time.
const CHUNK = 200;

// ---- small DOM helpers ----

// el('td', {class: 'id'}, 'text', childNode): an element with attributes and children; strings
// become text nodes.
function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

// Puts the nodes of view `gen` in the page, unless a view started later has taken over.
function show(gen, ...nodes) {
  if (gen !== routing) return false;
  const view = document.getElementById('view');
  view.replaceChildren(...nodes.filter((n) => n !== null && n !== undefined));
  return true;
}

// Shows a message, which stays while the page shows the view it was given on.
function say(text, isError) {
  state.messageHash = location.hash;
  const m = document.getElementById('message');
  m.textContent = text;
  m.className = isError ? 'error' : '';
  m.hidden = !text;
}

// ---- the API ----

async function api(method, path, params, body, contentType) {
  const url = new URL(path, location.origin);
  for (const [k, v] of Object.entries(params || {})) {
    if (v !== undefined && v !== null) url.searchParams.set(k, v);
  }
  const headers = {};
  if (method !== 'GET') headers['X-QuarnDB-Console'] = '1';
  if (body !== undefined) headers['Content-Type'] = contentType || 'application/json';
  const res = await fetch(url, {method, headers, body, credentials: 'same-origin'});
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (!res.ok) {
    const err = new Error((data && data.error) || ('HTTP ' + res.status));
    err.status = res.status;
    throw err;
  }
  return data;
}

// ---- routes: #/, #/<db>, #/<db>/<coll>, #/<db>/<coll>/<id>, #locks ----

function link(...parts) {
  return '#/' + parts.map(encodeURIComponent).join('/');
}

function parseHash() {
  const h = location.hash;
  if (h === '#locks') return {view: 'locks'};
  // Anything but the forms above is no page of the console.
  if (h !== '' && h !== '#' && !h.startsWith('#/')) return {view: 'unknown'};
  const parts = h.replace(/^#\/?/, '').split('/').filter((p) => p !== '');
  try {
    const [db, coll, id] = parts.map(decodeURIComponent);
    return {view: 'db', db, coll, id};
  } catch (e) {
    return {view: 'db'};
  }
}

// ---- state ----

const state = {
  route: null,
  changes: 0,
  changeLog: [],
  skip: 0,
  pageSize: 50,
  query: null, // {conds, all, sort, desc} while a query is shown
  refreshTimer: null,
  messageHash: '',
  live: {on: false, reason: 'connecting'},
};
let routing = 0;

// ---- small formatting helpers ----

function sizeText(n) {
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1024 / 1024).toFixed(1) + ' MB';
}

// A stored time (RFC 3339, up to nanoseconds) as local time, the exact text on hover.
function timeCell(tag, attrs, t) {
  if (t === undefined || t === null || t === '') return el(tag, attrs, '');
  const exact = String(t);
  const d = new Date(exact.replace(/(\.\d{3})\d+/, '$1'));
  if (isNaN(d.getTime())) return el(tag, attrs, exact);
  const text = d.toLocaleString(undefined, {year: 'numeric', month: 'short', day: 'numeric',
    hour: '2-digit', minute: '2-digit', second: '2-digit'});
  return el(tag, {...attrs, title: exact}, el('time', {datetime: exact}, text));
}

// ---- the tree of databases ----

async function loadTree() {
  const data = await api('GET', '/api/dbs');
  const tree = document.getElementById('tree');
  const r = state.route || {};
  tree.replaceChildren(...data.dbs.map((db) => {
    const colls = el('ul', {}, ...db.colls.map((c) => el('li', {},
        el('a', {href: link(db.name, c.name),
          class: r.db === db.name && r.coll === c.name ? 'current' : null}, c.name),
        el('span', {class: 'count'}, String(c.count)))));
    return el('li', {}, el('a', {href: link(db.name),
      class: r.db === db.name && !r.coll ? 'current' : null}, db.name), colls);
  }));
  return data.dbs;
}

// ---- views ----

async function viewDatabases(gen, dbs) {
  const rows = [];
  for (const db of dbs) {
    if (db.colls.length === 0) rows.push(el('tr', {}, el('td', {}, el('a', {href: link(db.name)}, db.name)), el('td', {class: 'muted'}, '(none)'), el('td')));
    for (const c of db.colls) {
      rows.push(el('tr', {},
          el('td', {}, el('a', {href: link(db.name)}, db.name)),
          el('td', {}, el('a', {href: link(db.name, c.name)}, c.name)),
          el('td', {class: 'num'}, c.count.toLocaleString())));
    }
  }
  show(gen, el('h1', {}, 'Databases'),
      dbs.length === 0 ? el('p', {class: 'muted'}, 'No database yet.') :
        el('table', {id: 'db-table'},
            el('thead', {}, el('tr', {}, el('th', {}, 'database'), el('th', {}, 'collection'), el('th', {}, 'documents'))),
            el('tbody', {}, ...rows)));
}

// An address that names nothing the console shows.
function notFound(gen, what) {
  show(gen, el('h1', {}, 'Not found'),
      el('p', {id: 'not-found'}, what + ' ', el('a', {id: 'home', href: '#/'}, 'Back to the databases'), '.'));
}

async function viewDatabase(gen, dbs, name) {
  const found = dbs.find((d) => d.name === name);
  const file = el('input', {type: 'file', id: 'restore-file', accept: '.zip,application/zip'});
  if (!found) {
    // Not found, said as such; a database not made yet can still be restored into.
    const restore = el('button', {id: 'restore', onclick: () => restoreDB(name, 0, file)}, 'Restore from archive');
    show(gen, el('h1', {}, el('a', {href: '#/'}, 'Databases'), ' / ', name),
        el('p', {id: 'not-found'}, 'Database ' + name + ' not found. ', el('a', {id: 'home', href: '#/'}, 'Back to the databases'), '.'),
        el('h2', {}, 'Restore into a new database ' + name),
        el('div', {class: 'toolbar'}, file, restore));
    return;
  }
  const db = found;
  const total = db.colls.reduce((n, c) => n + c.count, 0);
  const restore = el('button', {id: 'restore', onclick: () => restoreDB(name, total, file)}, 'Restore from archive');
  show(gen, el('h1', {}, el('a', {href: '#/'}, 'Databases'), ' / ', name),
      el('table', {id: 'coll-table'},
          el('thead', {}, el('tr', {}, el('th', {}, 'collection'), el('th', {}, 'documents'))),
          el('tbody', {}, ...db.colls.map((c) => el('tr', {},
              el('td', {}, el('a', {href: link(name, c.name)}, c.name)),
              el('td', {class: 'num'}, c.count.toLocaleString()))))),
      el('h2', {}, 'Backup and restore'),
      el('div', {class: 'toolbar'},
          el('a', {class: 'button', id: 'backup', href: '/api/backup?db=' + encodeURIComponent(name), download: name + '.zip'}, 'Download backup archive')),
      el('div', {class: 'toolbar'}, file, restore),
      el('p', {class: 'muted'}, 'A restore replaces each collection held in the archive; the others stay as they are.'));
}

async function restoreDB(name, total, input) {
  const f = input.files[0];
  if (!f) {
    say('Choose an archive first.', true);
    return;
  }
  if (total > 0 && !confirm('Database ' + name + ' holds ' + total + ' documents. Replace its collections with those of ' + f.name + '?')) return;
  try {
    const r = await api('POST', '/api/restore', {db: name, force: total > 0 ? '1' : null}, f, 'application/zip');
    say('Restored ' + r.colls.map((c) => c.name + ' (' + c.count + ')').join(', ') + ' into ' + name + '.');
    await route();
  } catch (e) {
    say('Restore failed: ' + e.message, true);
  }
}

function docRow(db, coll, d) {
  const meta = (d.env && d.env.meta) || {};
  let preview = JSON.stringify(d.env.doc);
  if (preview.length > 160) preview = preview.slice(0, 160) + '…';
  const row = el('tr', {},
      // A long identifier ends in an ellipsis, never broken in two; hovering shows it whole and
      // copying takes it whole.
      el('td', {class: 'id'}, el('a', {href: link(db, coll, d.id), title: d.id}, d.id)),
      timeCell('td', {class: 'time'}, meta.ts),
      timeCell('td', {class: 'time'}, meta.exp),
      el('td', {class: 'preview'}, preview));
  row.dataset.id = d.id;
  row.dataset.preview = preview + '\u0000' + (meta.ts || '') + '\u0000' + (meta.exp || '');
  return row;
}

// The page of the open collection: its rows, and the pager under them.
function fetchPage(db, coll) {
  const limit = state.pageSize;
  if (state.query) {
    const q = state.query;
    return api('POST', '/api/query', {db, coll},
        JSON.stringify({conds: q.conds, all: q.all, sort: q.sort, desc: q.desc, skip: state.skip, limit}));
  }
  return api('GET', '/api/docs', {db, coll, skip: state.skip, limit});
}

function pager(total, shown) {
  const size = state.pageSize;
  const pages = Math.max(1, Math.ceil(total / size));
  const current = Math.floor(state.skip / size) + 1;
  const go = (p) => {
    p = Math.min(Math.max(1, p), pages);
    state.skip = (p - 1) * size;
    route();
  };
  const num = el('input', {id: 'page-num', class: 'num', type: 'number', min: 1, max: pages, value: current, 'aria-label': 'page'});
  num.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') go(Number(num.value) || 1);
  });
  num.addEventListener('change', () => go(Number(num.value) || 1));
  const sizes = el('select', {id: 'page-size', 'aria-label': 'documents per page'},
      ...PAGE_SIZES.map((n) => el('option', {value: n, selected: n === size}, n + ' per page')));
  sizes.addEventListener('change', () => {
    state.pageSize = Number(sizes.value);
    state.skip = 0;
    route();
  });
  const from = shown ? state.skip + 1 : 0;
  return el('div', {class: 'pager', id: 'pager'},
      el('button', {id: 'first', disabled: current <= 1, onclick: () => go(1), title: 'first page'}, '«'),
      el('button', {id: 'prev', disabled: current <= 1, onclick: () => go(current - 1)}, '‹ previous'),
      el('span', {}, 'page '), num, el('span', {id: 'page-count'}, ' of ' + pages.toLocaleString()),
      el('button', {id: 'next', disabled: current >= pages, onclick: () => go(current + 1)}, 'next ›'),
      el('button', {id: 'last', disabled: current >= pages, onclick: () => go(pages), title: 'last page'}, '»'),
      sizes,
      el('span', {id: 'range', class: 'muted'}, from.toLocaleString() + '–' + (state.skip + shown).toLocaleString() + ' of ' + total.toLocaleString()));
}

// The query bar: conditions (field, operator, value), all/any and a sort field. Enter in any of
// its fields runs the query; errors are shown in the bar, at the condition they concern.
function queryBar(db, coll) {
  const q = state.query || {conds: [], all: true, sort: '', desc: false};
  const rows = el('div', {id: 'conds'});
  const problem = el('p', {id: 'query-error', class: 'field-error', role: 'alert', hidden: true});
  const addRow = (c) => {
    const op = el('select', {class: 'op', 'aria-label': 'operator'}, ...OPERATORS.map((o) => el('option', {value: o, selected: c && c.op === o}, o)));
    const val2 = el('input', {class: 'val2', placeholder: 'upper bound', value: c && c.val2 !== undefined ? JSON.stringify(c.val2) : ''});
    const sync = () => { val2.hidden = op.value !== '$between'; };
    op.addEventListener('change', sync);
    const row = el('div', {class: 'cond'},
        el('input', {class: 'fld', placeholder: 'field (a.b.0)', 'aria-label': 'field', value: c ? c.fld : ''}), op,
        el('input', {class: 'val', placeholder: 'value (JSON or text)', 'aria-label': 'value', value: c && c.val !== undefined ? (typeof c.val === 'string' ? c.val : JSON.stringify(c.val)) : ''}),
        val2, el('button', {type: 'button', onclick: () => row.remove(), title: 'remove this condition'}, '×'));
    sync();
    rows.append(row);
  };
  for (const c of q.conds) addRow(c);
  if (q.conds.length === 0) addRow(null);
  const all = el('select', {id: 'match'}, el('option', {value: 'all', selected: q.all}, 'all conditions'), el('option', {value: 'any', selected: !q.all}, 'any condition'));
  const sort = el('input', {id: 'q-sort', placeholder: 'sort field', value: q.sort});
  const desc = el('input', {id: 'q-desc', type: 'checkbox', checked: q.desc});
  // A value is JSON when it reads as JSON (5, true, null, "x", [1]), otherwise plain text.
  const value = (text) => {
    try {
      return JSON.parse(text);
    } catch (e) {
      return text;
    }
  };
  const run = async () => {
    const conds = [];
    const condRows = [];
    for (const row of rows.querySelectorAll('.cond')) {
      row.classList.remove('invalid');
      const fld = row.querySelector('.fld').value.trim();
      if (!fld) continue;
      const c = {fld, op: row.querySelector('.op').value, val: value(row.querySelector('.val').value)};
      if (c.op === '$between') c.val2 = value(row.querySelector('.val2').value);
      conds.push(c);
      condRows.push(row);
    }
    const query = {conds, all: all.value === 'all', sort: sort.value.trim(), desc: desc.checked};
    // Checked by the server before the view changes, so a mistake stays where it was typed.
    try {
      await api('POST', '/api/query', {db, coll}, JSON.stringify({...query, limit: 0}));
    } catch (e) {
      problem.textContent = e.message;
      problem.hidden = false;
      const m = /^condition (\d+)/.exec(e.message);
      if (m && condRows[Number(m[1]) - 1]) condRows[Number(m[1]) - 1].classList.add('invalid');
      return;
    }
    problem.hidden = true;
    state.query = query;
    state.skip = 0;
    route();
  };
  const bar = el('form', {class: 'query', id: 'query'},
      rows,
      el('div', {class: 'toolbar'},
          el('button', {type: 'button', onclick: () => addRow(null)}, '+ condition'), 'match', all,
          sort, el('label', {}, desc, ' descending'),
          el('button', {id: 'run-query', type: 'submit'}, 'Run query'),
          el('button', {id: 'clear-query', type: 'button', onclick: () => { state.query = null; state.skip = 0; route(); }}, 'Clear')),
      problem);
  // Enter in a field submits the form; the form never leaves the page.
  bar.addEventListener('submit', (e) => {
    e.preventDefault();
    run();
  });
  return bar;
}

async function viewCollection(gen, db, coll) {
  const page = await fetchPage(db, coll);
  const changes = el('ul', {id: 'changes'}, ...state.changeLog.map((c) => el('li', {}, c)));
  show(gen, el('h1', {}, el('a', {href: link(db)}, db), ' / ', coll),
      el('div', {class: 'toolbar'},
          el('button', {id: 'new-doc', onclick: () => editDoc(db, coll, null)}, 'New document'),
          el('button', {id: 'drop-coll', class: 'danger', onclick: () => dropColl(db, coll)}, 'Drop collection')),
      queryBar(db, coll),
      el('p', {id: 'query-result', class: 'muted', hidden: !state.query}, page.total.toLocaleString() + ' documents match'),
      el('table', {id: 'doc-table'},
          el('thead', {}, el('tr', {}, el('th', {}, '_id'), el('th', {}, 'stored'), el('th', {}, 'expires'), el('th', {}, 'document'))),
          el('tbody', {}, ...page.docs.map((d) => docRow(db, coll, d)))),
      pager(page.total, page.docs.length),
      el('h2', {}, 'Live changes'), changes);
}

// Brings the open collection's rows up to date without drawing the rest of the view again:
// the query bar keeps what is typed in it and the focus. Rows that arrived are marked.
async function refreshRows(db, coll) {
  const gen = routing;
  const page = await fetchPage(db, coll);
  const body = document.querySelector('#doc-table tbody');
  if (gen !== routing || !body) return;
  const old = new Map([...body.rows].map((r) => [r.dataset.id, r]));
  const rows = page.docs.map((d) => {
    const fresh = docRow(db, coll, d);
    const prev = old.get(d.id);
    if (!prev) {
      fresh.classList.add('new');
      return fresh;
    }
    if (prev.dataset.preview !== fresh.dataset.preview) {
      fresh.classList.add('changed');
      return fresh;
    }
    return prev;
  });
  // Rows are moved only where they differ, so what stays keeps its place and marks.
  rows.forEach((r, i) => {
    if (body.rows[i] !== r) body.insertBefore(r, body.rows[i] || null);
  });
  while (body.rows.length > rows.length) body.deleteRow(rows.length);
  const pagerNow = document.getElementById('pager');
  const focused = document.activeElement && pagerNow && pagerNow.contains(document.activeElement);
  if (pagerNow && !focused) pagerNow.replaceWith(pager(page.total, page.docs.length));
  const result = document.getElementById('query-result');
  if (result) result.textContent = page.total.toLocaleString() + ' documents match';
}

async function dropColl(db, coll) {
  if (!confirm('Drop collection ' + coll + ' of ' + db + ' and every document in it?')) return;
  try {
    await api('DELETE', '/api/coll', {db, coll});
    location.hash = link(db);
    say('Dropped collection ' + coll + '.');
  } catch (e) {
    say('Drop failed: ' + e.message, true);
  }
}

// ---- the JSON view ----

// JSON text read lazily into nodes that keep where each value lies in the text, so numbers are
// shown and copied exactly as stored: {k: 'o'|'a'|'s'|'n'|'b'|'z', start, end}. The members of
// a container are read only when it is opened (kidsOf); finding where a value ends skips its
// inside without building anything.
function isSpace(c) {
  return c === 32 || c === 10 || c === 13 || c === 9;
}

function skipSpace(text, i) {
  while (i < text.length && isSpace(text.charCodeAt(i))) i++;
  return i;
}

// The end of the string that starts at i (on its opening quote).
function stringEnd(text, i) {
  for (;;) {
    const q = text.indexOf('"', i + 1);
    if (q < 0) return text.length;
    let b = q - 1;
    while (text.charCodeAt(b) === 92) b--;
    i = q;
    if ((q - 1 - b) % 2 === 0) return q + 1;
  }
}

// Where the value that starts at i ends, and for a container how many members it holds: one
// pass over its text (strings skipped with indexOf).
function scanValue(text, i) {
  const c = text.charCodeAt(i);
  if (c === 34) return {end: stringEnd(text, i), count: 0};
  if (c === 123 || c === 91) {
    const empty = ']}'.includes(text[skipSpace(text, i + 1)]);
    let depth = 0;
    let commas = 0;
    for (; i < text.length; i++) {
      const d = text.charCodeAt(i);
      if (d === 34) i = stringEnd(text, i) - 1;
      else if (d === 123 || d === 91) depth++;
      else if (d === 125 || d === 93) {
        if (--depth === 0) return {end: i + 1, count: empty ? 0 : commas + 1};
      } else if (d === 44 && depth === 1) commas++;
    }
    return {end: text.length, count: empty ? 0 : commas + 1};
  }
  while (i < text.length) {
    const d = text.charCodeAt(i);
    if (d === 44 || d === 93 || d === 125 || isSpace(d)) break;
    i++;
  }
  return {end: i, count: 0};
}

function nodeAt(text, i) {
  const {end, count} = scanValue(text, i);
  const c = text[i];
  let k = 'n';
  if (c === '{') k = 'o';
  else if (c === '[') k = 'a';
  else if (c === '"') k = 's';
  else if (c === 'n') k = 'z';
  else if (c === 't' || c === 'f') k = 'b';
  return {k, start: i, end, count};
}

// The members of a container node, [[key, node]], read as far as `upto` (all by default) and
// kept: a long array is read a chunk at a time as it is drawn.
function kidsOf(text, node, upto = Infinity) {
  if (!node.kids) {
    node.kids = [];
    node.pos = skipSpace(text, node.start + 1);
  }
  const kids = node.kids;
  const obj = node.k === 'o';
  let i = node.pos;
  while (kids.length < upto && i < node.end - 1) {
    let key = kids.length;
    if (obj) {
      const ke = stringEnd(text, i);
      const raw = text.slice(i + 1, ke - 1);
      key = raw.includes('\\') ? JSON.parse(text.slice(i, ke)) : raw;
      i = skipSpace(text, ke) + 1; // the colon
      i = skipSpace(text, i);
    }
    const v = nodeAt(text, i);
    kids.push([key, v]);
    i = skipSpace(text, v.end);
    if (text[i] === ',') i = skipSpace(text, i + 1);
    else i = node.end;
  }
  node.pos = i;
  return kids;
}

// How many members a container has (counted when its end was found, else now).
function countOf(text, node) {
  if (node.count === undefined) node.count = scanValue(text, node.start).count;
  return node.count;
}

// The path of a member as the query bar and the library write it: a.b.0
function childPath(path, key) {
  return path === '' ? String(key) : path + '.' + key;
}

async function copyText(text, what) {
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    const t = el('textarea', {class: 'offscreen'});
    t.value = text;
    document.body.append(t);
    t.select();
    document.execCommand('copy');
    t.remove();
  }
  say('Copied ' + what + '.');
}

// A tree of the document: objects and arrays fold, large ones start folded with their size,
// and long ones draw their members a chunk at a time. Every text goes in as text.
function jsonTree(text, onSelect) {
  // The whole text is the root: its end is known without reading it.
  let rootEnd = text.length;
  while (rootEnd > 0 && isSpace(text.charCodeAt(rootEnd - 1))) rootEnd--;
  const rootStart = skipSpace(text, 0);
  const root = text[rootStart] === '{' || text[rootStart] === '[' ?
    {k: text[rootStart] === '{' ? 'o' : 'a', start: rootStart, end: rootEnd} : nodeAt(text, rootStart);
  const large = text.length > LARGE;
  const scalar = (n) => el('span', {class: 'j-' + n.k}, text.slice(n.start, n.end));
  const node = (key, n, path, depth) => {
    const row = el('div', {class: 'j-row'});
    row.dataset.path = path;
    const label = key === null ? null : el('span', {class: typeof key === 'number' ? 'j-index' : 'j-key'}, typeof key === 'number' ? String(key) : JSON.stringify(key));
    const pick = () => onSelect(path, n);
    if (n.k !== 'o' && n.k !== 'a') {
      row.append(el('span', {class: 'j-toggle'}), label || '', label ? ': ' : '', scalar(n));
      row.addEventListener('click', pick);
      return row;
    }
    const open = n.k === 'o' ? '{' : '[';
    const close = n.k === 'o' ? '}' : ']';
    // What a folded container shows: its length and size (counted when first folded).
    const summary = el('span', {class: 'j-summary'});
    const summarize = () => {
      if (summary.textContent) return;
      const total = countOf(text, n);
      const count = total + (n.k === 'o' ? (total === 1 ? ' key' : ' keys') : (total === 1 ? ' item' : ' items'));
      summary.textContent = ' ' + count + ', ' + sizeText(n.end - n.start) + ' ' + close;
    };
    const toggle = el('button', {class: 'j-toggle', type: 'button', 'aria-expanded': 'false', title: 'fold or unfold'}, '▸');
    const kids = el('div', {class: 'j-kids', hidden: true});
    const head = el('div', {class: 'j-head'}, toggle, label || '', label ? ': ' : '', open, summary);
    head.addEventListener('click', (e) => {
      if (e.target !== toggle) pick();
    });
    let drawn = 0;
    const more = el('button', {class: 'j-more', type: 'button'});
    const drawMore = () => {
      const all = kidsOf(text, n, drawn + CHUNK + 1);
      const upto = Math.min(all.length, drawn + CHUNK);
      const frag = document.createDocumentFragment();
      for (; drawn < upto; drawn++) {
        const [k, v] = all[drawn];
        frag.append(node(k, v, childPath(path, k), depth + 1));
      }
      more.remove();
      kids.append(frag);
      if (drawn < all.length) {
        const left = countOf(text, n) - drawn;
        more.textContent = 'show ' + Math.min(CHUNK, left) + ' more of ' + left;
        kids.append(more);
      }
    };
    more.addEventListener('click', drawMore);
    const setOpen = (on) => {
      if (on && drawn === 0) drawMore();
      if (!on) summarize();
      kids.hidden = !on;
      toggle.textContent = on ? '▾' : '▸';
      toggle.setAttribute('aria-expanded', String(on));
      summary.hidden = on;
      row.classList.toggle('open', on);
    };
    toggle.addEventListener('click', () => setOpen(kids.hidden));
    row.append(head, kids, el('div', {class: 'j-close'}, close));
    // Small documents open whole; a large one opens its top level only.
    setOpen(depth === 0 || (!large && n.end - n.start < 4096));
    return row;
  };
  return el('div', {class: 'json', id: 'doc-tree'}, node(null, root, '', 0));
}

async function viewDocument(gen, db, coll, id) {
  let d;
  try {
    d = await api('GET', '/api/doc', {db, coll, id, form: 'view'});
  } catch (e) {
    if (e.status !== 404) throw e;
    show(gen, el('h1', {}, el('a', {href: link(db)}, db), ' / ', el('a', {href: link(db, coll)}, coll), ' / ', id),
        el('p', {class: 'muted', id: 'missing'}, 'No such document (deleted or expired).'));
    return;
  }
  if (gen !== routing) return;
  const meta = d.env.meta || {};
  // A large document comes as stored (compact), a small one indented.
  const text = d.pretty !== undefined ? d.pretty : d.text;
  const selected = el('code', {id: 'selected-path'}, '(document)');
  let pick = {path: '', start: 0, end: text.length};
  const copyValue = el('button', {id: 'copy-value', onclick: () => copyText(text.slice(pick.start, pick.end), 'the value')}, 'Copy value');
  const copyPath = el('button', {id: 'copy-path', onclick: () => copyText(pick.path, 'the path')}, 'Copy path');
  const tree = jsonTree(text, (path, n) => {
    pick = {path, start: n.start, end: n.end};
    selected.textContent = path === '' ? '(document)' : path;
    for (const r of tree.querySelectorAll('.selected')) r.classList.remove('selected');
    const row = [...tree.querySelectorAll('.j-row')].find((r) => r.dataset.path === path);
    if (row) row.classList.add('selected');
  });
  const raw = el('pre', {id: 'doc-json', hidden: true});
  const rawButton = el('button', {id: 'show-raw', onclick: () => {
    if (raw.hidden && !raw.textContent) raw.textContent = text;
    raw.hidden = !raw.hidden;
    tree.hidden = !raw.hidden;
    rawButton.textContent = raw.hidden ? 'Show text' : 'Show tree';
  }}, 'Show text');
  show(gen, el('h1', {}, el('a', {href: link(db)}, db), ' / ', el('a', {href: link(db, coll)}, coll), ' / ', d.id),
      el('dl', {class: 'meta'},
          el('dt', {}, '_id'), el('dd', {}, d.id),
          el('dt', {}, 'stored'), timeCell('dd', {id: 'doc-ts'}, meta.ts),
          el('dt', {}, 'expires'), meta.exp ? timeCell('dd', {}, meta.exp) : el('dd', {}, 'never'),
          el('dt', {}, 'size'), el('dd', {id: 'doc-size'}, sizeText(text.length)),
          el('dt', {}, 'ext. metadata'), el('dd', {}, meta.ext === undefined ? '(none)' : JSON.stringify(meta.ext))),
      el('div', {class: 'toolbar'},
          el('button', {id: 'edit-doc', onclick: () => {
            if (text.length <= LARGE) return editDoc(db, coll, d, null);
            // A large document is edited a member at a time: the textarea stays small.
            if (pick.path === '' || pick.end - pick.start > LARGE) {
              say('This document is ' + sizeText(text.length) + ': select a member of at most ' + sizeText(LARGE) + ' in the tree to edit it.', true);
              return;
            }
            editDoc(db, coll, d, pick);
          }}, text.length > LARGE ? 'Edit selected' : 'Edit'),
          el('button', {id: 'delete-doc', class: 'danger', onclick: () => deleteDoc(db, coll, d.id)}, 'Delete'),
          el('span', {class: 'sep'}),
          el('button', {id: 'copy-doc', onclick: () => copyText(text, 'the document')}, 'Copy document'),
          rawButton),
      el('div', {class: 'toolbar selection'}, 'selected: ', selected, copyValue, copyPath),
      tree, raw);
}

// The editor, opened on demand: JSON text, checked in the page before it is sent: an object,
// with the same _id when editing. A large document is edited a part at a time (`part`, the
// member selected in the tree, with its place in the text): the part is checked alone and put
// back in the whole text, which is sent as the new document.
function editDoc(db, coll, d, part) {
  const whole = d ? (d.pretty !== undefined ? d.pretty : d.text) : '{\n  \n}';
  const text = el('textarea', {id: 'editor', spellcheck: 'false', wrap: 'off', autocomplete: 'off'});
  text.value = part ? whole.slice(part.start, part.end) : whole;
  const original = text.value;
  const problem = el('p', {id: 'editor-error', class: 'muted'});
  const check = () => {
    let v;
    try {
      v = JSON.parse(text.value);
    } catch (e) {
      return 'Not valid JSON: ' + e.message;
    }
    if (part) return part.path === '_id' && text.value.trim() !== original.trim() ? 'The _id must stay ' + d.id + '.' : '';
    if (v === null || typeof v !== 'object' || Array.isArray(v)) return 'A document is a JSON object.';
    // A number too large for the page to hold exactly is left to the server to compare.
    if (d && (typeof v._id !== 'number' || Number.isSafeInteger(v._id)) && String(v._id) !== d.id) {
      return 'The _id must stay ' + d.id + '.';
    }
    return '';
  };
  const save = el('button', {id: 'save-doc'}, d ? 'Save' : 'Create');
  const validate = () => {
    const p = check();
    problem.textContent = p || 'Valid JSON.';
    text.className = p ? 'invalid' : '';
    save.disabled = Boolean(p);
    return !p;
  };
  let timer = null;
  const big = text.value.length > LARGE;
  text.addEventListener('input', () => {
    // Small texts are checked at each key; large ones once typing pauses.
    clearTimeout(timer);
    if (!big) {
      validate();
      return;
    }
    save.disabled = true;
    problem.textContent = 'Checking…';
    timer = setTimeout(validate, 300);
  });
  save.addEventListener('click', async () => {
    if (!validate()) return;
    const body = part ? whole.slice(0, part.start) + text.value + whole.slice(part.end) : text.value;
    try {
      const r = d ? await api('PUT', '/api/doc', {db, coll, id: d.id}, body) :
        await api('POST', '/api/doc', {db, coll}, body);
      location.hash = link(db, coll, r.id);
      say((d ? 'Saved ' : 'Created ') + r.id + '.');
      await route();
    } catch (e) {
      say('Not stored: ' + e.message, true);
    }
  });
  show(++routing, el('h1', {}, el('a', {href: link(db)}, db), ' / ', el('a', {href: link(db, coll)}, coll), ' / ', d ? d.id : 'new document'),
      part ? el('p', {id: 'editing-part'}, 'Editing ', el('code', {}, part.path), ' of this ' + sizeText(whole.length) + ' document; the rest stays as it is.') : null,
      text, problem,
      el('div', {class: 'toolbar'}, save,
          el('button', {id: 'cancel-edit', onclick: () => route()}, 'Cancel')));
  validate();
}

async function deleteDoc(db, coll, id) {
  if (!confirm('Delete document ' + id + '?')) return;
  try {
    await api('DELETE', '/api/doc', {db, coll, id});
    location.hash = link(db, coll);
    say('Deleted ' + id + '.');
  } catch (e) {
    say('Delete failed: ' + e.message, true);
  }
}

async function viewLocks(gen) {
  const data = await api('GET', '/api/locks');
  const evt = {0: 'any', 1: 'delete', 2: 'store'};
  show(gen, el('h1', {}, 'Locks and subscriptions'),
      el('div', {class: 'toolbar'}, el('button', {id: 'refresh-locks', onclick: () => route()}, 'Refresh')),
      el('h2', {}, 'Shields held now'),
      data.shields.length === 0 ? el('p', {class: 'muted', id: 'no-shields'}, 'No lock is held.') :
        el('table', {id: 'shield-table'},
            el('thead', {}, el('tr', {}, el('th', {}, 'database'), el('th', {}, 'exclusive'), el('th', {}, 'shared'), el('th', {}, 'client'), el('th', {}, 'held for'))),
            el('tbody', {}, ...data.shields.map((s) => el('tr', {},
                el('td', {}, s.db), el('td', {}, s.exclusive.join(', ')), el('td', {}, s.shared.join(', ')),
                el('td', {}, s.owner), el('td', {}, (s.heldMs / 1000).toFixed(1) + ' s'))))),
      el('h2', {}, 'Subscriptions'),
      data.subscriptions.length === 0 ? el('p', {class: 'muted', id: 'no-subs'}, 'No subscription.') :
        el('table', {id: 'sub-table'},
            el('thead', {}, el('tr', {}, el('th', {}, 'client'), el('th', {}, 'database'), el('th', {}, 'collection'), el('th', {}, 'events'), el('th', {}, 'stream'), el('th', {}, 'backlog'), el('th', {}, 'backlog bytes'))),
            el('tbody', {}, ...data.subscriptions.map((s) => el('tr', {},
                el('td', {}, s.client), el('td', {}, s.db || '(all)'), el('td', {}, s.coll || '(all)'),
                el('td', {}, evt[s.event] || String(s.event)), el('td', {}, s.attached ? 'attached' : 'waiting'),
                el('td', {}, String(s.queued)), el('td', {}, String(s.queuedBytes)))))));
}

// ---- live changes ----

// One stream of the server's changes for every tab of this browser (a shared worker); where
// there is none, or it does not answer, a worker of this tab's own with one stream.
const live = {port: null, heard: false, own: false};

function setLive(on, reason) {
  state.live = {on, reason};
  document.getElementById('live-state').textContent = on ? 'on' : 'off';
  document.getElementById('live').className = 'live ' + (on ? 'on' : 'off');
  const why = document.getElementById('live-reason');
  why.textContent = on ? '' : (reason || '');
  why.hidden = on || !reason;
  document.getElementById('live-retry').hidden = on;
  document.getElementById('live').title = on ? 'Live changes of the open collection' : 'Live changes are off: ' + (reason || 'not connected');
}

function listen(port) {
  live.port = port;
  live.heard = false;
  port.onmessage = (m) => {
    live.heard = true;
    onLive(m.data);
  };
  if (port.start) port.start();
  port.postMessage('hello');
}

function startLive() {
  window.addEventListener('pagehide', () => live.port && live.port.postMessage('bye'));
  if (typeof SharedWorker === 'function') {
    try {
      const shared = new SharedWorker('/events.js', {name: 'quarndb-console-events'});
      listen(shared.port);
      // A shared worker that fails, or says nothing for long (one being shut down as the last
      // tab left), is replaced by one of this tab's own.
      const own = () => {
        if (live.heard || live.own) return;
        live.own = true;
        live.port.postMessage('bye');
        listen(new Worker('/events.js'));
      };
      shared.addEventListener('error', own);
      setTimeout(own, 15000);
      return;
    } catch (e) {
      // fall through to a worker of this tab
    }
  }
  listen(new Worker('/events.js'));
}

function retryLive() {
  setLive(false, 'connecting');
  live.port.postMessage('retry');
}

function resetChanges() {
  state.changes = 0;
  state.changeLog = [];
  document.getElementById('change-count').textContent = '0';
}

function onLive(msg) {
  if (msg.type === 'status') {
    setLive(msg.on, msg.reason);
    return;
  }
  const r = state.route;
  if (!r || r.view !== 'db' || r.db !== msg.db || r.coll !== msg.coll) return;
  state.changes++;
  document.getElementById('change-count').textContent = String(state.changes);
  const line = new Date().toLocaleTimeString() + '  ' + (msg.evt === 1 ? 'deleted ' : 'stored ') + msg.id;
  state.changeLog.unshift(line);
  state.changeLog.length = Math.min(state.changeLog.length, 50);
  const list = document.getElementById('changes');
  if (list) {
    list.prepend(el('li', {}, line));
    while (list.children.length > 50) list.lastChild.remove();
  }
  // The rows and the tree follow, at most a few times a second, without drawing the view again.
  if (!state.refreshTimer) {
    state.refreshTimer = setTimeout(async () => {
      state.refreshTimer = null;
      const now = state.route;
      if (!now || now.db !== msg.db || now.coll !== msg.coll) return;
      try {
        await loadTree();
        if (!now.id && document.getElementById('doc-table')) await refreshRows(msg.db, msg.coll);
      } catch (e) {
        // the next change or view tries again
      }
    }, 150);
  }
}

// ---- the router ----

// Draws the view the address names. A view started later always wins: each view draws only if
// no other has started since it began.
async function route() {
  const hash = location.hash;
  const r = parseHash();
  const prev = state.route;
  if (!prev || prev.db !== r.db || prev.coll !== r.coll) {
    state.skip = 0;
    state.query = null;
    resetChanges();
  }
  state.route = r;
  if (location.hash !== state.messageHash) say('');
  const mine = ++routing;
  try {
    const dbs = await loadTree();
    if (mine !== routing) return;
    if (r.view === 'locks') await viewLocks(mine);
    else if (r.view === 'unknown') notFound(mine, 'The console has no page ' + hash + '.');
    else if (!r.db) await viewDatabases(mine, dbs);
    else if (!r.coll) await viewDatabase(mine, dbs, r.db);
    else if (r.id) await viewDocument(mine, r.db, r.coll, r.id);
    else await viewCollection(mine, r.db, r.coll);
    if (mine !== routing) return;
    document.body.dataset.ready = String(mine);
    // Which link the page now shows, for whoever waits for it (the browser tests).
    document.body.dataset.shown = hash;
  } catch (e) {
    if (mine === routing) say(e.message, true);
  }
}

window.addEventListener('hashchange', () => route());
document.getElementById('live-retry').addEventListener('click', retryLive);
startLive();
route();

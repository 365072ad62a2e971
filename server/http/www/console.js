// The QuarnDB console: a single page over the server's JSON API (see the README).
// Every text that comes from the server is put in the page with textContent, never parsed as
// HTML, so a stored document can show anything and run nothing.
'use strict';

const OPERATORS = ['$eq', '$neq', '$gt', '$gte', '$lt', '$lte', '$between', '$regex', '$wcard'];
const PAGE = 50;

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

function show(...nodes) {
  const view = document.getElementById('view');
  view.replaceChildren(...nodes.filter((n) => n !== null && n !== undefined));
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
  source: null, // EventSource of the open collection
  sourceKey: '',
  skip: 0,
  query: null, // {conds, all, sort, desc, skip, limit} while a query is shown
  refreshTimer: null,
  messageHash: '',
};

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

async function viewDatabases(dbs) {
  const rows = [];
  for (const db of dbs) {
    if (db.colls.length === 0) rows.push(el('tr', {}, el('td', {}, el('a', {href: link(db.name)}, db.name)), el('td', {class: 'muted'}, '(none)'), el('td')));
    for (const c of db.colls) {
      rows.push(el('tr', {},
          el('td', {}, el('a', {href: link(db.name)}, db.name)),
          el('td', {}, el('a', {href: link(db.name, c.name)}, c.name)),
          el('td', {}, String(c.count))));
    }
  }
  show(el('h1', {}, 'Databases'),
      dbs.length === 0 ? el('p', {class: 'muted'}, 'No database yet.') :
        el('table', {id: 'db-table'},
            el('thead', {}, el('tr', {}, el('th', {}, 'database'), el('th', {}, 'collection'), el('th', {}, 'documents'))),
            el('tbody', {}, ...rows)));
}

async function viewDatabase(dbs, name) {
  // A database not made yet can still be restored into.
  const db = dbs.find((d) => d.name === name) || {name, colls: []};
  const total = db.colls.reduce((n, c) => n + c.count, 0);
  const file = el('input', {type: 'file', id: 'restore-file', accept: '.zip,application/zip'});
  const restore = el('button', {id: 'restore', onclick: () => restoreDB(name, total, file)}, 'Restore from archive');
  show(el('h1', {}, el('a', {href: '#/'}, 'Databases'), ' / ', name),
      el('table', {id: 'coll-table'},
          el('thead', {}, el('tr', {}, el('th', {}, 'collection'), el('th', {}, 'documents'))),
          el('tbody', {}, ...db.colls.map((c) => el('tr', {},
              el('td', {}, el('a', {href: link(name, c.name)}, c.name)),
              el('td', {}, String(c.count)))))),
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

function timeText(t) {
  return t === undefined || t === null ? '' : String(t);
}

function docRows(db, coll, docs) {
  return docs.map((d) => {
    const meta = (d.env && d.env.meta) || {};
    let preview = JSON.stringify(d.env.doc);
    if (preview.length > 160) preview = preview.slice(0, 160) + '…';
    return el('tr', {},
        el('td', {class: 'id'}, el('a', {href: link(db, coll, d.id)}, d.id)),
        el('td', {class: 'time'}, timeText(meta.ts)),
        el('td', {class: 'time'}, timeText(meta.exp)),
        el('td', {class: 'preview'}, preview));
  });
}

function docTable(db, coll, page, skip, limit, onPage) {
  const from = page.docs.length ? skip + 1 : 0;
  return el('div', {},
      el('table', {id: 'doc-table'},
          el('thead', {}, el('tr', {}, el('th', {}, '_id'), el('th', {}, 'timestamp'), el('th', {}, 'expires'), el('th', {}, 'document'))),
          el('tbody', {}, ...docRows(db, coll, page.docs))),
      el('div', {class: 'pager'},
          el('button', {id: 'prev', disabled: skip === 0, onclick: () => onPage(Math.max(0, skip - limit))}, '‹ previous'),
          el('span', {id: 'range'}, from + '–' + (skip + page.docs.length) + ' of ' + page.total),
          el('button', {id: 'next', disabled: skip + page.docs.length >= page.total, onclick: () => onPage(skip + limit)}, 'next ›')));
}

// The query bar: conditions (field, operator, value), all/any, skip, limit and a sort field.
function queryBar(db, coll) {
  const q = state.query || {conds: [], all: true, skip: 0, limit: PAGE, sort: '', desc: false};
  const rows = el('div', {id: 'conds'});
  const addRow = (c) => {
    const op = el('select', {class: 'op'}, ...OPERATORS.map((o) => el('option', {value: o, selected: c && c.op === o}, o)));
    const val2 = el('input', {class: 'val2', placeholder: 'upper bound', value: c && c.val2 !== undefined ? JSON.stringify(c.val2) : ''});
    const sync = () => { val2.hidden = op.value !== '$between'; };
    op.addEventListener('change', sync);
    const row = el('div', {class: 'cond'},
        el('input', {class: 'fld', placeholder: 'field (a.b.0)', value: c ? c.fld : ''}), op,
        el('input', {class: 'val', placeholder: 'value (JSON or text)', value: c && c.val !== undefined ? (typeof c.val === 'string' ? c.val : JSON.stringify(c.val)) : ''}),
        val2, el('button', {onclick: () => row.remove(), title: 'remove this condition'}, '×'));
    sync();
    rows.append(row);
  };
  for (const c of q.conds) addRow(c);
  if (q.conds.length === 0) addRow(null);
  const all = el('select', {id: 'match'}, el('option', {value: 'all', selected: q.all}, 'all conditions'), el('option', {value: 'any', selected: !q.all}, 'any condition'));
  const skip = el('input', {id: 'q-skip', class: 'num', type: 'number', min: 0, value: q.skip});
  const limit = el('input', {id: 'q-limit', class: 'num', type: 'number', min: 1, max: 1000, value: q.limit});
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
  const run = () => {
    const conds = [];
    for (const row of rows.querySelectorAll('.cond')) {
      const fld = row.querySelector('.fld').value.trim();
      if (!fld) continue;
      const c = {fld, op: row.querySelector('.op').value, val: value(row.querySelector('.val').value)};
      if (c.op === '$between') c.val2 = value(row.querySelector('.val2').value);
      conds.push(c);
    }
    state.query = {conds, all: all.value === 'all', skip: Number(skip.value) || 0,
      limit: Number(limit.value) || PAGE, sort: sort.value.trim(), desc: desc.checked};
    route();
  };
  return el('div', {class: 'query', id: 'query'},
      rows,
      el('div', {class: 'toolbar'},
          el('button', {onclick: () => addRow(null)}, '+ condition'), 'match', all,
          'skip', skip, 'limit', limit, sort, el('label', {}, desc, ' descending'),
          el('button', {id: 'run-query', onclick: run}, 'Run query'),
          el('button', {id: 'clear-query', onclick: () => { state.query = null; route(); }}, 'Clear')));
}

async function viewCollection(db, coll) {
  let page;
  let skip;
  let limit;
  if (state.query) {
    const q = state.query;
    page = await api('POST', '/api/query', {db, coll}, JSON.stringify(q));
    skip = q.skip;
    limit = q.limit;
  } else {
    skip = state.skip;
    limit = PAGE;
    page = await api('GET', '/api/docs', {db, coll, skip, limit});
  }
  const onPage = (s) => {
    if (state.query) state.query.skip = s;
    else state.skip = s;
    route();
  };
  const changes = el('ul', {id: 'changes'}, ...state.changeLog.map((c) => el('li', {}, c)));
  show(el('h1', {}, el('a', {href: link(db)}, db), ' / ', coll),
      el('div', {class: 'toolbar'},
          el('button', {id: 'new-doc', onclick: () => editDoc(db, coll, null)}, 'New document'),
          el('button', {id: 'drop-coll', class: 'danger', onclick: () => dropColl(db, coll)}, 'Drop collection')),
      queryBar(db, coll),
      state.query ? el('p', {id: 'query-result', class: 'muted'}, page.total + ' documents match') : null,
      docTable(db, coll, page, skip, limit, onPage),
      el('h2', {}, 'Live changes'), changes);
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

async function viewDocument(db, coll, id) {
  let d;
  try {
    d = await api('GET', '/api/doc', {db, coll, id});
  } catch (e) {
    if (e.status !== 404) throw e;
    show(el('h1', {}, el('a', {href: link(db)}, db), ' / ', el('a', {href: link(db, coll)}, coll), ' / ', id),
        el('p', {class: 'muted', id: 'missing'}, 'No such document (deleted or expired).'));
    return;
  }
  const meta = d.env.meta || {};
  show(el('h1', {}, el('a', {href: link(db)}, db), ' / ', el('a', {href: link(db, coll)}, coll), ' / ', d.id),
      el('dl', {class: 'meta'},
          el('dt', {}, '_id'), el('dd', {}, d.id),
          el('dt', {}, 'timestamp'), el('dd', {}, timeText(meta.ts)),
          el('dt', {}, 'expires'), el('dd', {}, meta.exp ? timeText(meta.exp) : 'never'),
          el('dt', {}, 'ext. metadata'), el('dd', {}, meta.ext === undefined ? '(none)' : JSON.stringify(meta.ext))),
      el('div', {class: 'toolbar'},
          el('button', {id: 'edit-doc', onclick: () => editDoc(db, coll, d)}, 'Edit'),
          el('button', {id: 'delete-doc', class: 'danger', onclick: () => deleteDoc(db, coll, d.id)}, 'Delete')),
      el('pre', {id: 'doc-json'}, d.pretty));
}

// The editor: JSON text, checked in the page before it is sent (an object, with the same _id
// when editing).
function editDoc(db, coll, d) {
  const text = el('textarea', {id: 'editor', spellcheck: 'false'});
  text.value = d ? d.pretty : '{\n  \n}';
  const problem = el('p', {id: 'editor-error', class: 'muted'});
  const check = () => {
    let v;
    try {
      v = JSON.parse(text.value);
    } catch (e) {
      return 'Not valid JSON: ' + e.message;
    }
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
  text.addEventListener('input', validate);
  save.addEventListener('click', async () => {
    if (!validate()) return;
    try {
      const r = d ? await api('PUT', '/api/doc', {db, coll, id: d.id}, text.value) :
        await api('POST', '/api/doc', {db, coll}, text.value);
      location.hash = link(db, coll, r.id);
      say((d ? 'Saved ' : 'Created ') + r.id + '.');
      await route();
    } catch (e) {
      say('Not stored: ' + e.message, true);
    }
  });
  show(el('h1', {}, el('a', {href: link(db)}, db), ' / ', el('a', {href: link(db, coll)}, coll), ' / ', d ? d.id : 'new document'),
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

async function viewLocks() {
  const data = await api('GET', '/api/locks');
  const evt = {0: 'any', 1: 'delete', 2: 'store'};
  show(el('h1', {}, 'Locks and subscriptions'),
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

// ---- live changes of the open collection ----

function setLive(on) {
  document.getElementById('live-state').textContent = on ? 'on' : 'off';
  document.getElementById('live').className = 'live ' + (on ? 'on' : 'off');
}

function watch(db, coll) {
  const key = db && coll ? db + '\u0000' + coll : '';
  if (key === state.sourceKey) return;
  if (state.source) state.source.close();
  state.source = null;
  state.sourceKey = key;
  state.changes = 0;
  state.changeLog = [];
  document.getElementById('change-count').textContent = '0';
  setLive(false);
  if (!key) return;
  const src = new EventSource('/api/events?db=' + encodeURIComponent(db) + '&coll=' + encodeURIComponent(coll));
  src.onopen = () => setLive(true);
  src.onerror = () => setLive(false);
  src.onmessage = (m) => {
    let e;
    try {
      e = JSON.parse(m.data);
    } catch (err) {
      return;
    }
    state.changes++;
    document.getElementById('change-count').textContent = String(state.changes);
    const line = new Date().toLocaleTimeString() + '  ' + (e.evt === 1 ? 'deleted ' : 'stored ') + e.id;
    state.changeLog.unshift(line);
    state.changeLog.length = Math.min(state.changeLog.length, 50);
    const list = document.getElementById('changes');
    if (list) list.prepend(el('li', {}, line));
    // The list and the tree follow, at most a few times a second.
    if (!state.refreshTimer) {
      state.refreshTimer = setTimeout(() => {
        state.refreshTimer = null;
        const r = state.route;
        if (r && r.view === 'db' && r.db === db && r.coll === coll && !r.id && !document.getElementById('editor')) route();
      }, 150);
    }
  };
  state.source = src;
}
state.changeLog = [];

// ---- the router ----

let routing = 0;
async function route() {
  const hash = location.hash;
  const r = parseHash();
  const prev = state.route;
  if (!prev || prev.db !== r.db || prev.coll !== r.coll) {
    state.skip = 0;
    state.query = null;
  }
  state.route = r;
  if (location.hash !== state.messageHash) say('');
  const mine = ++routing;
  try {
    const dbs = await loadTree();
    if (mine !== routing) return;
    if (r.view === 'locks') {
      watch();
      await viewLocks();
    } else if (!r.db) {
      watch();
      await viewDatabases(dbs);
    } else if (!r.coll) {
      watch();
      await viewDatabase(dbs, r.db);
    } else {
      watch(r.db, r.coll);
      if (r.id) await viewDocument(r.db, r.coll, r.id);
      else await viewCollection(r.db, r.coll);
    }
    document.body.dataset.ready = String(mine);
    // Which link the page now shows, for whoever waits for it (the browser tests).
    document.body.dataset.shown = hash;
  } catch (e) {
    say(e.message, true);
  }
}

window.addEventListener('hashchange', () => route());
route();

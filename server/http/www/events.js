// The console's live changes, shared by every tab of the console in this browser: one stream
// of the server's changes (a shared worker), so tabs never use up the browser's connections to
// the server. Run as a dedicated worker it serves its one tab the same way. Each tab sends "hello" and "bye"; every tab receives {type: 'change', ...} for
// each change and {type: 'status', on, reason} whenever the stream opens or ends.
'use strict';

const ports = new Set();
let status = {type: 'status', on: false, reason: 'connecting'};
let controller = null;
let retryTimer = null;

function broadcast(msg) {
  for (const p of ports) p.postMessage(msg);
}

function setStatus(on, reason) {
  status = {type: 'status', on, reason};
  broadcast(status);
}

function retryLater(ms) {
  if (retryTimer || ports.size === 0) return;
  retryTimer = setTimeout(() => {
    retryTimer = null;
    connect();
  }, ms);
}

// Reads the stream of server-sent events: "data: {...}" lines, comments ignored.
async function connect() {
  if (controller || ports.size === 0) return;
  clearTimeout(retryTimer);
  retryTimer = null;
  controller = new AbortController();
  const mine = controller;
  let res;
  try {
    res = await fetch('/api/events', {signal: mine.signal, cache: 'no-store', credentials: 'same-origin'});
  } catch (e) {
    if (controller === mine) controller = null;
    setStatus(false, 'the server cannot be reached');
    retryLater(5000);
    return;
  }
  if (!res.ok) {
    let reason = 'the server refused the stream (HTTP ' + res.status + ')';
    try {
      reason = (await res.json()).error || reason;
    } catch (e) {
      // keep the status text
    }
    if (controller === mine) controller = null;
    setStatus(false, reason);
    retryLater(res.status === 429 ? 10000 : 5000);
    return;
  }
  setStatus(true, '');
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  try {
    for (;;) {
      const {value, done} = await reader.read();
      if (done) break;
      text += decoder.decode(value, {stream: true});
      let cut;
      while ((cut = text.indexOf('\n\n')) >= 0) {
        const block = text.slice(0, cut);
        text = text.slice(cut + 2);
        for (const line of block.split('\n')) {
          if (!line.startsWith('data:')) continue;
          try {
            broadcast({type: 'change', ...JSON.parse(line.slice(5))});
          } catch (e) {
            // not an event of ours
          }
        }
      }
    }
  } catch (e) {
    // aborted or cut: told below
  }
  if (controller === mine) controller = null;
  if (ports.size > 0) {
    setStatus(false, 'the connection to the server was lost');
    retryLater(2000);
  }
}

function attach(port) {
  ports.add(port);
  port.onmessage = (m) => {
    if (m.data === 'bye') {
      ports.delete(port);
      if (ports.size === 0 && controller) {
        controller.abort();
        controller = null;
      }
    } else if (m.data === 'retry') {
      if (!controller) connect();
      else port.postMessage(status);
    }
  };
  if (port.start) port.start();
  port.postMessage(status);
  connect();
}

// Shared by the tabs; or, where a page cannot share one, a worker of that tab alone.
if (typeof SharedWorkerGlobalScope !== 'undefined' && self instanceof SharedWorkerGlobalScope) {
  self.onconnect = (e) => attach(e.ports[0]);
} else {
  attach(self);
}

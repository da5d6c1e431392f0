// The status page of kvnhost serve. Every text from the host (names, ids, rooms, log texts) goes
// into the page as text (textContent, createTextNode), never as markup.
'use strict';

const SVG = 'http://www.w3.org/2000/svg';
const POLL_MS = 1000;       // the net log
const STATUS_MS = 10000;    // the rest, and at once when the log moves
let lastSeq = 0;
let statusTimer = null;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function svg(tag, attrs, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = String(text);
  return e;
}

function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

function api(path) {
  // location.origin: the page may have been opened with credentials in its address.
  return fetch(new URL(path, location.origin), { cache: 'no-store', credentials: 'same-origin' })
    .then((r) => {
      if (!r.ok) throw new Error(path + ': ' + r.status);
      return r.json();
    });
}

function list(items, render) {
  if (!items.length) return el('span', 'none', 'nothing');
  const ul = el('ul');
  for (const item of items) {
    const li = el('li');
    render(li, item);
    ul.appendChild(li);
  }
  return ul;
}

function neighbourRow(n) {
  const tr = el('tr');
  tr.dataset.nodeId = n.id;
  const who = el('td');
  who.appendChild(el('div', 'name', n.name));
  who.appendChild(el('div', 'id', n.id));
  tr.appendChild(who);
  tr.appendChild(el('td', 'flags', n.flags));

  const calls = el('td', 'calls');
  calls.appendChild(list(n.calls.slice(0, 3), (li, c) => {
    li.appendChild(document.createTextNode(c.when + ' ' + (c.direction === 'out' ? 'called' : 'answered') + ': '));
    const cls = c.outcome === 'ok' ? 'ok' : c.outcome === 'failed' ? 'failed' : 'progress';
    li.appendChild(el('span', cls, c.outcome + (c.reason ? ' (' + c.reason + ')' : '')));
  }));
  if (!n.calls.length && n.last_call_day) calls.appendChild(el('div', 'none', 'last call ' + n.last_call_day));
  tr.appendChild(calls);

  const waiting = el('td', 'waiting');
  waiting.appendChild(list(n.waiting, (li, w) => {
    li.textContent = w.text + (w.since ? ', since ' + w.since : '');
  }));
  tr.appendChild(waiting);

  const rooms = el('td', 'rooms');
  rooms.appendChild(list(n.rooms, (li, r) => {
    li.textContent = r.room + ': ' + r.to_send + ' to send' +
      (r.last_received ? ', last received ' + r.last_received : ', none received yet');
  }));
  tr.appendChild(rooms);
  return tr;
}

function showStatus(s) {
  document.getElementById('node-name').textContent = s.node.name || '(name unknown)';
  document.getElementById('node-id').textContent = s.node.id;
  document.title = (s.node.name || 'node') + ' - KVN node status';
  const nw = document.getElementById('networker');
  nw.textContent = 'Networker: ' + s.networker.activity +
    (s.networker.table_file || !s.networker.running ? '' : ' (it holds the table file)');
  nw.className = 'networker ' + (s.networker.running ? 'running' : 'stopped');
  const body = document.querySelector('#neighbours tbody');
  clear(body);
  for (const n of s.neighbours) body.appendChild(neighbourRow(n));
  if (!s.neighbours.length) {
    const tr = el('tr');
    const td = el('td', 'none', 'No neighbouring nodes.');
    td.colSpan = 5;
    tr.appendChild(td);
    body.appendChild(tr);
  }
  drawMap(s.map);
  document.getElementById('updated').textContent = s.now;
}

// This node in the middle, its neighbours around it, what lies behind a next hop further out
// beside it, the nodes only heard of on the outer ring.
function drawMap(map) {
  const W = 900, H = 640, cx = W / 2, cy = H / 2;
  const at = {};
  const neighbours = map.nodes.filter((n) => n.kind === 'neighbour');
  for (const n of map.nodes) if (n.kind === 'self') at[n.key] = { x: cx, y: cy, a: 0 };
  neighbours.forEach((n, i) => {
    const a = (2 * Math.PI * i) / Math.max(neighbours.length, 1) - Math.PI / 2;
    at[n.key] = { x: cx + 150 * Math.cos(a), y: cy + 150 * Math.sin(a), a };
  });
  // Routed nodes: beside their next hop, further out (hops that are not neighbours first).
  const behind = {};
  for (let pass = 0; pass < 3; pass++) {
    for (const l of map.links) {
      if (at[l.to] || !at[l.from]) continue;
      const hop = at[l.from];
      const k = (behind[l.from] = (behind[l.from] || 0) + 1) - 1;
      const a = hop.a + (k % 2 ? 1 : -1) * Math.ceil(k / 2) * 0.3;
      const r = Math.hypot(hop.x - cx, hop.y - cy) + 120;
      at[l.to] = { x: cx + r * Math.cos(a), y: cy + r * Math.sin(a), a };
    }
  }
  const rest = map.nodes.filter((n) => !at[n.key]);
  rest.forEach((n, i) => {
    const a = (2 * Math.PI * i) / Math.max(rest.length, 1) + Math.PI / 7;
    at[n.key] = { x: cx + 290 * Math.cos(a), y: cy + 280 * Math.sin(a), a };
  });

  const root = svg('svg', { viewBox: '0 0 ' + W + ' ' + H, role: 'img', 'aria-label': 'network map' });
  const links = svg('g', { class: 'links' });
  for (const l of map.links) {
    const a = at[l.from], b = at[l.to];
    const line = svg('line', { class: 'link ' + l.kind + (l.stale ? ' stale' : ''),
      x1: a.x.toFixed(1), y1: a.y.toFixed(1), x2: b.x.toFixed(1), y2: b.y.toFixed(1) });
    line.appendChild(svg('title', {}, l.from + ' - ' + l.to + (l.stale ? ' (stale)' : '')));
    links.appendChild(line);
  }
  root.appendChild(links);
  const nodes = svg('g', { class: 'nodes' });
  for (const n of map.nodes) {
    const p = at[n.key];
    const g = svg('g', { class: 'map-node' });
    const c = svg('circle', { class: 'node ' + n.kind + (n.stale ? ' stale' : ''),
      cx: p.x.toFixed(1), cy: p.y.toFixed(1), r: n.kind === 'self' ? 22 : 15 });
    c.appendChild(svg('title', {}, (n.name ? n.name + ' ' : '') + n.id));
    g.appendChild(c);
    g.appendChild(svg('text', { x: p.x.toFixed(1), y: (p.y + 30).toFixed(1) }, n.name || n.id));
    if (n.name) g.appendChild(svg('text', { class: 'sub', x: p.x.toFixed(1), y: (p.y + 43).toFixed(1) }, n.id));
    nodes.appendChild(g);
  }
  root.appendChild(nodes);
  const box = document.getElementById('map');
  clear(box);
  box.appendChild(root);
}

function addEvents(events, fresh) {
  const body = document.querySelector('#log tbody');
  // events come newest first; the newest goes to the top
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    const tr = el('tr', fresh ? 'fresh' : '');
    tr.dataset.seq = e.seq;
    tr.appendChild(el('td', '', e.when));
    tr.appendChild(el('td', '', e.type));
    tr.appendChild(el('td', '', e.text));
    body.insertBefore(tr, body.firstChild);
  }
  while (body.rows.length > 1000) body.deleteRow(body.rows.length - 1);
}

function problem(text) {
  document.getElementById('problem').textContent = text;
}

function refreshStatus() {
  return api('/api/status').then((s) => { showStatus(s); problem(''); })
    .catch((e) => problem('(' + e.message + ')'));
}

function pollLog() {
  api('/api/log?after=' + lastSeq).then((r) => {
    if (r.events.length) {
      addEvents(r.events, lastSeq > 0);
      if (lastSeq > 0) {
        clearTimeout(statusTimer);
        statusTimer = setTimeout(refreshStatus, 200);
      }
    }
    lastSeq = r.last;
    problem('');
  }).catch((e) => problem('(' + e.message + ')'))
    .finally(() => setTimeout(pollLog, POLL_MS));
}

// #map: the map alone, for a screen of its own.
function showView() {
  document.body.classList.toggle('map-only', location.hash === '#map');
}
window.addEventListener('hashchange', showView);
showView();

refreshStatus().then(() => {
  pollLog();
  setInterval(refreshStatus, STATUS_MS);
});

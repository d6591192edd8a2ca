// The console page: one event stream of the whole state from htpoll, drawn
// into the gate table, the plot, the statistics and the trace. Every text
// from the line goes in as textContent, never as markup. A console with a
// token keeps it in an HttpOnly cookie that the browser sends with every
// request of this page: the script never sees it.
'use strict';

const rows = new Map(); // "gate id/element index" -> row and cells
let state = null;
let receivedAt = 0;

const COLORS = ['#1f77b4', '#2ca02c', '#9467bd', '#8c564b', '#e377c2', '#17becf', '#bcbd22', '#7f7f7f'];
const HIGHLIGHT_MS = 2000;

function $(id) { return document.getElementById(id); }

function post(path, fields) {
  const body = new URLSearchParams(fields);
  const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
  return fetch(path, { method: 'POST', headers, body }).then(r => r.text().then(t => [r.ok, t.trim()]));
}

function get(path) {
  return fetch(path).then(r => r.text().then(t => [r.ok, t.trim()]));
}

function say(id, ok, text) {
  const el = $(id);
  el.textContent = text;
  el.className = ok ? '' : 'bad';
}

function hex(value, kind) {
  const digits = kind === 'dword' ? 8 : kind === 'bit' ? 1 : 4;
  return '0x' + value.toString(16).toUpperCase().padStart(digits, '0');
}

function signed(value, kind) {
  if (kind === 'word') return value >= 0x8000 ? value - 0x10000 : value;
  if (kind === 'dword') return value >= 0x80000000 ? value - 0x100000000 : value;
  return value;
}

function age(ms) {
  if (ms < 0) return '-';
  return ms < 10000 ? (ms / 1000).toFixed(1) + ' s' : Math.round(ms / 1000) + ' s';
}

function cell(tr, cls) {
  const td = document.createElement('td');
  td.className = cls;
  tr.appendChild(td);
  return td;
}

function set(td, text) {
  const t = String(text);
  if (td.textContent !== t) td.textContent = t;
}

function makeRow(gate, index) {
  const tr = document.createElement('tr');
  const r = { tr, gate: cell(tr, 'gate'), dec: cell(tr, 'dec'), hex: cell(tr, 'hex'), signed: cell(tr, 'signed'),
              age: cell(tr, 'age'), failure: cell(tr, 'failure'), reads: cell(tr, 'reads'), failures: cell(tr, 'failures') };
  const last = cell(tr, 'remove');
  if (index === 0) {
    const button = document.createElement('button');
    button.textContent = 'Remove';
    button.className = 'remove-button';
    button.addEventListener('click', () => {
      post('/api/gates/remove', { id: gate.id }).then(([ok, text]) => say('add-result', ok, text));
    });
    last.appendChild(button);
  }
  return r;
}

function renderGates(now) {
  const tbody = $('gates').tBodies[0];
  const seen = new Set();
  let position = 0;
  for (const gate of state.gates) {
    const elements = gate.elements.length ? gate.elements : [[gate.shown, null, 0]];
    elements.forEach((element, index) => {
      const key = gate.id + '/' + index;
      seen.add(key);
      let r = rows.get(key);
      if (!r) {
        r = makeRow(gate, index);
        rows.set(key, r);
      }
      if (tbody.children[position] !== r.tr) tbody.insertBefore(r.tr, tbody.children[position] || null);
      position++;
      const [name, value, changed] = element;
      r.tr.dataset.gate = name;
      r.tr.dataset.typed = gate.typed;
      const label = index === 0 && gate.typed.toUpperCase() !== name ? name + ' (' + gate.typed + ')' : name;
      set(r.gate, label);
      set(r.dec, value === null ? '-' : value);
      set(r.hex, value === null ? '-' : hex(value, gate.kind));
      set(r.signed, value === null ? '-' : signed(value, gate.kind));
      set(r.age, gate.read ? age(now - gate.read) : '-');
      // The last failure stays, marked as past once a read succeeded since.
      const past = gate.failure && gate.failed < gate.read;
      set(r.failure, gate.failure ? gate.failure + (past ? ' (' + age(now - gate.failed) + ' ago)' : '') : '');
      r.failure.classList.toggle('past', !!past);
      set(r.reads, gate.reads);
      set(r.failures, gate.failures);
      r.tr.classList.toggle('changed', changed > 0 && now - changed < HIGHLIGHT_MS);
      r.tr.classList.toggle('stale', gate.failed > gate.read);
    });
  }
  for (const [key, r] of rows) {
    if (!seen.has(key)) {
      r.tr.remove();
      rows.delete(key);
    }
  }
}

function renderStats() {
  const s = state.stats;
  const items = [
    ['transactions per second', s.tps.toFixed(1)],
    ['transactions', s.count],
    ['median time (last 4096)', s.median.toFixed(1) + ' ms'],
    ['95th percentile (last 4096)', s.p95.toFixed(1) + ' ms'],
    ['attempts beyond the first', s.retries],
  ];
  const kinds = Object.keys(s.failures);
  items.push(['failures', kinds.length ? kinds.map(k => k + ' ' + s.failures[k]).join(', ') : 'none']);
  const dl = $('stats');
  while (dl.children.length < items.length * 2) {
    dl.appendChild(document.createElement('dt'));
    dl.appendChild(document.createElement('dd'));
  }
  items.forEach(([name, value], i) => {
    set(dl.children[2 * i], name);
    set(dl.children[2 * i + 1], value);
  });
}

// Mean transaction time per second, one line per station; failures as red
// marks along the bottom, taller for more.
function renderPlot(now) {
  const canvas = $('plot');
  const ctx = canvas.getContext('2d');
  const W = canvas.width, H = canvas.height, left = 48, right = 8, top = 22, bottom = 22;
  const span = 300;
  const end = Math.floor(now / 1000);
  ctx.clearRect(0, 0, W, H);
  const stations = Object.keys(state.series).sort();
  // A logarithmic scale: times of good transactions (milliseconds) and of
  // failing ones (seconds) on one plot.
  let max = 10;
  for (const st of stations) for (const b of state.series[st]) max = Math.max(max, b[2]);
  const low = 0, high = Math.ceil(Math.log10(max * 1.05));
  const x = s => left + (W - left - right) * (1 - (end - s) / span);
  const y = ms => H - bottom - (H - top - bottom) *
    (Math.log10(Math.max(ms, 1)) - low) / (high - low);
  ctx.strokeStyle = '#d5d9de';
  ctx.fillStyle = '#687480';
  ctx.font = '11px sans-serif';
  ctx.beginPath();
  for (let d = low; d <= high; d++) {
    const v = Math.pow(10, d);
    ctx.moveTo(left, y(v));
    ctx.lineTo(W - right, y(v));
    ctx.fillText(v >= 1000 ? v / 1000 + ' s' : v + ' ms', 2, y(v) + 4);
  }
  for (let m = 0; m <= 5; m++) {
    ctx.moveTo(x(end - m * 60), top);
    ctx.lineTo(x(end - m * 60), H - bottom);
    ctx.fillText(m === 0 ? 'now' : '-' + m + ' min', x(end - m * 60) - 14, H - 6);
  }
  ctx.stroke();
  let points = 0;
  stations.forEach((st, i) => {
    const color = COLORS[i % COLORS.length];
    ctx.strokeStyle = color;
    ctx.fillStyle = color;
    ctx.beginPath();
    let started = false;
    for (const [second, count, mean, , failures] of state.series[st]) {
      if (end - second > span) continue;
      if (count > failures || failures === 0) {
        if (started) ctx.lineTo(x(second), y(mean)); else ctx.moveTo(x(second), y(mean));
        started = true;
        ctx.fillRect(x(second) - 1, y(mean) - 1, 2, 2);
        points++;
      }
    }
    ctx.stroke();
    ctx.fillText('station ' + st + ' (mean per second)', left + 8 + i * 170, 14);
    ctx.fillStyle = '#d62728';
    for (const [second, count, , , failures] of state.series[st]) {
      if (failures > 0 && end - second <= span) {
        const h = 4 + 12 * failures / count;
        ctx.fillRect(x(second) - 1, H - bottom - h, 3, h);
        points++;
      }
    }
  });
  ctx.fillStyle = '#d62728';
  ctx.fillText('failures', W - 60, 14);
  canvas.dataset.points = points;
}

function render() {
  if (!state) return;
  const now = state.now + (Date.now() - receivedAt);
  renderGates(now);
  renderStats();
  renderPlot(now);
  const trace = $('trace');
  const atEnd = trace.scrollTop + trace.clientHeight >= trace.scrollHeight - 4;
  set(trace, state.trace.join('\n'));
  if (atEnd) trace.scrollTop = trace.scrollHeight; // follow the newest frames
  set($('log'), state.log.length ? state.log.join('\n') : 'none');
  $('write-form').hidden = !state.writes;
  set($('mode'), state.writes ? 'writes allowed' : 'read only (start with --allow-writes to write)');
}

// Between updates only the ages and the highlights change.
function tick() {
  if (!state) return;
  const now = state.now + (Date.now() - receivedAt);
  for (const gate of state.gates) {
    gate.elements.forEach((element, index) => {
      const r = rows.get(gate.id + '/' + index);
      if (!r) return;
      set(r.age, gate.read ? age(now - gate.read) : '-');
      r.tr.classList.toggle('changed', element[2] > 0 && now - element[2] < HIGHLIGHT_MS);
    });
  }
}

function connect() {
  const source = new EventSource('/events');
  source.onopen = () => { set($('link'), 'live'); $('link').className = 'good'; };
  source.onerror = () => { set($('link'), 'connection lost, retrying'); $('link').className = 'bad'; };
  source.onmessage = event => {
    state = JSON.parse(event.data);
    receivedAt = Date.now();
    render();
    document.body.dataset.version = state.version;
    document.body.dataset.updates = (+document.body.dataset.updates || 0) + 1;
  };
}

document.addEventListener('DOMContentLoaded', () => {
  $('add-form').addEventListener('submit', event => {
    event.preventDefault();
    post('/api/gates', { gate: $('add-gate').value.trim() }).then(([ok, text]) => say('add-result', ok, text));
  });
  $('explain-button').addEventListener('click', () => {
    get('/api/explain?gate=' + encodeURIComponent($('add-gate').value.trim()))
      .then(([ok, text]) => say('add-result', ok, text));
  });
  $('write-form').addEventListener('submit', event => {
    event.preventDefault();
    post('/api/write', { gate: $('write-gate').value.trim(), value: $('write-value').value.trim() })
      .then(([ok, text]) => say('write-result', ok, text));
  });
  setInterval(tick, 250); // ages and highlights move on between updates
  connect();
});

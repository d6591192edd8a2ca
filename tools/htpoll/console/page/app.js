// The console page: one event stream of the whole state from htpoll, drawn
// into the stations' line, the gate table, the plot, the statistics and the
// trace. Every text from the line goes in as textContent, never as markup. A
// console with a token keeps it in an HttpOnly cookie that the browser sends
// with every request of this page: the script never sees it.
'use strict';

const rows = new Map(); // "gate id/element index" -> row and cells
const pending = new Map(); // gate name -> value being written
let state = null;
let receivedAt = 0;
let sortKey = '';
let sortDown = false;

const COLORS = ['#1f77b4', '#2ca02c', '#9467bd', '#8c564b', '#e377c2', '#17becf', '#bcbd22', '#7f7f7f'];
const HIGHLIGHT_MS = 2000;
// A value is stale when older than twice its station's median cycle, and
// never before a second.
const STALE_FLOOR_MS = 1000;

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

function clock(ms) {
  return new Date(ms).toLocaleTimeString();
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

function now() {
  return state ? state.now + (Date.now() - receivedAt) : Date.now();
}

// An in-page question: resolves true when answered yes.
function ask(text) {
  const dialog = $('confirm-dialog');
  set($('confirm-text'), text);
  return new Promise(resolve => {
    const done = answer => {
      $('confirm-ok').onclick = $('confirm-cancel').onclick = null;
      dialog.close();
      resolve(answer);
    };
    $('confirm-ok').onclick = () => done(true);
    $('confirm-cancel').onclick = () => done(false);
    dialog.showModal();
  });
}

function write(gate, value, resultId) {
  pending.set(gate, value);
  render();
  say(resultId, true, 'writing ' + gate + ' = ' + value + ' (pending)');
  return post('/api/write', { gate, value }).then(([ok, text]) => {
    pending.delete(gate);
    say(resultId, ok, text);
    render();
    return [ok, text];
  });
}

function openWriteDialog(name, current) {
  set($('dialog-gate'), name);
  set($('dialog-current'), current);
  $('dialog-value').value = '';
  $('write-dialog').showModal();
  $('dialog-value').focus();
}

function removeGate(gate) {
  ask('Remove ' + gate.shown + ' from the list? Its reads stop.').then(yes => {
    if (yes) post('/api/gates/remove', { id: gate.id }).then(([ok, text]) => say('add-result', ok, text));
  });
}

function makeRow(gate, index) {
  const tr = document.createElement('tr');
  const r = { tr, gate: cell(tr, 'gate'), dec: cell(tr, 'dec'), hex: cell(tr, 'hex'), signed: cell(tr, 'signed'),
              age: cell(tr, 'age'), failure: cell(tr, 'failure'), reads: cell(tr, 'reads'), failures: cell(tr, 'failures') };
  const last = cell(tr, 'actions');
  r.write = document.createElement('button');
  r.write.textContent = 'Write…';
  r.write.className = 'write-row';
  r.write.addEventListener('click', () => openWriteDialog(tr.dataset.gate, r.dec.textContent));
  last.appendChild(r.write);
  if (index === 0) {
    const button = document.createElement('button');
    button.textContent = 'Remove';
    button.className = 'remove-button';
    button.addEventListener('click', () => removeGate(gate));
    last.appendChild(button);
  }
  return r;
}

// The rows in the chosen order: by a column when one is picked, else as added.
function elementRows() {
  const list = [];
  for (const gate of state.gates) {
    const elements = gate.elements.length ? gate.elements : [[gate.shown, null, 0]];
    elements.forEach((element, index) => list.push({ gate, element, index }));
  }
  if (!sortKey) return list;
  const t = now();
  const key = ({ gate, element }) => {
    switch (sortKey) {
      case 'gate': return element[0];
      case 'dec': return element[1] === null ? -1 : element[1];
      case 'age': return gate.read ? t - gate.read : Infinity;
      case 'failure': return gate.failure;
      case 'reads': return gate.reads;
      default: return gate.failures;
    }
  };
  list.sort((a, b) => {
    const x = key(a), y = key(b);
    const order = x < y ? -1 : x > y ? 1 : 0;
    return sortDown ? -order : order;
  });
  return list;
}

// Why a gate's value is not fresh, or '' when it is.
function staleReason(gate, t) {
  if (!gate.read) return '';
  const station = state.stations[gate.station];
  const cycle = station ? station.cycle : 0;
  const limit = Math.max(STALE_FLOOR_MS, 2 * cycle);
  if (t - gate.read <= limit) return '';
  return 'stale: older than ' + (cycle > 0 ? 'twice station ' + gate.station + "'s median cycle of " +
    age(cycle) : age(limit));
}

function renderRow(r, gate, element, index, t) {
  const [name, value, changed] = element;
  r.tr.dataset.gate = name;
  r.tr.dataset.typed = gate.typed;
  r.tr.dataset.station = gate.station;
  const label = index === 0 && gate.typed.toUpperCase() !== name ? name + ' (' + gate.typed + ')' : name;
  set(r.gate, label);
  set(r.dec, value === null ? '-' : value);
  set(r.hex, value === null ? '-' : hex(value, gate.kind));
  set(r.signed, value === null ? '-' : signed(value, gate.kind));
  // The value of a gate whose last read failed is its last good one.
  const failedLast = gate.failed > gate.read;
  const reason = failedLast && value !== null ? 'last good value, read ' + age(t - gate.read) + ' ago' :
    staleReason(gate, t);
  set(r.age, gate.read ? age(t - gate.read) + (failedLast && value !== null ? ' (last good)' : '') : '-');
  r.tr.classList.toggle('stale', reason !== '');
  r.tr.classList.toggle('lastgood', failedLast && value !== null);
  r.tr.title = reason;
  const past = gate.failure && gate.failed < gate.read;
  set(r.failure, gate.failure ? gate.failure + (past ? ' (' + age(t - gate.failed) + ' ago)' : '') : '');
  r.failure.classList.toggle('past', !!past);
  set(r.reads, gate.reads);
  set(r.failures, gate.failures);
  r.tr.classList.toggle('changed', changed > 0 && t - changed < HIGHLIGHT_MS);
  r.tr.classList.toggle('pending', pending.has(name));
  r.write.hidden = !state.writes;
  r.write.disabled = pending.has(name);
  const filter = $('filter').value.trim().toUpperCase();
  const shown = !filter || (label + ' ' + gate.failure + ' station ' + gate.station).toUpperCase().includes(filter);
  r.tr.hidden = !shown;
  return shown;
}

function renderGates(t) {
  const tbody = $('gates').tBodies[0];
  const seen = new Set();
  let position = 0, visible = 0;
  for (const { gate, element, index } of elementRows()) {
    const key = gate.id + '/' + index;
    seen.add(key);
    let r = rows.get(key);
    if (!r) {
      r = makeRow(gate, index);
      rows.set(key, r);
    }
    if (tbody.children[position] !== r.tr) tbody.insertBefore(r.tr, tbody.children[position] || null);
    position++;
    visible += renderRow(r, gate, element, index, t) ? 1 : 0;
  }
  for (const [key, r] of rows) {
    if (!seen.has(key)) {
      r.tr.remove();
      rows.delete(key);
    }
  }
  set($('shown-count'), visible === position ? position + ' rows' : visible + ' of ' + position + ' rows');
}

// One line per station: its condition, since when, re-occupations, the next
// probe of a silent one, and the warm-start button.
function renderStations(t) {
  const list = $('stations');
  const names = Object.keys(state.stations).sort();
  while (list.children.length > names.length) list.lastChild.remove();
  names.forEach((name, i) => {
    let li = list.children[i];
    if (!li) {
      li = document.createElement('li');
      li.appendChild(document.createElement('span'));
      const button = document.createElement('button');
      button.className = 'warm-start';
      button.textContent = 'Warm start';
      button.addEventListener('click', () => warmStart(li.dataset.station));
      li.appendChild(button);
      list.appendChild(li);
    }
    const s = state.stations[name];
    li.dataset.station = name;
    li.className = 'station ' + s.condition.replace(' ', '-');
    const parts = ['station ' + name + ': ' + s.condition];
    if (s.condition !== 'ok' && s.since) parts[0] += ' since ' + clock(s.since);
    if (s.reoccupied) parts.push('re-occupied ' + s.reoccupied + (s.reoccupied === 1 ? ' time' : ' times'));
    if (s.nextProbe) parts.push(s.nextProbe > t ? 'next probe in ' + age(s.nextProbe - t) : 'probe due');
    if (s.cycle) parts.push('cycle ' + age(s.cycle));
    set(li.firstChild, parts.join(', '));
    li.lastChild.hidden = !state.writes;
  });
}

function warmStart(station) {
  ask('Warm start of station ' + station + ' forces a release: any other master that holds the ' +
      'station (a programming tool in the middle of a download, a second host) is forced off. ' +
      'Occupy station ' + station + ' anew?').then(yes => {
    if (yes) post('/api/warm-start', { station }).then(([ok, text]) => say('add-result', ok, text));
  });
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
  if (state.plan) {
    items.unshift(['poll cycle', state.cycle.toFixed(0) + ' ms'], ['plan', state.plan]);
  }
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
  const t = now();
  renderStations(t);
  renderGates(t);
  renderStats();
  renderPlot(t);
  const trace = $('trace');
  const atEnd = trace.scrollTop + trace.clientHeight >= trace.scrollHeight - 4;
  set(trace, state.trace.join('\n'));
  if (atEnd) trace.scrollTop = trace.scrollHeight; // follow the newest frames
  set($('log'), state.log.length ? state.log.join('\n') : 'none');
  $('write-form').hidden = !state.writes;
  set($('mode'), state.writes ? 'writes allowed' : 'read only (start with --allow-writes to write)');
  set($('health'), state.health);
  $('health').className = state.health;
}

// Between updates the ages, stale marks, probes and highlights move on.
function tick() {
  if (state) render();
}

function csvField(value) {
  const text = String(value);
  return /[",\n\r]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

function tableCsv() {
  const t = now();
  const lines = ['gate,station,decimal,hex,signed,read,age_s,stale,last_failure,reads,failures'];
  for (const { gate, element } of elementRows()) {
    const [name, value] = element;
    const stale = gate.failed > gate.read || staleReason(gate, t) !== '';
    lines.push([name, gate.station, value === null ? '' : value, value === null ? '' : hex(value, gate.kind),
      value === null ? '' : signed(value, gate.kind), gate.read ? new Date(gate.read).toISOString() : '',
      gate.read ? ((t - gate.read) / 1000).toFixed(1) : '', stale ? 'yes' : 'no', gate.failure, gate.reads,
      gate.failures].map(csvField).join(','));
  }
  return lines.join('\r\n') + '\r\n';
}

function logCsv() {
  return ['line'].concat(state.log).map(csvField).join('\r\n') + '\r\n';
}

function download(name, text) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], { type: 'text/csv' }));
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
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

function known(text) {
  const wanted = text.toUpperCase();
  return state && state.gates.some(g => g.shown === wanted || g.typed.toUpperCase() === wanted);
}

document.addEventListener('DOMContentLoaded', () => {
  $('add-form').addEventListener('submit', event => {
    event.preventDefault();
    const gate = $('add-gate').value.trim();
    if (known(gate)) {
      say('add-result', false, gate + ' is in the list already');
      return;
    }
    post('/api/gates', { gate }).then(([ok, text]) => say('add-result', ok, text));
  });
  $('explain-button').addEventListener('click', () => {
    get('/api/explain?gate=' + encodeURIComponent($('add-gate').value.trim()))
      .then(([ok, text]) => say('add-result', ok, text));
  });
  $('write-form').addEventListener('submit', event => {
    event.preventDefault();
    write($('write-gate').value.trim(), $('write-value').value.trim(), 'write-result');
  });
  $('write-dialog-form').addEventListener('submit', () => {
    write($('dialog-gate').textContent, $('dialog-value').value.trim(), 'write-result');
  });
  $('dialog-cancel').addEventListener('click', () => $('write-dialog').close());
  $('filter').addEventListener('input', render);
  for (const th of document.querySelectorAll('th[data-sort]')) {
    th.addEventListener('click', () => {
      sortDown = sortKey === th.dataset.sort ? !sortDown : false;
      sortKey = th.dataset.sort;
      for (const other of document.querySelectorAll('th[data-sort]')) other.className = '';
      th.className = sortDown ? 'sorted-down' : 'sorted-up';
      render();
    });
  }
  $('csv-table').addEventListener('click', () => download('htpoll-gates.csv', tableCsv()));
  $('csv-log').addEventListener('click', () => download('htpoll-writes.csv', logCsv()));
  setInterval(tick, 500);
  connect();
});

// The front panel's page: the frame, the open slot and its live chart.
//
// Every change goes through POST /api/action, which runs one console
// command on the server; the page never changes anything by itself, so what
// it shows after an action is what the server reports back (the frame comes
// again over the event stream). Nothing from a module or the settings is
// ever put into the page as markup: module texts are outside input.
'use strict';

(function() {
const SLOTS = 27;
// The token travels in the page's own address; the cookie set with the
// page would do as well, but a header cannot be sent by another site's
// form, so every fetch carries it explicitly.
const TOKEN = new URLSearchParams(window.location.search).get('token') || '';

// Points kept per series of a time chart: a few minutes of a meter at the
// display rate, and cheap to redraw at 20 updates a second.
const SERIES_CAP = 1200;
// A time chart draws at most this many value panels (one y axis each);
// a PDL meter's thirteen values would otherwise squash every panel flat.
const PANELS_CAP = 3;
// Samples of a sweep kept at most: far above any module's, and a bound on
// what a bad record could make the page allocate.
const MAX_SWEEP = 100000;
// Reconnection waits grow to this: a restarted server is found within it.
const RETRY_MAX_MS = 3000;

// Fields of a record that say where a value came from rather than being a
// value to draw.
const META_FIELDS = new Set([
  'time_ms', 'time_utc', 'slot', 'id', 'channel', 'display_mode', 'range', 'packet', 'last',
  'reference', 'samples', 'kind', 'unit', 'status', 'sample_index'
]);

// The fault words of the simulator; those with arguments only fill the
// input with an example to edit, since a delay or a probability has no
// good default to send unasked.
const FAULT_WORDS = [
  {word: 'delay', template: 'delay 500', help: 'each reply MS milliseconds late'},
  {word: 'drop', template: 'drop 1', help: 'the next N replies are lost'},
  {word: 'corrupt', template: 'corrupt 0.01 1', help: 'bit flips with probability P, seed SEED'},
  {word: 'refuse', help: 'every command is rejected'},
  {word: 'silence', help: 'the module streams nothing'},
  {word: 'unplug', help: 'the slot looks empty'},
  {word: 'plug', help: 'the slot holds a fresh module again'},
  {word: 'fifo-full', help: 'the output FIFO behaves as full'},
];

// Colours that read on the dark screen, one per series in turn.
const COLOURS =
    ['#7cf29a', '#ffd166', '#6ec6ff', '#ff8a80', '#e1a6ff', '#a7ffeb', '#ffab40', '#f4ff81'];

const $ = (id) => document.getElementById(id);

const state = {
  frame: null,        // the last /api/frame
  open: null,         // the open slot's number, or null
  detail: null,       // the last /api/slot/N of the open slot
  openKey: '',        // the open slot's frame entry as last seen, to notice a change
  traces: new Map(),  // slot -> CTrace, for every slot that streamed
  drawPending: false,
};

// ---- Talking to the server ----

async function api(method, path, body) {
  // A page opened without the token in its address (a bookmark) still has
  // the cookie that came with it; an empty header would only be refused.
  const opts = {method, headers: TOKEN ? {'X-Vexa-Token': TOKEN} : {}, cache: 'no-store'};
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    return {status: 0, data: {ok: false, error: 'the panel server does not answer'}};
  }
  let data;
  try {
    data = await res.json();
  } catch (e) {
    data = {ok: false, error: `${res.status} ${res.statusText}`};
  }
  if (!res.ok) data.ok = false;
  return {status: res.status, data};
}

// Runs one action and shows its console line whatever the outcome, so a
// user can see (and repeat in a shell) exactly what failed.
async function action(name, fields) {
  const {data} = await api('POST', '/api/action', Object.assign({action: name}, fields));
  if (data.line) $('vexa-line').textContent = data.line;
  if (data.ok) {
    clearError();
  } else {
    const why = data.error || (data.err || '').trim() || `the command ended with ${data.rc}`;
    showError(`${name}: ${why}`);
  }
  // Settings follow most actions (sim add, faults, additional information).
  loadSettings();
  return data;
}

function showError(text) {
  const box = $('error');
  box.textContent = text;
  box.hidden = false;
}

function clearError() {
  $('error').hidden = true;
  $('error').textContent = '';
}

// ---- The event stream and reconnection ----

let source = null;
let retryMs = 250;

function setConn(up) {
  const c = $('conn');
  c.textContent = up ? 'connected' : 'reconnecting';
  c.className = 'conn ' + (up ? 'connected' : 'reconnecting');
}

// The browser's own EventSource retry gives up for good on an HTTP error
// (a server half up after a restart can answer one), so the page closes
// the source on any error and opens a new one itself.
function connect() {
  source =
      new EventSource(TOKEN ? '/api/events?token=' + encodeURIComponent(TOKEN) : '/api/events');
  source.addEventListener('open', () => {
    retryMs = 250;
    setConn(true);
    // Counted where a test (or a curious user) can see that the page
    // really opened a new stream after a restart.
    const c = $('conn');
    c.dataset.connects = String(Number(c.dataset.connects || 0) + 1);
    // A restarted server has a new session: what the page remembers of
    // streams and the open slot is stale until read again.
    refreshAll();
  });
  source.addEventListener('frame', (e) => guarded(() => renderFrame(JSON.parse(e.data))));
  source.addEventListener('stream', (e) => guarded(() => onStream(JSON.parse(e.data))));
  source.addEventListener('stopped', (e) => guarded(() => onStopped(JSON.parse(e.data))));
  source.addEventListener('error', () => {
    setConn(false);
    source.close();
    // A panel started again without --token-file has a new token: this
    // page will never get in, and waiting would not tell the user why.
    api('GET', '/api/frame').then(({status}) => {
      if (status === 403) {
        showError('the panel refuses this page\'s token: open the address it printed');
      }
    });
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
  });
}

function guarded(fn) {
  try {
    fn();
  } catch (e) {
    showError(`the page could not show an update: ${e.message}`);
  }
}

async function refreshAll() {
  const {data} = await api('GET', '/api/frame');
  if (data.slots) {
    renderFrame(data);
    // A stream that the server no longer runs sent no "stopped" when the
    // server went away: say so rather than show its last take as live.
    for (const [slot, trace] of state.traces) {
      const e = data.slots[slot];
      if (!trace.stopped && !(e && e.streaming)) trace.stopped = {slot, rc: null, err: ''};
    }
    scheduleDraw();
  }
  if (state.open !== null) loadDetail(state.open);
  loadSettings();
}

// ---- The frame ----

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function buildFrame() {
  const frame = $('frame');
  for (let n = 0; n < SLOTS; ++n) {
    const s = el('div', 'slot empty');
    s.dataset.slot = String(n);
    s.tabIndex = 0;
    s.setAttribute('role', 'button');
    s.addEventListener('click', () => openSlot(n));
    s.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        openSlot(n);
      }
    });
    s.append(el('div', 'num', String(n)));
    frame.append(s);
  }
}

function renderFrame(frame) {
  state.frame = frame;
  const box = $('frame');
  box.dataset.frames = String(Number(box.dataset.frames || 0) + 1);
  $('driver').textContent = frame.driver ?
      `driver ${frame.driver.path || '?'}: ${frame.driver.present ? 'present' : 'none'}` :
      '';
  $('settings-path').textContent =
      frame.settings && frame.settings.path ? `settings ${frame.settings.path}` : '';
  for (const entry of frame.slots || []) {
    const s = document.querySelector(`.slot[data-slot="${entry.slot}"]`);
    if (s) renderSlot(s, entry);
  }
  if (state.open !== null) {
    const entry = (frame.slots || [])[state.open];
    const key = JSON.stringify(entry || null);
    if (key !== state.openKey) {
      state.openKey = key;
      loadDetail(state.open);
    }
  }
}

function renderSlot(s, e) {
  const cls = ['slot', e.present ? 'present' : 'empty'];
  if (e.present) cls.push(e.kind === 'real' ? 'real' : 'simulated');
  if (e.fault) cls.push('faulted');
  if (e.streaming) cls.push('streaming');
  if (state.open === e.slot) cls.push('open');
  s.className = cls.join(' ');
  s.replaceChildren(el('div', 'num', String(e.slot)));
  s.title = e.present ?
      `slot ${e.slot}: module ID ${e.id} (${e.family}), ${e.kind}, serial ${e.serial}` :
      `slot ${e.slot}: empty`;
  if (e.present) {
    const leds = el('div', 'leds');
    const det = el('i', 'led det' + (e.detected ? ' on' : ''));
    det.title = e.detected ? 'detected' : 'not detected';
    const pwr = el('i', 'led pwr' + (e.on ? ' on' : ''));
    pwr.title = e.on ? 'power on' : 'power off';
    leds.append(det, pwr);
    s.append(
        leds, el('div', 'id', String(e.id)), el('div', 'family', e.family || ''),
        el('div', 'serial', e.serial || ''));
  }
  const badges = el('div', 'badges');
  if (e.present) {
    badges.append(el(
        'b', 'badge ' + (e.kind === 'real' ? 'real' : 'sim'), e.kind === 'real' ? 'REAL' : 'SIM'));
  }
  if (e.fault) {
    const f = el('b', 'badge fault', 'F');
    f.title = `fault: ${e.fault}`;
    badges.append(f);
  }
  if (e.streaming) {
    const st = el('b', 'badge stream', '\u25B6');
    st.title = 'streaming';
    badges.append(st);
  }
  s.append(badges);
}

// ---- The open slot ----

function openSlot(n) {
  // The open slot clicked again: read it again, keep what it shows.
  if (state.open === n) {
    loadDetail(n);
    return;
  }
  state.open = n;
  state.detail = null;
  state.openKey = state.frame ? JSON.stringify(state.frame.slots[n] || null) : '';
  for (const s of document.querySelectorAll('.slot')) {
    s.classList.toggle('open', Number(s.dataset.slot) === n);
  }
  $('detail').hidden = false;
  $('detail-title').textContent = `slot ${n}`;
  $('reply').textContent = '';
  $('chart-values').replaceChildren();
  $('chart-note').textContent = '';
  loadDetail(n);
  scheduleDraw();
}

function closeSlot() {
  state.open = null;
  $('detail').hidden = true;
  for (const s of document.querySelectorAll('.slot.open')) s.classList.remove('open');
}

async function loadDetail(n) {
  const {data} = await api('GET', `/api/slot/${n}`);
  if (state.open !== n) return;  // another slot was opened meanwhile
  if (data.ok === false) {
    showError(`slot ${n}: ${data.error || 'no answer'}`);
    return;
  }
  state.detail = data;
  renderDetail(data);
}

// The module's EEPROM image, folded: 128 bytes would push the rest of the
// identity out of sight.
function eepromBlock(hex) {
  const bytes = String(hex).replace(/\s+/g, '').match(/../g) || [];
  const d = el('details');
  d.append(el('summary', '', `${bytes.length} bytes`));
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) lines.push(bytes.slice(i, i + 16).join(' '));
  d.append(el('pre', 'eeprom', lines.join('\n')));
  return d;
}

function hexVersion(v) {
  return typeof v === 'number' ? `0x${v.toString(16).padStart(4, '0')}` : String(v);
}

function renderDetail(d) {
  const present = !!d.present;
  $('detail-title').textContent =
      present ? `slot ${d.slot}: module ID ${d.id}, ${d.family}` : `slot ${d.slot}: empty`;

  const rows = [['slot', d.slot]];
  if (present) {
    rows.push(
        ['module ID', d.id], ['family', d.family], ['kind', d.kind], ['serial', d.serial],
        ['version', hexVersion(d.version)], ['detected', d.detected ? 'yes' : 'no'],
        ['power', d.on ? 'on' : 'off'], ['streaming', d.streaming ? 'yes' : 'no']);
    if (d.eeprom_hex) rows.push(['EEPROM', eepromBlock(d.eeprom_hex)]);
  } else {
    rows.push(['module', 'none (or unplugged)']);
  }
  if (d.fault) rows.push(['fault', d.fault]);
  const dl = $('identity');
  dl.replaceChildren();
  for (const [k, v] of rows) {
    const dd = el('dd');
    if (v instanceof Node) dd.append(v);
    else dd.textContent = String(v);
    dl.append(el('dt', '', k), dd);
  }
  $('ai').textContent = present ? (d.info || '(none)') : '';
  $('fault-now').textContent = d.fault ? `fault now: ${d.fault}` : '';

  const cmds = $('commands');
  cmds.replaceChildren();
  for (const c of d.commands || []) {
    const b = el('button', '', c.label);
    b.type = 'button';
    b.title = c.frame;
    b.dataset.frame = c.frame;
    // The stream frames would start the module streaming with nobody
    // reading it; these two run the page's stream instead, as its buttons.
    if (c.label === 'stream start' || c.label === 'stream stop') {
      b.title = `${c.frame}: runs the panel's stream, as the stream buttons do`;
      b.addEventListener('click', c.label === 'stream start' ? () => startStream() : stopStream);
    } else if (c.start) {
      // Another way the family streams (the fast power meter's acquisition):
      // the panel's stream, begun with its own setup and start frames.
      b.title = `${c.setup} then ${c.start}: runs the panel's stream`;
      b.addEventListener('click', () => startStream({setup: c.setup, start: c.start}));
    } else {
      b.addEventListener('click', () => {
        $('frame-input').value = c.frame;
        sendFrame();
      });
    }
    cmds.append(b);
  }

  // What needs a module is off for an empty slot; faults and adding a
  // module stay on, since plugging an unplugged slot back is one of them.
  for (const id
           of ['frame-input', 'send', 'stream-start', 'stream-stop', 'sim-remove', 'ai-input',
               'ai-set']) {
    $(id).disabled = !present;
  }
  if (present && !$('ai-input').matches(':focus')) $('ai-input').value = d.info || '';
  scheduleDraw();
}

// ---- Actions of the open slot ----

async function sendFrame() {
  const frame = $('frame-input').value;
  if (!frame) return showError('type a frame to send, such as >v< or hex:3E763C');
  const slot = state.open;
  $('reply').textContent = '\u2026';
  const r = await action('query', {slot, frame});
  if (state.open !== slot) return;
  const parts = [];
  if (r.out) parts.push(r.out.replace(/\s+$/, ''));
  if (r.err) parts.push(r.err.replace(/\s+$/, ''));
  if (!r.out && !r.err && r.error) parts.push(r.error);
  $('reply').textContent = parts.join('\n');
}

// frames: the setup and start frames of a family's other stream, if any.
async function startStream(frames = {}) {
  const slot = state.open;
  const save = $('stream-save').value.trim();
  // A new stream starts a new picture: its times count from zero again.
  const trace = new CTrace();
  trace.save = save;
  state.traces.set(slot, trace);
  scheduleDraw();
  await action('stream-start', save ? {slot, save, ...frames} : {slot, ...frames});
}

function stopStream() { return action('stream-stop', {slot: state.open}); }

async function setFault(text) {
  if (!text) return showError('type a fault text, such as "delay 500" or "drop 2; corrupt 0.01 7"');
  await action('fault', {slot: state.open, text});
}

function buildFaultWords() {
  const box = $('fault-words');
  for (const f of FAULT_WORDS) {
    const b = el('button', 'fault-word', f.word);
    b.type = 'button';
    b.dataset.word = f.word;
    b.title = f.template ? `${f.help} (fills the box: edit, then set)` : f.help;
    b.addEventListener('click', () => {
      if (f.template) {
        const input = $('fault-input');
        input.value = f.template;
        input.focus();
        input.setSelectionRange(f.word.length + 1, f.template.length);
      } else {
        setFault(f.word);
      }
    });
    box.append(b);
  }
}

function bindControls() {
  $('send-form').addEventListener('submit', (e) => {
    e.preventDefault();
    sendFrame();
  });
  $('stream-start').addEventListener('click', () => startStream());
  $('stream-stop').addEventListener('click', stopStream);
  $('fault-form').addEventListener('submit', (e) => {
    e.preventDefault();
    setFault($('fault-input').value.trim());
  });
  $('fault-clear').addEventListener('click', () => setFault('clear'));
  $('sim-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const id = $('sim-id').value.trim();
    if (!/^\d+$/.test(id)) return showError('type a module ID (a number such as 322)');
    action('sim-add', {slot: state.open, id: Number(id)});
  });
  $('sim-remove').addEventListener('click', () => action('sim-remove', {slot: state.open}));
  $('ai-form').addEventListener('submit', (e) => {
    e.preventDefault();
    if (!state.detail || !state.detail.present) return showError('the slot holds no module');
    action('sim-ai', {id: state.detail.id, text: $('ai-input').value});
  });
  $('detail-close').addEventListener('click', closeSlot);
  $('copy-line').addEventListener('click', copyLine);
  $('settings-refresh').addEventListener('click', (e) => {
    e.preventDefault();  // a button in a summary would fold the tree too
    loadSettings();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && state.open !== null && !e.target.matches('input')) closeSlot();
  });
  window.addEventListener('resize', scheduleDraw);
}

async function copyLine() {
  const text = $('vexa-line').textContent;
  const button = $('copy-line');
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    // Without the clipboard API (an address that is not loopback counts
    // as insecure), a selection copied the old way.
    const range = document.createRange();
    range.selectNodeContents($('vexa-line'));
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    document.execCommand('copy');
  }
  button.textContent = 'copied';
  setTimeout(() => {
    button.textContent = 'copy';
  }, 1200);
}

// ---- The settings tree ----

let settingsBusy = false;

async function loadSettings() {
  if (settingsBusy) return;
  settingsBusy = true;
  try {
    const {data} = await api('GET', '/api/settings');
    if (data.ok === false) return;
    // Keep what the user unfolded: a refresh after each action would
    // otherwise fold the tree away under them.
    const open = new Set();
    for (const d of $('settings').querySelectorAll('details[open]')) open.add(d.dataset.path);
    const first = !$('settings').hasChildNodes();
    $('settings').replaceChildren(settingsNode(data, open, first, 0));
  } finally {
    settingsBusy = false;
  }
}

function settingsNode(key, open, first, depth) {
  const d = el('details');
  d.dataset.path = key.path || key.name;
  d.open = first ? depth < 2 : open.has(d.dataset.path);
  const sum = el('summary', '', key.name);
  const n = (key.values || []).length;
  if (n) sum.append(el('span', 'meta', `  ${n} value${n === 1 ? '' : 's'}`));
  d.append(sum);
  if (n) {
    const table = el('table');
    for (const v of key.values) {
      const tr = el('tr');
      let value = v.value;
      if (typeof value === 'number') value = `${value} (0x${(value >>> 0).toString(16)})`;
      tr.append(el('td', '', v.name), el('td', 't', v.type), el('td', '', String(value)));
      table.append(tr);
    }
    d.append(table);
  }
  for (const sub of key.subkeys || []) d.append(settingsNode(sub, open, first, depth + 1));
  return d;
}

// ---- What streams bring ----

// One slot's stream as the chart needs it. The shape of the records
// decides the picture, since one family streams more than one kind (a
// fast power meter: power records, or an acquisition in blocks).
class CTrace {
  constructor() {
    this.mode = 'none';       // 'time', 'sweep', 'acquisition', 'samples'
    this.series = new Map();  // time: key -> {field, label, unit, points: [[t, v]]}
    this.panels = [];         // time: fields in the order shown, with their units
    this.sweep = [];          // [[nm, dBm]] by sample number
    this.acquisition = null;  // {unit, channels: Map(ch -> values), done}
    this.samples = [];        // the last take's samples
    this.last = null;         // the last record
    this.lastT = -1;
    this.updates = 0;
    this.counts = [];  // [ms, takes, shown] of recent events, for the rates
    this.takes = 0;
    this.shown = 0;
    this.dropped = 0;
    this.stopped = null;
    this.save = '';  // the file that a stream started from this page saves to
  }

  add(ev) {
    const records = Array.isArray(ev.records) ? ev.records : [];
    this.updates += 1;
    this.takes = ev.takes || 0;
    this.shown = ev.shown || 0;
    this.dropped = ev.dropped || 0;
    const now = performance.now();
    this.counts.push([now, this.takes, this.shown]);
    while (this.counts.length > 2 && now - this.counts[0][0] > 3000) this.counts.shift();
    this.stopped = null;
    if (!records.length) return;
    this.last = records[records.length - 1];
    const r0 = records[0];
    if (typeof r0.level_dbm === 'number' && typeof r0.wavelength_nm === 'number') {
      this.mode = 'sweep';
      this.addSweep(records);
    } else if (typeof r0.kind === 'string' && r0.kind.includes('block')) {
      this.mode = 'acquisition';
      this.addBlocks(records);
    } else if (isSamples(r0)) {
      this.mode = 'samples';
      this.samples = records.map((r) => r.sample);
    } else {
      this.mode = 'time';
      this.addReadings(records);
    }
  }

  // A sweep may come in one take or in several, and the display may miss
  // some of them: each sample takes its place by its number, over the
  // sweep before, so the picture is always a whole sweep, renewed as the
  // new one comes in. (The span cannot change under a running stream: the
  // panel refuses frames to a streaming slot, and a new stream starts a new
  // trace.)
  addSweep(records) {
    for (const r of records) {
      const i = Number.isInteger(r.sample) ? r.sample : this.sweep.length;
      if (i < 0 || i > MAX_SWEEP) continue;
      while (this.sweep.length < i) this.sweep.push(null);
      this.sweep[i] = [r.wavelength_nm, r.level_dbm];
    }
  }

  // The sweep's samples in order, without the places no take has filled.
  sweepPoints() { return this.sweep.filter((p) => p); }

  // An acquisition arrives in blocks; its last block ends it, and the
  // next block begins the next acquisition on a clean chart.
  addBlocks(records) {
    if (!this.acquisition || this.acquisition.done) {
      this.acquisition = {unit: r0unit(records), channels: new Map(), done: false};
    }
    for (const r of records) {
      if (typeof r.value !== 'number') continue;
      const ch = r.channel !== undefined ? r.channel : 0;
      if (!this.acquisition.channels.has(ch)) this.acquisition.channels.set(ch, []);
      this.acquisition.channels.get(ch).push(r.value);
    }
    if (records.some((r) => r.kind === 'last block')) this.acquisition.done = true;
  }

  addReadings(records) {
    for (const r of records) {
      const t = (typeof r.time_ms === 'number' ? r.time_ms : 0) / 1000;
      // The same slot streaming again counts its time from zero.
      if (t < this.lastT) {
        this.series.clear();
        this.panels = [];
      }
      this.lastT = t;
      for (const field of valueFields(r)) {
        // One panel per quantity and unit: a fast power meter's "value" is
        // its power in dBm and its reference in watts, two panels named by
        // the record's kind; a plain meter's readings are one quantity.
        const unit = unitOf(field, r);
        const named = field === 'value' && typeof r.kind === 'string';
        const panel = `${field}|${unit}|${named ? r.kind : ''}`;
        const parts = [];
        if (r.channel !== undefined) parts.push(`ch ${r.channel}`);
        if (!named && typeof r.kind === 'string' && r.kind !== 'reading') parts.push(r.kind);
        const key = `${panel}|${parts.join('|')}`;
        let s = this.series.get(key);
        if (!s) {
          s = {panel, label: parts.join(' ') || nameOf(field), points: []};
          this.series.set(key, s);
        }
        s.points.push([t, r[field]]);
        if (s.points.length > SERIES_CAP) s.points.splice(0, s.points.length - SERIES_CAP);
        this.usePanel(panel, named ? r.kind : nameOf(field), unit, t);
      }
    }
  }

  // The panels most recently fed stay; a field that stopped coming (the
  // meter switched from watts to dBm) gives its place up first.
  usePanel(key, name, unit, t) {
    let p = this.panels.find((x) => x.key === key);
    if (!p) {
      p = {key, name, unit, t};
      this.panels.push(p);
      if (this.panels.length > PANELS_CAP) {
        this.panels.sort((a, b) => b.t - a.t);
        const gone = this.panels.splice(PANELS_CAP);
        for (const g of gone) {
          for (const [k, s] of this.series) {
            if (s.panel === g.key) this.series.delete(k);
          }
        }
      }
    }
    p.t = t;
  }

  // Takes per second over the last seconds, for the drop notice.
  rates() {
    if (this.counts.length < 2) return null;
    const a = this.counts[0];
    const b = this.counts[this.counts.length - 1];
    const s = (b[0] - a[0]) / 1000;
    if (s <= 0.5) return null;
    return {takes: (b[1] - a[1]) / s, shown: (b[2] - a[2]) / s};
  }
}

function isSamples(r) {
  return typeof r.sample === 'number' &&
      Object.keys(r).every((k) => k === 'sample' || META_FIELDS.has(k));
}

function r0unit(records) {
  const r = records.find((x) => typeof x.unit === 'string');
  return r ? r.unit : '';
}

function valueFields(r) {
  const numbers = Object.keys(r).filter((k) => !META_FIELDS.has(k) && typeof r[k] === 'number');
  // A power meter's record also names the wavelength it is set to: a
  // setting, not a reading; its reading fields say so by their name.
  const readings = numbers.filter((k) => k.startsWith('reading'));
  return readings.length ? readings : numbers;
}

// The unit of a record's field: the record's own "unit", else the
// suffix of the field's name (reading_dBm, wavelength_nm, level_dbm).
function unitOf(field, r) {
  if (typeof r.unit === 'string' && r.unit) return r.unit;
  if (field.startsWith('reading_')) return field.slice('reading_'.length);
  const m = /_(nm|dbm|db|w|mw|uw|nw|ps|ps2|hz|ms|s)$/i.exec(field);
  if (!m) return '';
  const u = m[1].toLowerCase();
  return {dbm: 'dBm', db: 'dB', w: 'W', mw: 'mW', uw: '\u00b5W', nw: 'nW', hz: 'Hz'}[u] || u;
}

function nameOf(field) {
  const u = /_(nm|dbm|db|w|mw|uw|nw|ps|ps2|hz|ms|s)$/i;
  const base = field.startsWith('reading_') ? 'reading' : field.replace(u, '');
  return base.replace(/_/g, ' ');
}

function onStream(ev) {
  const slot = ev.slot;
  if (typeof slot !== 'number') return;
  if (!state.traces.has(slot)) state.traces.set(slot, new CTrace());
  state.traces.get(slot).add(ev);
  if (slot === state.open) scheduleDraw();
}

function onStopped(ev) {
  const t = state.traces.get(ev.slot);
  if (t) t.stopped = ev;
  if (ev.slot === state.open) {
    if (ev.rc && ev.err) showError(`the stream of slot ${ev.slot} ended: ${ev.err.trim()}`);
    scheduleDraw();
  }
}

// ---- Drawing ----

function scheduleDraw() {
  if (state.drawPending) return;
  state.drawPending = true;
  requestAnimationFrame(() => {
    state.drawPending = false;
    guarded(draw);
  });
}

function draw() {
  if (state.open === null) return;
  const canvas = $('chart');
  // Draw at the screen's own resolution so lines stay sharp at any size.
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(300, Math.round(canvas.clientWidth || 720));
  const h = Math.min(Math.round(w / 2), 440);
  if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.font = '11px "DejaVu Sans", sans-serif';

  const trace = state.traces.get(state.open);
  let points = 0;
  if (!trace || trace.mode === 'none') {
    message(
        ctx, w, h,
        trace ? 'the stream brought no records yet' : 'no stream: start one to see it here');
  } else if (trace.mode === 'time') {
    points = drawTime(ctx, w, h, trace);
  } else if (trace.mode === 'sweep') {
    points = drawXY(
        ctx, {x: 0, y: 0, w, h}, [{points: trace.sweepPoints(), colour: COLOURS[0]}],
        'wavelength (nm)', 'level (dBm)');
  } else if (trace.mode === 'acquisition') {
    points = drawAcquisition(ctx, w, h, trace.acquisition);
  } else if (trace.mode === 'samples') {
    const pts = trace.samples.map((v, i) => [i, v]);
    points = drawXY(
        ctx, {x: 0, y: 0, w, h}, [{points: pts, colour: COLOURS[0]}], 'sample of the take',
        'sample value');
  }
  canvas.dataset.points = String(points);
  canvas.dataset.updates = String(trace ? trace.updates : 0);
  canvas.dataset.kind = trace ? trace.mode : 'none';
  canvas.dataset.whole = String(
      !!trace && trace.mode === 'sweep' && trace.sweepPoints().length === trace.sweep.length);
  showValues(trace);
  showNote(trace);
}

function message(ctx, w, h, text) {
  ctx.fillStyle = '#6f9c82';
  ctx.textAlign = 'center';
  ctx.fillText(text, w / 2, h / 2);
}

// Readings over time: one panel per value field (each its own unit and
// scale), one line per channel within it.
function drawTime(ctx, w, h, trace) {
  const panels = trace.panels;
  if (!panels.length) {
    message(ctx, w, h, 'no numeric readings in the records');
    return 0;
  }
  let points = 0;
  const ph = h / panels.length;
  // One time axis for all panels, so that what happened at once lines up.
  const times = [];
  for (const s of trace.series.values()) {
    if (s.points.length) times.push(s.points[0][0], s.points[s.points.length - 1][0]);
  }
  const xr = range(times);
  panels.forEach((p, i) => {
    const lines = [];
    let c = 0;
    for (const s of trace.series.values()) {
      if (s.panel !== p.key) continue;
      lines.push({points: s.points, colour: COLOURS[c++ % COLOURS.length], label: s.label});
    }
    const si = siScale(p.unit, lines);
    const scaled = si.factor === 1 ? lines : lines.map((l) => Object.assign({}, l, {
      points: l.points.map((q) => [q[0], q[1] * si.factor]),
    }));
    const unit = si.unit ? ` (${si.unit})` : '';
    points += drawXY(
        ctx, {x: 0, y: i * ph, w, h: ph}, scaled, i === panels.length - 1 ? 'time (s)' : '',
        p.name + unit, xr);
  });
  return points;
}

// Watts read best with a prefix (20.5 uW rather than 2.05e-5 W).
function siScale(unit, lines) {
  if (unit !== 'W') return {factor: 1, unit};
  let top = 0;
  for (const l of lines)
    for (const p of l.points) top = Math.max(top, Math.abs(p[1]));
  for (const [factor, name] of [[1, 'W'], [1e3, 'mW'], [1e6, '\u00b5W'], [1e9, 'nW']]) {
    if (top * factor >= 1) return {factor, unit: name};
  }
  return top ? {factor: 1e12, unit: 'pW'} : {factor: 1, unit};
}

// The acquisition: per channel, the samples bucketed to the chart's
// width, the band between each bucket's lowest and highest sample filled
// (the envelope) and its mean drawn through it, so a burst one sample
// wide still shows however long the acquisition.
function drawAcquisition(ctx, w, h, acq) {
  if (!acq || !acq.channels.size) return 0;
  const all = [];
  let longest = 0;
  for (const v of acq.channels.values()) {
    longest = Math.max(longest, v.length);
    for (const x of v) all.push(x);
  }
  const unit = acq.unit ? ` (${acq.unit})` : '';
  const yr = range(all);
  const frame = axes(
      ctx, {x: 0, y: 0, w, h}, [0, Math.max(1, longest - 1)], yr,
      `sample${acq.done ? '' : ' (acquiring\u2026)'}`, `power${unit}`);
  let c = 0;
  let points = 0;
  const legend = [];
  for (const [ch, values] of acq.channels) {
    const colour = COLOURS[c++ % COLOURS.length];
    legend.push({colour, label: `ch ${ch}`});
    points += values.length;
    const buckets = Math.max(1, Math.min(values.length, Math.floor(frame.w / 2)));
    const per = values.length / buckets;
    const lo = [], hi = [], mean = [];
    for (let b = 0; b < buckets; ++b) {
      const from = Math.floor(b * per);
      const to = Math.max(from + 1, Math.floor((b + 1) * per));
      let mn = Infinity, mx = -Infinity, sum = 0;
      for (let k = from; k < to; ++k) {
        const v = values[k];
        if (v < mn) mn = v;
        if (v > mx) mx = v;
        sum += v;
      }
      const x = (from + to - 1) / 2;
      lo.push([x, mn]);
      hi.push([x, mx]);
      mean.push([x, sum / (to - from)]);
    }
    ctx.save();
    clip(ctx, frame);
    ctx.beginPath();
    hi.forEach((p, i) => (i ? ctx.lineTo : ctx.moveTo).call(ctx, frame.px(p[0]), frame.py(p[1])));
    for (let i = lo.length - 1; i >= 0; --i) ctx.lineTo(frame.px(lo[i][0]), frame.py(lo[i][1]));
    ctx.closePath();
    ctx.globalAlpha = 0.3;
    ctx.fillStyle = colour;
    ctx.fill();
    ctx.globalAlpha = 1;
    polyline(ctx, frame, mean, colour);
    ctx.restore();
  }
  drawLegend(ctx, frame, legend);
  return points;
}

// One plot: axes with ticks and labels, then its lines (over xRange when
// given, else over what the lines span).
function drawXY(ctx, box, lines, xLabel, yLabel, xRange) {
  const xs = [], ys = [];
  for (const l of lines)
    for (const p of l.points) {
      xs.push(p[0]);
      ys.push(p[1]);
    }
  if (!xs.length) return 0;
  const frame = axes(ctx, box, xRange || range(xs), range(ys), xLabel, yLabel);
  let points = 0;
  ctx.save();
  clip(ctx, frame);
  for (const l of lines) {
    polyline(ctx, frame, l.points, l.colour);
    points += l.points.length;
    // A few points alone would be invisible as a line: mark each.
    if (l.points.length < 60) {
      ctx.fillStyle = l.colour;
      for (const p of l.points) ctx.fillRect(frame.px(p[0]) - 1.5, frame.py(p[1]) - 1.5, 3, 3);
    }
  }
  ctx.restore();
  if (lines.length > 1 || (lines[0] && lines[0].label)) drawLegend(ctx, frame, lines);
  return points;
}

function clip(ctx, f) {
  ctx.beginPath();
  ctx.rect(f.x, f.y, f.w, f.h);
  ctx.clip();
}

function polyline(ctx, f, pts, colour) {
  ctx.beginPath();
  pts.forEach((p, i) => (i ? ctx.lineTo : ctx.moveTo).call(ctx, f.px(p[0]), f.py(p[1])));
  ctx.strokeStyle = colour;
  // Many points to a pixel (a sweep of thousands) read as a band with a
  // thick pen; a few points read better with one.
  ctx.lineWidth = pts.length > f.w ? 1 : 1.5;
  ctx.stroke();
}

function drawLegend(ctx, f, lines) {
  ctx.textAlign = 'right';
  let y = f.y + 12;
  for (const l of lines) {
    if (!l.label) continue;
    ctx.fillStyle = l.colour;
    ctx.fillText(l.label, f.x + f.w - 6, y);
    y += 13;
  }
}

function range(values) {
  let lo = Infinity, hi = -Infinity;
  for (const v of values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (!isFinite(lo)) return [0, 1];
  // A flat line in the middle of a band, not on the frame's edge.
  if (hi - lo < Math.abs(hi) * 1e-9 || hi === lo) {
    const pad = Math.abs(hi) * 0.01 || 1;
    return [lo - pad, hi + pad];
  }
  const pad = (hi - lo) * 0.05;
  return [lo - pad, hi + pad];
}

// Round steps (1, 2, 5 times a power of ten) for about `want` ticks.
function ticks(lo, hi, want) {
  const raw = (hi - lo) / want;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 5, 10].map((m) => m * mag).find((s) => s >= raw) || 10 * mag;
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push(v);
  return {values: out, step};
}

function tickText(v, step) {
  const a = Math.abs(v);
  if (v !== 0 && (a >= 1e5 || a < 1e-3))
    return v.toExponential(
        Math.max(0, Math.min(4, Math.floor(Math.log10(a)) - Math.floor(Math.log10(step)))));
  return v.toFixed(Math.max(0, Math.min(6, -Math.floor(Math.log10(step)))));
}

// Draws the grid, ticks and axis labels in box; gives the plot area and
// the value-to-pixel mappings.
function axes(ctx, box, xr, yr, xLabel, yLabel) {
  const left = 72, right = 10, top = 8, bottom = xLabel ? 36 : 14;
  const f = {x: box.x + left, y: box.y + top, w: box.w - left - right, h: box.h - top - bottom};
  f.px = (v) => f.x + ((v - xr[0]) / (xr[1] - xr[0])) * f.w;
  f.py = (v) => f.y + f.h - ((v - yr[0]) / (yr[1] - yr[0])) * f.h;

  ctx.strokeStyle = '#24402f';
  ctx.fillStyle = '#8fbf9f';
  ctx.lineWidth = 1;
  const xt = ticks(xr[0], xr[1], Math.max(2, Math.floor(f.w / 90)));
  const yt = ticks(yr[0], yr[1], Math.max(2, Math.floor(f.h / 40)));
  ctx.textAlign = 'center';
  for (const v of xt.values) {
    const x = Math.round(f.px(v)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(x, f.y);
    ctx.lineTo(x, f.y + f.h);
    ctx.stroke();
    if (xLabel) ctx.fillText(tickText(v, xt.step), x, f.y + f.h + 13);
  }
  ctx.textAlign = 'right';
  for (const v of yt.values) {
    const y = Math.round(f.py(v)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(f.x, y);
    ctx.lineTo(f.x + f.w, y);
    ctx.stroke();
    ctx.fillText(tickText(v, yt.step), f.x - 4, y + 4);
  }
  ctx.strokeStyle = '#4f8a64';
  ctx.strokeRect(f.x + 0.5, f.y + 0.5, f.w, f.h);

  ctx.fillStyle = '#b9f5cf';
  if (xLabel) {
    ctx.textAlign = 'center';
    ctx.fillText(xLabel, f.x + f.w / 2, f.y + f.h + 28);
  }
  ctx.save();
  ctx.translate(box.x + 12, f.y + f.h / 2);
  ctx.rotate(-Math.PI / 2);
  ctx.textAlign = 'center';
  ctx.fillText(yLabel, 0, 0);
  ctx.restore();
  return f;
}

// ---- Beside the chart ----

function fmt(v) {
  if (typeof v !== 'number') return String(v);
  const a = Math.abs(v);
  if (v !== 0 && (a >= 1e6 || a < 1e-3)) return v.toExponential(4);
  return String(Number(v.toPrecision(8)));
}

function showValues(trace) {
  const box = $('chart-values');
  const rows = [];
  const sweep = trace && trace.mode === 'sweep' ? trace.sweepPoints() : [];
  if (sweep.length) {
    let peak = sweep[0];
    for (const p of sweep) {
      if (p[1] > peak[1]) peak = p;
    }
    // Takes the display left out can leave parts of a sweep unseen yet:
    // say so rather than pass a part for the whole.
    const whole = sweep.length === trace.sweep.length;
    rows.push(
        [
          'points of the sweep',
          whole ? String(sweep.length) : `${sweep.length} of ${trace.sweep.length} seen`
        ],
        ['from', `${fmt(sweep[0][0])} nm`], ['to', `${fmt(sweep[sweep.length - 1][0])} nm`],
        ['peak at', `${fmt(peak[0])} nm`], ['peak level', `${fmt(peak[1])} dBm`]);
  } else if (trace && trace.mode === 'acquisition' && trace.acquisition) {
    const unit = trace.acquisition.unit ? ` ${trace.acquisition.unit}` : '';
    for (const [ch, v] of trace.acquisition.channels) {
      const r = [Math.min(...v.slice(-5000)), Math.max(...v.slice(-5000))];
      rows.push(
          [`ch ${ch} samples`, String(v.length)],
          [`ch ${ch} min / max`, `${fmt(r[0])} / ${fmt(r[1])}${unit}`]);
    }
    rows.push(['acquisition', trace.acquisition.done ? 'ended' : 'running']);
  } else if (trace && trace.mode === 'samples' && trace.samples.length) {
    rows.push(
        ['samples of the take', String(trace.samples.length)],
        ['lowest', fmt(Math.min(...trace.samples))], ['highest', fmt(Math.max(...trace.samples))]);
  }
  if (trace && trace.last) {
    rows.push(['last record', null]);
    for (const [k, v] of Object.entries(trace.last)) {
      if (k === 'slot' || k === 'id' || k === 'unit') continue;
      let unit = unitOf(k, trace.last);
      if (k === 'time_ms') unit = 'ms';
      if (META_FIELDS.has(k) && k !== 'time_ms') unit = '';
      if (unit === 'W' && typeof v === 'number') {
        const si = siScale('W', [{points: [[0, v]]}]);
        rows.push([nameOf(k), `${fmt(v * si.factor)} ${si.unit}`]);
      } else {
        rows.push([nameOf(k), unit ? `${fmt(v)} ${unit}` : fmt(v)]);
      }
    }
  }
  box.replaceChildren();
  for (const [k, v] of rows) {
    if (v === null) {
      box.append(el('div', 'head', k));
      continue;
    }
    const row = el('div', 'kv');
    row.append(el('span', 'k', k), el('span', 'v', v));
    box.append(row);
  }
}

// A rate as the note gives it: whole numbers, but 0.5/s is not 1/s.
function rate(perSecond) {
  return perSecond < 10 ? perSecond.toFixed(1) : String(Math.round(perSecond));
}

function showNote(trace) {
  let text = '';
  if (trace && trace.stopped) {
    // A stream stopped on request says only its banner on the error
    // output; a failed one says why, and that is worth showing.
    const failed = trace.stopped.rc !== null && trace.stopped.rc !== 0;
    text = 'stream ended' + (failed ? ` (exit ${trace.stopped.rc})` : '') +
        (failed && trace.stopped.err ? `: ${trace.stopped.err.trim()}` : '');
  } else if (trace && trace.updates) {
    const r = trace.rates();
    // The display leaves takes out, a saved stream never does: say which
    // of the two the user is looking at.
    const kept = trace.save ? `every record is in ${trace.save}` :
                              'a stream saved to a file keeps every record';
    if (trace.dropped > 0 && r && r.takes > r.shown) {
      text = `display shows ${rate(r.shown)} of ${rate(r.takes)} takes/s; ${kept}`;
    } else if (trace.dropped > 0) {
      text = `display shows ${trace.shown} of ${trace.takes} takes; ${kept}`;
    } else {
      text = `every take shown (${trace.takes})`;
    }
  }
  $('chart-note').textContent = text;
}

// ---- Start ----

buildFrame();
buildFaultWords();
bindControls();
setConn(false);
connect();
})();

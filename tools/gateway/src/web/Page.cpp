// The web view's page: HTML, style sheet and script, shipped inside the
// program. The script builds every element with text nodes (textContent),
// never with markup taken from a request, so what a record or a header holds
// shows as text.

#include "web/WebView.h"

namespace gateway {

namespace {

// The script finds its way by the names in this markup. A tab's data-tab value, such as rpc, is
// also the end of its section's id (tab-rpc), the id of its table and, apart from records, its key
// in LISTS, so a rename has to reach all of them. The names of the filter inputs are sent
// unchanged as query parameters of /api/records; the live checkbox has no name, which keeps it out
// of the form data. Script and style are linked files because the policy sent with the page allows
// no inline ones, and defer makes the script run once these elements exist.
constexpr std::string_view kHtml = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Gateway web view</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
  <h1>Gateway web view</h1>
  <span id="status">connecting…</span>
</header>
<nav id="tabs">
  <button data-tab="records" class="active">Records</button>
  <button data-tab="uploads">Uploads</button>
  <button data-tab="config">Profile fetches</button>
  <button data-tab="rpc">RPC calls</button>
  <button data-tab="files">File requests</button>
</nav>
<main>
<section id="tab-records" class="tab">
  <form id="filters" autocomplete="off">
    <label>Business type <input name="biz" size="12"></label>
    <label>Event <input name="event" size="10"></label>
    <label>Log type <select name="logType" id="logType"><option value="">any</option></select></label>
    <label>Upload <input name="upload" size="5" inputmode="numeric"></label>
    <label>Upload answer <select name="accepted"><option value="">any</option><option value="1">accepted</option><option value="0">not accepted</option></select></label>
    <label>Text <input name="q" size="16" type="search"></label>
    <label class="check"><input type="checkbox" id="live" checked> live</label>
  </form>
  <div class="split">
    <div class="list">
      <table id="records"><thead><tr><th>ID</th><th>Received (UTC)</th><th>Upload</th><th>Business type</th><th>Event</th><th>Log type</th><th>Header</th><th>Summary</th></tr></thead><tbody></tbody></table>
      <p class="more"><button id="older" type="button">Load older</button> <span id="count"></span></p>
    </div>
    <aside id="detail"><p class="hint">Choose a record to see its fields and its upload.</p></aside>
  </div>
</section>
<section id="tab-uploads" class="tab" hidden>
  <table id="uploads"><thead><tr><th>ID</th><th>Received (UTC)</th><th>Path</th><th>Business type</th><th>Event</th><th>Records</th><th>Bytes</th><th>Answer</th><th>Accepted</th><th>Reason</th></tr></thead><tbody></tbody></table>
</section>
<section id="tab-config" class="tab" hidden>
  <table id="config"><thead><tr><th>ID</th><th>Received (UTC)</th><th>userId</th><th>productId</th><th>productVersion</th><th>Query</th><th>Answer</th></tr></thead><tbody></tbody></table>
</section>
<section id="tab-rpc" class="tab" hidden>
  <div class="split">
    <div class="list"><table id="rpc"><thead><tr><th>ID</th><th>Received (UTC)</th><th>Shape</th><th>Operation type</th><th>Path</th><th>Body</th><th>Signature</th><th>Answer</th></tr></thead><tbody></tbody></table></div>
    <aside id="rpc-detail"><p class="hint">Choose a call to see its headers, its body and the answer.</p></aside>
  </div>
</section>
<section id="tab-files" class="tab" hidden>
  <table id="files"><thead><tr><th>ID</th><th>Received (UTC)</th><th>Path</th><th>Range asked</th><th>Bytes sent</th><th>Total</th><th>Answer</th></tr></thead><tbody></tbody></table>
</section>
</main>
</body>
</html>
)page";

// Tabs are switched through the hidden attribute, which works because no rule here gives .tab a
// display value; one that did would override it and show every section at once. For the same
// reason the flex layout sits on .split, inside the sections. The min-width of 0 on .list lets it
// shrink below the width of its table, which then scrolls sideways instead of pushing the detail
// pane out. Cells do not wrap by default; wrap and summary are the exceptions for long values.
// State is shown through classes the script sets, such as selected, unmatched and badge bad, so
// both sides must agree on them.
constexpr std::string_view kStyle = R"page(
body { font: 13px/1.4 system-ui, sans-serif; margin: 0; color: #1d2330; background: #f6f7f9; }
header { display: flex; align-items: baseline; gap: 16px; padding: 10px 16px; background: #1d2b45; color: #fff; }
header h1 { font-size: 16px; margin: 0; }
#status { color: #c6d2ea; }
nav { display: flex; gap: 2px; padding: 0 16px; background: #dfe4ec; }
nav button { border: 0; background: none; padding: 8px 14px; font: inherit; cursor: pointer; }
nav button.active { background: #f6f7f9; font-weight: 600; }
main { padding: 10px 16px; }
form { display: flex; flex-wrap: wrap; gap: 10px 16px; margin-bottom: 8px; }
label { color: #485368; }
input, select { font: inherit; }
.split { display: flex; gap: 12px; align-items: flex-start; }
.list { flex: 3; min-width: 0; overflow-x: auto; }
aside { flex: 2; min-width: 320px; max-height: 82vh; overflow: auto; background: #fff; border: 1px solid #d5dae3; padding: 8px 12px; position: sticky; top: 8px; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { border-bottom: 1px solid #e3e6ec; padding: 3px 6px; text-align: left; vertical-align: top; white-space: nowrap; }
th { background: #eef1f5; position: sticky; top: 0; font-weight: 600; }
td.wrap { white-space: normal; word-break: break-all; max-width: 420px; }
td.summary { white-space: normal; overflow-wrap: anywhere; max-width: 520px; }
.pair { white-space: nowrap; margin-right: 10px; }
tbody tr { cursor: pointer; }
tbody tr:hover { background: #eef4ff; }
tbody tr.selected { background: #dce8ff; }
tr.unmatched td { background: #fff3e0; }
.badge { display: inline-block; padding: 0 5px; border-radius: 3px; font-size: 11px; background: #e3e6ec; margin-left: 4px; }
.badge.bad { background: #ffd9d2; color: #8a1c0b; }
.badge.good { background: #d7f2dc; color: #17602a; }
pre { white-space: pre-wrap; word-break: break-all; background: #f3f4f7; padding: 6px; margin: 4px 0; font: 12px/1.35 ui-monospace, monospace; }
aside table td:first-child { color: #5a6578; }
aside h2 { font-size: 14px; margin: 10px 0 4px; }
.hint { color: #6b7588; }
.more { margin: 8px 0; }
)page";

// state.cursor is the newest id the server has reported, and polls ask for records after it. Every
// full reload raises state.generation; a poll or an older page that was waiting meanwhile sees the
// change and drops its answer, which belonged to the former filters. state.keep limits the rows:
// it starts at 500, and loading 200 older ones raises it to 700, so that three new records then
// push out three rows at the bottom rather than all the older ones. A row and its entry in
// state.records are added and removed together, since the last entry supplies the id for the next
// older page.
constexpr std::string_view kScript = R"page('use strict';
// Builds every element from text: nothing taken from a request is ever parsed as markup.
const KEEP = 500;          // newest records kept on the page (more after "Load older")
const POLL_MS = 700;
const state = { formats: {}, records: [], cursor: 0, keep: KEEP, selected: null, tab: 'records', lists: {}, generation: 0 };

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v; else if (k === 'onclick') node.addEventListener('click', v);
    else if (k === 'dataset') Object.assign(node.dataset, v); else node.setAttribute(k, v);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}
const badge = (text, kind) => el('span', { class: 'badge' + (kind ? ' ' + kind : '') }, text);
const time = (seconds) => new Date(seconds * 1000).toISOString().replace('T', ' ').replace('Z', '');
const orDash = (value) => (value === null || value === undefined || value === '') ? '–' : value;

async function getJson(path) {
  const res = await fetch(path, { cache: 'no-store' });
  if (!res.ok) throw new Error(path + ': ' + res.status);
  return res.json();
}

// --- Records -------------------------------------------------------------------

function filterQuery() {
  const params = new URLSearchParams();
  for (const [name, value] of new FormData(document.getElementById('filters'))) if (value !== '') params.set(name, value);
  return params;
}

function fieldValue(record, name) {
  const format = state.formats[record.logType];
  if (!format || !record.fields) return undefined;
  const at = format.fields.indexOf(name);
  return at < 0 ? undefined : record.fields[at];
}

const SUMMARY = {
  behavior: ['actionID', 'bizID', 'logID', 'actionType'],
  performance: ['MonitorType', 'MonitorSubType', 'stayDuration', 'bizID'],
  crash: ['actionID', 'ExceptionType', 'statusMsg'],
  diagnose: ['DiagnoseType', 'DiagnoseMessage'],
  monitor: ['MonitorType', 'MonitorSubType', 'bizID', 'Attachment'],
  netflow: ['DataFlowType', 'DataFlowIdentifier', 'DataSize', 'DataOwner'],
};

function summary(record) {
  if (!record.logType) return [record.text];
  return (SUMMARY[record.logType] || []).map((name) => el('span', { class: 'pair' }, name + '=' + orDash(fieldValue(record, name))));
}

function recordRow(record) {
  const kind = record.logType ? state.formats[record.logType].title : 'does not match';
  const row = el('tr', { dataset: { id: record.id, logType: record.logType || 'unmatched' },
                         class: record.logType ? '' : 'unmatched', onclick: () => showRecord(record.id) },
    el('td', null, record.id),
    el('td', { title: time(record.receivedAt) }, time(record.receivedAt).slice(11)),
    el('td', null, record.uploadId, record.accepted ? null : badge('not accepted', 'bad')),
    el('td', null, orDash(record.bizCode)),
    el('td', null, orDash(record.event)),
    el('td', { class: 'kind' }, kind, record.complete ? null : badge('incomplete', 'bad')),
    el('td', null, record.logType ? record.fields[0] : ''),
    el('td', { class: 'summary' }, ...summary(record)));
  if (state.selected === record.id) row.classList.add('selected');
  return row;
}

function renderCount(more) {
  document.getElementById('count').textContent = state.records.length + ' shown' + (more === false ? ', no older ones' : '');
}

// Newest first: `fresh` (newest first) goes on top; the list keeps at most state.keep rows.
function addNewer(fresh) {
  if (!fresh.length) return;
  const body = document.querySelector('#records tbody');
  const rows = document.createDocumentFragment();
  for (const record of fresh) rows.append(recordRow(record));
  body.prepend(rows);
  state.records = fresh.concat(state.records);
  while (state.records.length > state.keep) {
    state.records.pop();
    body.lastElementChild.remove();
  }
  renderCount();
}

async function loadRecords() {
  const generation = ++state.generation;
  const params = filterQuery();
  params.set('limit', KEEP);
  const page = await getJson('/api/records?' + params);
  if (generation !== state.generation) return;
  state.records = [];
  state.keep = KEEP;
  document.querySelector('#records tbody').replaceChildren();
  state.cursor = page.latestId;
  addNewer(page.records);
  renderCount(page.more);
}

async function pollRecords() {
  if (!document.getElementById('live').checked) return;
  const generation = state.generation;
  const params = filterQuery();
  params.set('after', state.cursor);
  params.set('limit', KEEP);
  const page = await getJson('/api/records?' + params);
  if (generation !== state.generation) return;
  state.cursor = Math.max(state.cursor, page.latestId);
  if (page.more) {
    // More arrived than a page holds: what is shown would no longer join up with it.
    state.records = [];
    state.keep = KEEP;
    document.querySelector('#records tbody').replaceChildren();
  }
  addNewer(page.records);
}

async function loadOlder() {
  const oldest = state.records.length ? state.records[state.records.length - 1].id : state.cursor + 1;
  const params = filterQuery();
  params.set('before', oldest);
  params.set('limit', 200);
  const generation = state.generation;
  const page = await getJson('/api/records?' + params);
  if (generation !== state.generation) return;
  const body = document.querySelector('#records tbody');
  for (const record of page.records) body.append(recordRow(record));
  state.records = state.records.concat(page.records);
  state.keep = Math.max(state.keep, state.records.length);
  renderCount(page.more);
}

function headerTable(headers) {
  return el('table', { class: 'headers' }, el('tbody', null,
    ...(headers || []).map(([name, value]) => el('tr', null, el('td', null, name), el('td', { class: 'wrap' }, value)))));
}

async function showRecord(id) {
  state.selected = id;
  for (const row of document.querySelectorAll('#records tr.selected')) row.classList.remove('selected');
  const row = document.querySelector('#records tr[data-id="' + Number(id) + '"]');
  if (row) row.classList.add('selected');
  const { record, upload } = await getJson('/api/records/' + Number(id));
  const detail = document.getElementById('detail');
  const parts = [el('h2', null, 'Record ' + record.id + ' (' + (record.index + 1) + ' of upload ' + record.uploadId + ')')];
  if (record.logType) {
    const format = state.formats[record.logType];
    parts.push(el('p', null, format.title + ' record, ' + format.fields.length + ' fields',
                  record.complete ? null : badge('incomplete', 'bad')));
    parts.push(el('table', { id: 'fields' }, el('tbody', null, ...format.fields.map((name, i) =>
      el('tr', { dataset: { field: name } }, el('td', null, (i + 1) + ' ' + name), el('td', { class: 'wrap' }, record.fields[i]))))));
  } else {
    parts.push(el('p', null, badge('does not match its format', 'bad'), ' ', record.problem));
  }
  parts.push(el('h2', null, 'Raw text'), el('pre', { id: 'raw' }, record.text));
  if (upload) {
    parts.push(el('h2', null, 'Upload ' + upload.id),
      el('p', null, upload.path + ' · ' + time(upload.receivedAt) + ' · ' + upload.bodySize + ' bytes (' + upload.inflatedSize +
         ' inflated) · ' + upload.recordCount + ' records · answer ' + upload.answer.status,
         upload.accepted ? badge('accepted', 'good') : badge('not accepted', 'bad')),
      headerTable(upload.headers));
  }
  detail.replaceChildren(...parts);
}

// --- The other tabs --------------------------------------------------------------

function answerCell(answer) {
  return el('td', null, answer.dropped ? 'dropped' : answer.status, answer.scripted ? badge('scripted') : null);
}

const LISTS = {
  uploads: { route: '/api/uploads', key: 'uploads', row: (u) => el('tr', null,
    el('td', null, u.id), el('td', null, time(u.receivedAt)), el('td', null, u.path), el('td', null, orDash(u.bizCode)),
    el('td', null, orDash(u.event)), el('td', null, u.recordCount), el('td', null, u.bodySize), answerCell(u.answer),
    el('td', null, u.accepted ? badge('yes', 'good') : badge('no', 'bad')), el('td', { class: 'wrap' }, u.rejected ? u.reason : '')) },
  config: { route: '/api/config-queries', key: 'queries', row: (q) => el('tr', null,
    el('td', null, q.id), el('td', null, time(q.receivedAt)), el('td', null, orDash(q.userId)), el('td', null, orDash(q.productId)),
    el('td', null, orDash(q.productVersion)), el('td', { class: 'wrap' }, q.query), answerCell(q.answer)) },
  rpc: { route: '/api/rpc-calls', key: 'calls', row: (c) => el('tr', { onclick: () => showCall(c) },
    el('td', null, c.id), el('td', null, time(c.receivedAt)), el('td', null, orDash(c.shape)), el('td', null, orDash(operationType(c))),
    el('td', { class: 'wrap' }, c.path), el('td', null, c.bodyView ? c.bodyView.kind : '', c.gzip ? badge('gzip') : null),
    el('td', null, signatureText(c)), answerCell(c.answer)) },
  files: { route: '/api/file-requests', key: 'requests', row: (r) => el('tr', null,
    el('td', null, r.id), el('td', null, time(r.receivedAt)), el('td', { class: 'wrap' }, r.path), el('td', null, orDash(r.range)),
    el('td', null, r.answer.status === 200 || r.answer.status === 206 ? r.first + '–' + r.last : '–'), el('td', null, r.total),
    answerCell(r.answer)) },
};

// The operation type the gateway made out, else the one the call's header names.
function operationType(call) {
  if (call.operationType) return call.operationType;
  const header = (call.headers || []).find(([name]) => name.toLowerCase() === 'operation-type');
  return header ? header[1] : '';
}

function signatureText(call) {
  const verdict = call.signature;
  if (verdict === undefined || verdict === null) return '–';
  if (typeof verdict === 'object') return verdict.verdict || verdict.result || JSON.stringify(verdict);
  return String(verdict);
}

function showCall(call) {
  const view = call.bodyView || { kind: 'text', text: call.body };
  const body = [];
  if (view.kind === 'form') {
    body.push(headerTable(view.params));
  }
  body.push(el('pre', { class: 'body' }, view.text));
  document.getElementById('rpc-detail').replaceChildren(
    el('h2', null, 'Call ' + call.id + ' · ' + call.method + ' ' + call.path + (call.query ? '?' + call.query : '')),
    el('p', null, 'Shape: ' + orDash(call.shape) + ' · operation type: ' + orDash(operationType(call)) + ' · signature: ' + signatureText(call)),
    el('h2', null, 'Headers as sent'), headerTable(call.headers),
    el('h2', null, 'Body (' + view.kind + (view.inflated || call.gzip ? ', inflated from gzip' : '') + ', ' + call.bodyLength + ' bytes)'),
    ...body,
    el('h2', null, 'Answer ' + (call.answer.dropped ? '(dropped)' : call.answer.status)),
    el('pre', { class: 'answer' }, call.answerView ? call.answerView.text : call.answer.body));
}

async function pollList(name) {
  const list = LISTS[name];
  const seen = state.lists[name] || 0;
  const page = await getJson(list.route + '?after=' + seen + '&limit=' + KEEP);
  const items = page[list.key];
  state.lists[name] = Math.max(seen, page.latestId);
  if (!items.length) return;
  const body = document.querySelector('#' + name + ' tbody');
  const rows = document.createDocumentFragment();
  for (const item of items) rows.append(list.row(item));
  body.prepend(rows);
  while (body.children.length > KEEP) body.lastElementChild.remove();
}

// --- Page ------------------------------------------------------------------------

async function pollStatus() {
  const status = await getJson('/api/status');
  const r = status.received;
  document.getElementById('status').textContent = 'gateway ' + status.gateway + ' · uploads ' + r.log + ' · profile fetches ' +
    r.config + ' · RPC calls ' + r.rpc + ' · file requests ' + r.files;
}

function showTab(name) {
  state.tab = name;
  for (const button of document.querySelectorAll('#tabs button')) button.classList.toggle('active', button.dataset.tab === name);
  for (const section of document.querySelectorAll('.tab')) section.hidden = section.id !== 'tab-' + name;
  if (name !== 'records') pollList(name).catch(() => {});
}

async function tick() {
  try {
    await pollStatus();
    if (state.tab === 'records') await pollRecords(); else await pollList(state.tab);
  } catch (error) {
    document.getElementById('status').textContent = 'cannot reach the gateway: ' + error.message;
  }
  setTimeout(tick, POLL_MS);
}

async function start() {
  const { formats } = await getJson('/api/formats');
  const select = document.getElementById('logType');
  for (const format of formats) {
    state.formats[format.name] = format;
    select.append(el('option', { value: format.name }, format.title));
  }
  select.append(el('option', { value: 'unmatched' }, 'does not match'));
  for (const button of document.querySelectorAll('#tabs button')) button.addEventListener('click', () => showTab(button.dataset.tab));
  let typing;
  const filters = document.getElementById('filters');
  filters.addEventListener('input', () => { clearTimeout(typing); typing = setTimeout(() => loadRecords(), 250); });
  filters.addEventListener('submit', (event) => event.preventDefault());
  document.getElementById('older').addEventListener('click', () => loadOlder());
  await loadRecords();
  document.body.dataset.ready = '1';
  tick();
}

start().catch((error) => { document.getElementById('status').textContent = 'the page could not start: ' + error.message; });
)page";

}  // namespace

// The three getters hand out views of string literals, which live as long as the program, so
// callers may keep them without copying. The texts are raw literals closed by a parenthesis, the
// word page and a quote; that sequence must not occur inside any of them, or the literal would end
// there. Everything else, quotes and backslashes included, stands as it is served.
std::string_view webPageHtml() { return kHtml; }
// The script's start order matters. The formats are fetched first, because drawing a matching
// record reads the title of its format and finds a field by its position in the format's list of
// names. The first page of records comes next and sets the cursor, and only then does polling
// begin. A round of polling sets the timer for the next one when it has finished, so a slow answer
// delays the rounds instead of piling them up, and a failed one shows its error in the status line
// while polling goes on.
std::string_view webPageScript() { return kScript; }
// The text begins with a line break, since its first rule stands below the opening of the literal;
// a style sheet ignores that. The script's text instead opens with 'use strict' at once, a
// directive that has to stay ahead of its other statements to take effect.
std::string_view webPageStyle() { return kStyle; }

}  // namespace gateway

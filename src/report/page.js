// Behaviour of the report page: charts, tabs, the IP table, sender cards, the comparison with
// another report, the theme switch and the CSV download. DATA, the charts' data, is defined just before this code;
// CSV_DATA and IP_DATA, the IP table's data, are most of a large page and come in a second script after it, which
// calls startIpTable: the charts are drawn before that script is even read. DATA and IP_DATA are parsed from JSON
// strings, because in an object literal a name "__proto__" would set the prototype instead of adding a key.
// Everything works on what the page already holds; nothing is sent anywhere.
// Chart.js may be missing (page opened offline): every chart call checks for it first, so the
// rest of the page keeps working.

const G = '#00e87a';
const R = '#ff3d5e';
const gA = 'rgba(0,232,122,.75)';
const rA = 'rgba(255,61,94,.75)';
const aA = 'rgba(0,212,255,.75)';

let sortCol = 2;
let sortDir = -1;
let activeDomain = '';
const miniCharts = new Map();

const TAB_NAMES = ['senders', 'ips', 'health', 'compare'];
const STAT_LABELS = ['Total Messages', 'DMARC Pass', 'DMARC Fail', 'SPF Aligned', 'DKIM Aligned',
  'Unique IPs', 'Senders', 'Suspicious'];
const COMPARE_ERROR = 'Could not parse comparison report. Make sure it is a VelmoraKIST HTML report.';

const hasChartLib = () => typeof Chart !== 'undefined';
const byId = (id) => document.getElementById(id);

// Sorting by code unit is enough for the day texts ("YYYY-MM-DD" or "unknown").
const timelineDays = () => Object.keys(DATA.timeline || {}).sort();

// ---- IP data ----
// Each IP_DATA.rows entry is one IP, most messages first; its index is the IP's lasting name on the page. The data
// names its fields in IP_DATA.fields, in the order each row holds them, and the page reads every value by that
// name: F.count is the place of the message count. Texts are inline for the IP and host name, every other text is
// an index into IP_DATA.strings, and days are indexes into IP_DATA.dates (ascending; -1 for none).
// Until startIpTable reads IP_DATA, the table is empty.
let F = {};
let IP_TEXTS = [];
let IP_DAYS = [];
let IP_ROWS = [];
const DASH = '—';

const text = (i) => (IP_TEXTS[i] === undefined ? '' : IP_TEXTS[i]);
const texts = (list) => (list || []).map(text);
const day = (i) => (i >= 0 && IP_DAYS[i] !== undefined ? IP_DAYS[i] : '');
const joinOrDash = (list) => (list.length ? list.join(', ') : DASH);
const present = (parts) => parts.filter((p) => p !== '').join(', ') || DASH;

function geoOf(r) {
  return { city: text(r[F.geo_city]), region: text(r[F.geo_region]), country: text(r[F.geo_country]),
    isp: text(r[F.geo_isp]), org: text(r[F.geo_org]), as: text(r[F.geo_as]) };
}
const locationText = (g) => present([g.city, g.country]);
const ispText = (g) => g.isp || g.org || DASH;

function datesText(r) {
  const first = day(r[F.first_day]);
  const last = day(r[F.last_day]);
  if (!first) return DASH;
  return first === last ? first : first + ' → ' + last;
}

// Search texts and typed text are folded by the same rule. Final sigma folds to sigma, so a name typed in
// part ("ΟΔΥΣ") still finds the whole one ("ΟΔΥΣΣΕΥΣ").
const fold = (s) => String(s).toLowerCase().replace(/ς/g, 'σ');

// Folding is the same for a text and for its parts joined by spaces (final sigma folds to sigma whatever follows
// it), so each shared text is folded once and a row's search text is its folded fields joined.
let foldedTexts = [];
function foldedText(i) {
  let f = foldedTexts[i];
  if (f === undefined) f = foldedTexts[i] = fold(text(i));
  return f;
}
const foldedList = (list) => (list || []).map(foldedText).join(' ');

function foldedPresent(indexes) {
  let out = '';
  for (const i of indexes) {
    if (text(i) === '') continue;
    out += (out ? ', ' : '') + foldedText(i);
  }
  return out || DASH;
}

let searchTexts = [];
function searchText(i) {
  let s = searchTexts[i];
  if (s === undefined) {
    const r = IP_ROWS[i];
    const isp = text(r[F.geo_isp]) ? foldedText(r[F.geo_isp]) : text(r[F.geo_org]) ? foldedText(r[F.geo_org]) : DASH;
    // join makes one flat string; chains of + would leave ropes that every search walks.
    s = searchTexts[i] = [fold(r[F.ip] + ' ' + r[F.host]), foldedPresent([r[F.geo_city], r[F.geo_country]]), isp,
      foldedText(r[F.sender]),
      foldedList(r[F.orgs]), foldedList(r[F.domains]), foldedList(r[F.flags])].join(' ');
  }
  return s;
}

// Made in small slices after start-up, so the first keystroke in the filter finds them ready.
function prepareSearchTexts(from) {
  const end = Math.min(from + 2000, IP_ROWS.length);
  for (let i = from; i < end; i++) searchText(i);
  if (end < IP_ROWS.length) setTimeout(() => prepareSearchTexts(end), 0);
}

const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#x27;' })[c]);
const grouped = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');

const BADGE_CLASSES = new Set(['pass', 'fail', 'none', 'partial', 'warn', 'info', 'quarantine', 'reject', 'cloud', 'esp',
  'crm', 'security', 'hosting', 'government', 'unknown']);
const FLAG_LABELS = { 'high-fail': '⚠ High Fail', 'single-day-spike': '⚡ Spike', 'multi-domain': '🌐 Multi', 'total-fail': '🔴 Total Fail' };

function badge(val, cls) {
  let colour = cls || String(val).replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (!BADGE_CLASSES.has(colour)) colour = 'none';
  return '<span class="badge ' + colour + '">' + escapeHtml(val) + '</span>';
}
const flagBadges = (flags) => flags.map((f) => badge(Object.hasOwn(FLAG_LABELS, f) ? FLAG_LABELS[f] : f, 'warn')).join(' ');

// "pass" only when all of a row's mail aligned; a row that partly failed shows the share that failed, never rounded
// to 0 % or 100 %.
function authBadge(aligned, rawPass, count) {
  if (count > 0 && aligned >= count) return badge('pass', 'pass');
  if (aligned > 0) {
    const failed = count - aligned;
    const pct = (failed * 100) / count;
    const shown = pct < 1 ? '<1%' : pct > 99 ? '>99%' : Math.round(pct) + '%';
    return badge(shown + ' fail', failed * 2 > count ? 'fail' : 'partial');
  }
  if (rawPass > 0) return badge('partial', 'none');
  return badge('fail', 'fail');
}

// ---- charts ----

function donut(id, labels, data, colors) {
  if (!hasChartLib()) return null;
  return new Chart(byId(id), {
    type: 'doughnut',
    data: { labels: labels, datasets: [{ data: data, backgroundColor: colors, borderColor: '#080b10', borderWidth: 3 }] },
    options: {
      cutout: '70%',
      plugins: { legend: { position: 'bottom', labels: { boxWidth: 10, padding: 12 } } },
    },
  });
}

// The label column is as wide as the widest label measured in the font it is drawn in, at most 240 px; a longer
// label is shortened with "…" at its end. Estimating from character counts cut the first letters off
// ("icrosoft Corp.") whenever the font ran wider than the estimate.
const LABEL_MAX = 240;

function tickFont(scale) {
  return Chart.helpers.toFont(scale.options.ticks.font).string;
}

function measureLabel(scale, label) {
  const ctx = scale.ctx;
  ctx.save();
  ctx.font = tickFont(scale);
  const width = ctx.measureText(label).width;
  ctx.restore();
  return width;
}

function fitLabel(scale, label) {
  label = String(label);
  if (measureLabel(scale, label) <= LABEL_MAX) return label;
  const chars = Array.from(label);
  let keep = chars.length;
  while (keep > 1 && measureLabel(scale, chars.slice(0, keep).join('') + '…') > LABEL_MAX) keep--;
  return chars.slice(0, keep).join('') + '…';
}

function hbar(id, labels, data, colors) {
  if (!hasChartLib()) return null;
  const chart = new Chart(byId(id), {
    type: 'bar',
    data: { labels: labels, datasets: [{ data: data, backgroundColor: colors || aA, borderRadius: 4 }] },
    options: {
      indexAxis: 'y',
      plugins: { legend: { display: false }, tooltip: { mode: 'y', intersect: false } },
      scales: {
        x: { grid: { color: 'rgba(28,36,51,.8)' }, ticks: { maxTicksLimit: 6 } },
        y: {
          grid: { display: false },
          ticks: {
            font: { size: 11 },
            padding: 8,
            callback: function (value) { return fitLabel(this, this.getLabelForValue(value)); },
          },
          afterFit: (scale) => {
            const widest = labels.reduce((m, l) => Math.max(m, Math.min(measureLabel(scale, String(l)), LABEL_MAX)), 0);
            // The tick gap and a pixel for anti-aliasing on top of the text itself.
            scale.width = Math.ceil(widest) + scale.options.ticks.padding + 2;
          },
        },
      },
    },
  });
  // The web font may arrive after the first drawing and run wider than the fallback.
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(() => chart.update('none'));
  return chart;
}

// The wide charts keep their desktop shape by default, which on a phone squashes them to a line: below this
// height they take the shape that gives it instead.
const MIN_CHART_HEIGHT = 180;

function withMinHeight(canvas, options) {
  const box = canvas && canvas.parentElement;
  if (!box || !canvas.width || !canvas.height) return options;
  const style = getComputedStyle(box);
  const width = box.clientWidth - parseFloat(style.paddingLeft || 0) - parseFloat(style.paddingRight || 0);
  if (width <= 0 || width * canvas.height / canvas.width >= MIN_CHART_HEIGHT) return options;
  return Object.assign({}, options, { aspectRatio: width / MIN_CHART_HEIGHT });
}

function stackedBars(id, labels, pass, fail, radius, options) {
  const canvas = byId(id);
  // Mini charts have a height of their own in the drill-down.
  if (!canvas.classList.contains('mini-chart')) options = withMinHeight(canvas, options);
  return new Chart(canvas, {
    type: 'bar',
    data: {
      labels: labels,
      datasets: [
        { label: 'Pass', data: pass, backgroundColor: gA, borderRadius: radius },
        { label: 'Fail', data: fail, backgroundColor: rA, borderRadius: radius },
      ],
    },
    options: options,
  });
}

const CHART_IDS = ['dmarcChart', 'spfChart', 'dkimChart', 'orgChart', 'timelineChart', 'ipChart'];

// Opened without network the CDN script never arrives: say so in each chart box instead of leaving it blank.
function explainMissingCharts() {
  CHART_IDS.forEach((id) => {
    const canvas = byId(id);
    if (!canvas) return;
    canvas.style.display = 'none';
    const note = document.createElement('p');
    note.className = 'chart-offline';
    note.textContent = 'This chart needs the chart library (Chart.js) from the network, which could not be loaded. ' +
      'A page made with "Offline page" ticked in the window (--self-contained on the command line) carries it inside.';
    canvas.after(note);
  });
}

// The charts of DATA; the IP chart follows with the IP data (drawIpChart).
function drawCharts() {
  if (!hasChartLib()) {
    explainMissingCharts();
    return;
  }
  Chart.defaults.color = '#566880';
  Chart.defaults.font.family = "'JetBrains Mono',monospace";
  Chart.defaults.font.size = 11;

  const t = DATA.totals;
  donut('dmarcChart', ['Pass', 'Fail'], [t.pass, t.fail], [G, R]);
  donut('spfChart', ['Aligned', 'Not aligned'], [t.spf_aligned, t.messages - t.spf_aligned], [G, R]);
  donut('dkimChart', ['Aligned', 'Not aligned'], [t.dkim_aligned, t.messages - t.dkim_aligned], [G, R]);

  // Array sort is stable, so equal counts keep their order in DATA.
  const orgs = Object.entries(DATA.by_org || {}).sort((a, b) => b[1].count - a[1].count).slice(0, 8);
  hbar('orgChart', orgs.map((o) => o[0]), orgs.map((o) => o[1].count));

  const days = timelineDays();
  stackedBars('timelineChart', days, days.map((d) => DATA.timeline[d].pass), days.map((d) => DATA.timeline[d].fail), 2, {
    plugins: { legend: { position: 'top', labels: { boxWidth: 10 } } },
    scales: {
      x: { stacked: true, grid: { color: 'rgba(28,36,51,.5)' }, ticks: { maxTicksLimit: 20, maxRotation: 45 } },
      y: { stacked: true, grid: { color: 'rgba(28,36,51,.5)' } },
    },
  });
}

function drawIpChart() {
  if (!hasChartLib()) return;
  // Rows are written most messages first; the stable sort keeps that order for equal counts.
  const top = IP_ROWS.map((r, i) => i).sort((a, b) => IP_ROWS[b][F.count] - IP_ROWS[a][F.count]).slice(0, 15);
  stackedBars('ipChart', top.map((i) => IP_ROWS[i][F.ip]),
    top.map((i) => IP_ROWS[i][F.pass]), top.map((i) => IP_ROWS[i][F.fail]), 3, {
      indexAxis: 'y',
      plugins: { legend: { position: 'top', labels: { boxWidth: 10 } } },
      scales: {
        x: { stacked: true, grid: { color: 'rgba(28,36,51,.6)' } },
        y: { stacked: true, grid: { display: false }, ticks: { font: { size: 10 } } },
      },
    });
}

// ---- domain tabs and date range ----

function buildDomainTabs() {
  const domains = Object.keys(DATA.by_domain || {});
  if (domains.length <= 1) return;
  const bar = byId('domainTabs');
  bar.style.display = 'flex';
  const addTab = (label, filter, active) => {
    const tab = document.createElement('div');
    tab.className = active ? 'domain-tab active' : 'domain-tab';
    tab.textContent = label;
    tab.addEventListener('click', () => {
      bar.querySelectorAll('.domain-tab').forEach((t) => t.classList.remove('active'));
      tab.classList.add('active');
      activeDomain = filter;
      filterTable();
    });
    bar.appendChild(tab);
  };
  addTab('All', '', true);
  domains.forEach((d) => addTab(d + ' (' + Number(DATA.by_domain[d].count).toLocaleString() + ')', d, false));
}

function isDay(text) {
  return /^\d{4}-\d{2}-\d{2}$/.test(text) && !Number.isNaN(Date.parse(text + 'T00:00:00Z'));
}

function setDateRange() {
  const days = timelineDays();
  if (!days.length) return;
  const first = days[0];
  const last = days[days.length - 1];
  byId('dateFrom').value = isDay(first) ? first : '';
  byId('dateTo').value = isDay(last) ? last : '';
}

// ---- theme ----

function readStoredTheme() {
  try {
    return localStorage.getItem('vkTheme');
  } catch (e) {
    return null; // storage disabled (some browsers on file: pages): stay dark
  }
}

function applyTheme(light) {
  document.body.classList.toggle('light-mode', light);
  byId('themeBtn').textContent = light ? '🌙 Dark' : '☀ Light';
}

function toggleTheme() {
  const light = !document.body.classList.contains('light-mode');
  applyTheme(light);
  try {
    localStorage.setItem('vkTheme', light ? 'light' : 'dark');
  } catch (e) {
    // storage disabled: the switch still works for this visit
  }
}

// ---- tabs ----

function switchTab(name) {
  document.querySelectorAll('.nav-tab').forEach((tab, i) => tab.classList.toggle('active', TAB_NAMES[i] === name));
  document.querySelectorAll('.tab-panel').forEach((panel) => panel.classList.toggle('active', panel.id === 'tab-' + name));
  // The table could not be measured while hidden.
  if (name === 'ips') {
    fitTable();
    renderWindow(false);
  }
}

// ---- IP table ----
// Only the rows in and near view are in the document; a spacer row above and one below stand in for the rest,
// so the scroll bar stays true. Filtering and sorting work on arrays of row indexes, never on the document.

let order = []; //                         every row, in the current sort order
let view = order; //                       the rows that pass the filter, in that order
let shown = new Uint8Array(0);
const openRows = new Set(); //             rows whose drill-down is open
const rowElements = new Map(); //          row index to its tr, while kept
const drillElements = new Map(); //        row index to its drill-down tr, kept once built: it holds the chart
let rowHeights = new Float64Array(0); //   measured heights, 0 until a row has been laid out
let drillHeights = new Float64Array(0);
let rowGuess = 40;
let drillGuess = 300;
let rendered = { start: 0, end: 0, top: 0, bottom: 0 }; // the part of `view` in the document, and its pixels
let printing = false;
const KEEP_ROWS = 2000; // row elements kept beyond those in the document

const num = (v) => Number(v) || 0;

function rowElement(i) {
  let tr = rowElements.get(i);
  if (tr) return tr;
  const r = IP_ROWS[i];
  const g = geoOf(r);
  const flags = texts(r[F.flags]);
  const sender = text(r[F.sender]);
  const pct = num(r[F.pass_pct]);
  tr = document.createElement('tr');
  tr.className = flags.length ? 'ip-row suspicious' : 'ip-row';
  Object.assign(tr.dataset, {
    ip: r[F.ip], count: num(r[F.count]), pass: num(r[F.pass]), fail: num(r[F.fail]), pct: pct,
    datefrom: day(r[F.first_day]), dateto: day(r[F.last_day]), search: searchText(i), row: i,
  });
  tr.onclick = () => toggleDrilldown(tr);
  const numberCell = (n, cls) => '<td data-val="' + num(n) + '"' + (cls ? ' class="' + cls + '"' : '') + '>' + grouped(num(n)) + '</td>';
  tr.innerHTML = '<td><span class="ip-tag">' + escapeHtml(r[F.ip]) + '</span>' +
    (r[F.host] ? '<br><span class="rdns">' + escapeHtml(r[F.host]) + '</span>' : '') + '</td>' +
    '<td data-val="' + escapeHtml(sender) + '">' + escapeHtml(text(r[F.emoji])) + ' ' + escapeHtml(sender) + '</td>' +
    numberCell(r[F.count]) + numberCell(r[F.pass], 'c-pass') + numberCell(r[F.fail], 'c-fail') +
    '<td>' + authBadge(num(r[F.spf_aligned]), num(r[F.spf_pass]), num(r[F.count])) + '</td>' +
    '<td>' + authBadge(num(r[F.dkim_aligned]), num(r[F.dkim_pass]), num(r[F.count])) + '</td>' +
    '<td>' + texts(r[F.dispositions]).map((d) => badge(d)).join(' ') + '</td>' +
    '<td data-val="' + pct + '"><div class="pct-label">' + pct + '%</div><div class="bar-track"><div class="bar-fill' +
    (pct < 50 ? ' fail' : '') + '" style="width:' + pct + '%"></div></div></td>' +
    '<td class="sub-col">' + escapeHtml(locationText(g)) + '</td>' +
    '<td class="sub-col">' + escapeHtml(ispText(g)) + '</td>' +
    '<td class="sub-col">' + escapeHtml(datesText(r)) + '</td>' +
    '<td>' + flagBadges(flags) + '</td>';
  rowElements.set(i, tr);
  return tr;
}

function drillElement(i) {
  let tr = drillElements.get(i);
  if (tr) return tr;
  const r = IP_ROWS[i];
  const g = geoOf(r);
  const count = num(r[F.count]);
  const flags = texts(r[F.flags]);
  const line = (label, value) => '<div class="dd-row"><span>' + escapeHtml(label) + '</span><code>' + escapeHtml(value) + '</code></div>';
  const section = (title, body) => '<div class="dd-section"><div class="dd-title">' + title + '</div>' + body + '</div>';
  const ofCount = ' / ' + grouped(count);
  let reasons = '';
  const why = Array.isArray(r[F.fail_reasons]) ? r[F.fail_reasons] : [];
  if (num(r[F.fail]) > 0 && why.length >= 2) {
    for (let k = 0; k + 1 < why.length; k += 2) {
      const n = num(why[k + 1]);
      reasons += '<div class="dd-reason"><code>' + escapeHtml(text(why[k])) + '</code><span>' + grouped(n) +
        (n === 1 ? ' msg' : ' msgs') + '</span></div>';
    }
    reasons = section('Why it failed', reasons);
  }
  tr = document.createElement('tr');
  tr.className = 'drilldown-row';
  tr.innerHTML = '<td colspan="13"><div class="drilldown"><div class="dd-grid">' +
    section('Identity', line('Sender', text(r[F.sender])) + line('Header-From', joinOrDash(texts(r[F.header_froms]))) +
      line('Envelope-From', joinOrDash(texts(r[F.envelope_froms]))) + line('DKIM Selectors', joinOrDash(texts(r[F.dkim_selectors]))) +
      line('Domains', joinOrDash(texts(r[F.domains])))) +
    section('Network', line('rDNS', r[F.host] || DASH) + line('ISP', ispText(g)) + line('ASN', g.as || DASH) +
      line('Location', present([g.city, g.region, g.country]))) +
    section('Auth Detail', line('SPF aligned', grouped(num(r[F.spf_aligned])) + ofCount) +
      line('DKIM aligned', grouped(num(r[F.dkim_aligned])) + ofCount) + line('SPF raw pass', grouped(num(r[F.spf_pass]))) +
      line('DKIM raw pass', grouped(num(r[F.dkim_pass]))) + line('Flags', flags.length ? flags.join(', ') : 'none') +
      // Only a run that checked SPF live has this field: [result, path] for a checked IP, 0 for the others.
      (F.spf_live !== undefined && Array.isArray(r[F.spf_live]) ?
        line('SPF now (live)', text(r[F.spf_live][0]) + ': ' + text(r[F.spf_live][1])) : '')) +
    reasons +
    // The row index names the chart: ids made from IP texts could collide ("::1.2.3.4" and "::1:2:3:4").
    section('Activity Timeline', '<canvas class="mini-chart" id="mini-' + i + '" height="80"></canvas>') +
    '</div></div></td>';
  drillElements.set(i, tr);
  return tr;
}

const heightOf = (i) => (rowHeights[i] || rowGuess) + (openRows.has(i) ? drillHeights[i] || drillGuess : 0);

function spacer() {
  const tr = document.createElement('tr');
  tr.className = 'table-spacer';
  tr.innerHTML = '<td colspan="13" style="padding:0;border:0"></td>';
  return tr;
}
const topSpacer = spacer();
const bottomSpacer = spacer();

// Makes the body's children exactly `nodes`, moving only what changed: rows that stay keep their style and layout.
// Leaving rows go first; inserting before them instead would take every staying row out and put it back.
function placeRows(body, nodes) {
  const keep = new Set(nodes);
  for (let cur = body.firstChild; cur;) {
    const next = cur.nextSibling;
    if (!keep.has(cur)) cur.remove();
    cur = next;
  }
  let cur = body.firstChild;
  for (const node of nodes) {
    if (node === cur) {
      cur = cur.nextSibling;
      continue;
    }
    body.insertBefore(node, cur);
  }
}

// Puts the rows in and near view into the table body. With `keepPlace` (scrolling), the first row in view stays
// where it was on screen although rows above it have just been measured.
function renderWindow(keepPlace) {
  const body = byId('tableBody');
  const n = view.length;
  let start = 0;
  let end = n;
  let top = 0;
  if (!printing) {
    const screen = window.innerHeight;
    const bodyTop = body.getBoundingClientRect().top;
    // While the table starts below the screen, its first rows are there already for when it comes into view.
    // Every change of rows lays the whole table out again, so a scroll frame costs what the window holds: a
    // quarter screen beyond each edge keeps it small.
    const from = -bodyTop - screen / 4;
    const to = Math.max(-bodyTop, 0) + 1.25 * screen;
    let y = 0;
    let k = 0;
    for (; k < n; k++) {
      const h = heightOf(view[k]);
      if (y + h > from) break;
      y += h;
    }
    start = k;
    top = y;
    for (; k < n && y < to; k++) y += heightOf(view[k]);
    end = k;
  }

  let anchor = null;
  let anchorTop = 0;
  if (keepPlace) {
    for (const tr of body.children) {
      if (!tr.classList.contains('ip-row')) continue;
      const rect = tr.getBoundingClientRect();
      if (rect.bottom > 0) {
        anchor = tr;
        anchorTop = rect.top;
        break;
      }
    }
  }

  const nodes = [];
  if (top > 0) nodes.push(topSpacer);
  const fresh = [];
  for (let k = start; k < end; k++) {
    const i = view[k];
    nodes.push(rowElement(i));
    if (openRows.has(i)) {
      if (!drillElements.has(i)) fresh.push(i);
      nodes.push(drillElement(i));
    }
  }
  if (end < n) nodes.push(bottomSpacer);
  topSpacer.firstChild.style.height = top + 'px';
  placeRows(body, nodes);
  fresh.forEach((i) => makeMiniChart(drillElements.get(i).querySelector('canvas.mini-chart'), i));

  // Measure what is now laid out; rows never shown keep the running guess.
  let sum = 0;
  let rows = 0;
  let covered = 0;
  for (let k = start; k < end; k++) {
    const i = view[k];
    const h = rowElements.get(i).getBoundingClientRect().height;
    if (h > 0) {
      rowHeights[i] = h;
      sum += h;
      rows++;
    }
    if (openRows.has(i)) {
      const d = drillElements.get(i).getBoundingClientRect().height;
      if (d > 0) drillHeights[i] = drillGuess = d;
    }
    covered += heightOf(i);
  }
  if (rows) rowGuess = sum / rows;
  if (end < n) {
    let rest = 0;
    for (let k = end; k < n; k++) rest += heightOf(view[k]);
    bottomSpacer.firstChild.style.height = rest + 'px';
  }
  rendered = { start: start, end: end, top: top, bottom: top + covered };
  if (anchor && anchor.isConnected) {
    const shift = anchor.getBoundingClientRect().top - anchorTop;
    // Instant: the page's smooth scrolling would let the rows drift for a moment.
    if (Math.abs(shift) >= 1) window.scrollBy({ top: shift, behavior: 'instant' });
  }

  if (rowElements.size > KEEP_ROWS + (end - start)) {
    for (const i of rowElements.keys()) if (!rowElements.get(i).isConnected) rowElements.delete(i);
  }
}

// The header sticks to the top of the window by itself, unless the table is wider than its box and scrolls
// sideways: that box then holds the header, and the script moves it down with the window instead.
const tableScroll = document.querySelector('#tab-ips .table-scroll');
let sideways = false;

function fitTable() {
  const table = byId('ipTable');
  if (!tableScroll || !table.offsetWidth) return;
  const wide = table.offsetWidth > tableScroll.clientWidth + 1;
  if (wide !== sideways) {
    sideways = wide;
    tableScroll.classList.toggle('sideways', wide);
    if (!wide) table.tHead.style.transform = '';
  }
  placeHeader();
}

function placeHeader() {
  if (!sideways) return;
  const table = byId('ipTable');
  const head = table.tHead;
  const rect = table.getBoundingClientRect();
  const y = Math.max(0, Math.min(-rect.top, rect.height - head.offsetHeight));
  head.style.transform = y > 0 ? 'translateY(' + y + 'px)' : '';
}

function followScroll() {
  if (printing) return;
  placeHeader();
  const rect = byId('tableBody').getBoundingClientRect();
  if (rect.height === 0) return; // another tab is shown
  const top = -rect.top;
  const bottom = top + window.innerHeight;
  if ((top < rendered.top && rendered.start > 0) || (bottom > rendered.bottom && rendered.end < view.length)) renderWindow(true);
}

// The value a sort compares for one row: its cell's data-val, or else the cell's trimmed text. The counts are
// numbers already; a text that reads as a number (the browser's Number()) compares as one.
let NUMBER_COLUMNS = {};
function sortText(i, col) {
  const r = IP_ROWS[i];
  switch (col) {
    case 0: return (r[F.ip] + r[F.host]).trim();
    case 1: return text(r[F.sender]);
    case 11: return datesText(r);
    default: {
      const cell = rowElement(i).cells[col];
      return cell ? (cell.textContent || '').trim() : '';
    }
  }
}

// localeCompare without arguments, made once.
const collator = new Intl.Collator();

// Per column, one number per row that orders the rows as the comparison of their values would: the value itself
// when every row's value reads as a number, else the rank of its text in collator order. Only a column that mixes
// numbers and other texts keeps both and compares pair by pair.
const sortKeys = new Map();
function sortKeysOf(col) {
  let keys = sortKeys.get(col);
  if (keys) return keys;
  const n = IP_ROWS.length;
  const nums = new Float64Array(n);
  let mixed = false;
  let ranks = null;
  if (Object.hasOwn(NUMBER_COLUMNS, col)) {
    for (let i = 0; i < n; i++) nums[i] = num(IP_ROWS[i][NUMBER_COLUMNS[col]]);
  } else {
    const vals = new Array(n);
    const distinct = new Map();
    let numbers = 0;
    for (let i = 0; i < n; i++) {
      vals[i] = sortText(i, col);
      nums[i] = Number(vals[i]);
      if (!Number.isNaN(nums[i])) numbers++;
      distinct.set(vals[i], 0);
    }
    if (numbers < n) {
      const sorted = Array.from(distinct.keys()).sort(collator.compare);
      // Texts the collator counts as equal share a rank, as they would compare equal one by one.
      let rank = 0;
      sorted.forEach((v, k) => {
        if (k > 0 && collator.compare(sorted[k - 1], v) !== 0) rank++;
        distinct.set(v, rank);
      });
      ranks = new Float64Array(n);
      for (let i = 0; i < n; i++) ranks[i] = distinct.get(vals[i]);
      mixed = numbers > 0;
    }
  }
  if (mixed) {
    keys = { nums: nums, ranks: ranks };
  } else if (ranks) {
    keys = { rank: ranks, top: ranks.reduce((m, r) => (r > m ? r : m), 0) };
  } else {
    // Dense ranks of the numbers, so that a rank and a position pack into one exact double.
    const values = Float64Array.from(new Set(nums)).sort();
    const rankOf = new Map();
    values.forEach((v, k) => rankOf.set(v, k));
    keys = { rank: nums.map((v) => rankOf.get(v)), top: values.length - 1 };
  }
  sortKeys.set(col, keys);
  return keys;
}



function sortTable(col) {
  if (col === sortCol) {
    sortDir = -sortDir;
  } else {
    sortCol = col;
    sortDir = -1;
  }
  markSorted();

  const keys = sortKeysOf(col);
  const dir = sortDir;
  if (keys.rank) {
    // Rank and current position packed into one number: the engine's own numeric sort, with ties kept in
    // their current order as a stable sort keeps them.
    const n = order.length;
    const packed = new Float64Array(n);
    for (let p = 0; p < n; p++) {
      const r = keys.rank[order[p]];
      packed[p] = (dir < 0 ? keys.top - r : r) * n + p;
    }
    packed.sort();
    const sorted = new Array(n);
    for (let p = 0; p < n; p++) sorted[p] = order[packed[p] % n];
    order = sorted;
  } else {
    const { nums, ranks } = keys;
    order.sort((a, b) => {
      const na = nums[a];
      const nb = nums[b];
      const diff = !Number.isNaN(na) && !Number.isNaN(nb) ? na - nb : ranks[a] - ranks[b];
      return diff * dir;
    });
  }
  view = order.filter((i) => shown[i]);
  renderWindow(false);
}

// The sorted column says so, and in which direction.
function markSorted() {
  document.querySelectorAll('#ipTable th').forEach((th, i) => {
    const sorted = i === sortCol;
    th.classList.toggle('sorted', sorted);
    th.classList.toggle('asc', sorted && sortDir > 0);
    if (sorted) th.setAttribute('aria-sort', sortDir > 0 ? 'ascending' : 'descending');
    else th.removeAttribute('aria-sort');
  });
}

let firstDays = [];
let lastDays = [];
let lastFilter = null;
// The sender the table is narrowed to by a card's "Show all" link, as its index in IP_DATA.strings; -1 for none.
let activeSender = -1;

function filterTable() {
  const query = fold(byId('filterInput').value);
  const from = byId('dateFrom').value;
  const to = byId('dateTo').value;
  const flag = byId('flagFilter').value;
  const domain = fold(activeDomain);
  const sender = activeSender;
  const needText = query !== '' || domain !== '' || (flag !== '' && flag !== 'suspicious');

  // Typing on at the end of the search text can only narrow what is shown: look at the shown rows alone.
  const last = lastFilter;
  const narrowing = last && last.from === from && last.to === to && last.flag === flag && last.domain === domain &&
    last.sender === sender && query.includes(last.query);
  lastFilter = { query: query, from: from, to: to, flag: flag, domain: domain, sender: sender };
  const rows = narrowing ? view : order;
  const next = [];
  for (let k = 0; k < rows.length; k++) {
    const i = rows[k];
    const search = needText ? searchText(i) : '';
    // Day texts compare as text, so a row matches when its active period overlaps the range.
    const dateOk = (!from && !to) || ((!from || lastDays[i] >= from) && (!to || firstDays[i] <= to));
    const flagOk = !flag || (flag === 'suspicious' ? IP_ROWS[i][F.flags].length > 0 : search.includes(flag));
    const senderOk = sender === -1 || IP_ROWS[i][F.sender] === sender;
    const show = senderOk && search.includes(query) && dateOk && flagOk && (!domain || search.includes(domain));
    shown[i] = show ? 1 : 0;
    if (show) next.push(i);
    else openRows.delete(i); // a drill-down stays closed when its row comes back
  }
  view = next;
  byId('rowCount').textContent = next.length + ' IP' + (next.length === 1 ? '' : 's');
  renderWindow(false);
}

function makeMiniChart(canvas, i) {
  if (!hasChartLib() || !canvas || miniCharts.has(canvas.id)) return;
  const history = IP_ROWS[i][F.history];
  if (!Array.isArray(history) || history.length % 3 !== 0) {
    console.warn('Unreadable activity history for ' + canvas.id);
    return;
  }
  const dates = [];
  const pass = [];
  const fail = [];
  for (let k = 0; k < history.length; k += 3) {
    dates.push(day(history[k]));
    pass.push(num(history[k + 1]));
    fail.push(num(history[k + 2]));
  }
  miniCharts.set(canvas.id, stackedBars(canvas.id, dates, pass, fail, 2, {
    animation: false,
    plugins: { legend: { display: false } },
    scales: {
      x: { stacked: true, grid: { display: false }, ticks: { font: { size: 9 }, maxRotation: 45 } },
      y: { stacked: true, grid: { color: 'rgba(28,36,51,.5)' }, ticks: { font: { size: 9 } } },
    },
  }));
}

function toggleDrilldown(row) {
  const i = Number(row.dataset.row);
  if (!Number.isInteger(i) || !IP_ROWS[i]) return;
  if (openRows.has(i)) openRows.delete(i);
  else openRows.add(i);
  renderWindow(false);
}

window.addEventListener('scroll', followScroll, { passive: true });
window.addEventListener('resize', () => {
  fitTable();
  renderWindow(true);
});
// Paper shows every row that passes the filter.
window.addEventListener('beforeprint', () => { printing = true; renderWindow(false); });
window.addEventListener('afterprint', () => { printing = false; renderWindow(false); });

// ---- sender cards ----

function toggleSender(el) {
  const list = el.nextElementSibling;
  if (!list) return;
  const rows = list.querySelector(':scope > template');
  // The reasons above the rows stay; only the template gives way to its rows.
  if (rows) rows.replaceWith(rows.content);
  list.classList.toggle('open');
}

// A card lists its first IPs only; its link shows all of them in the IP table, with nothing else filtering it.
function showSenderIps(link) {
  const k = IP_TEXTS.indexOf(link.dataset.sender);
  activeSender = k < 0 ? -2 : k; // a name no row has shows no row
  byId('senderFilterName').textContent = link.dataset.sender;
  byId('senderFilter').hidden = false;
  byId('filterInput').value = '';
  byId('flagFilter').value = '';
  setDateRange();
  const all = document.querySelector('#domainTabs .domain-tab');
  if (all) all.click(); // filters the table
  else filterTable();
  switchTab('ips');
  byId('tab-ips').scrollIntoView({ behavior: 'instant' });
}

function clearSenderFilter() {
  activeSender = -1;
  byId('senderFilter').hidden = true;
  filterTable();
}

// ---- comparison ----

// Name to {passRate, msgs}; a repeated name keeps its first place and takes the later values.
function sendersOf(doc) {
  const senders = new Map();
  doc.querySelectorAll('.sender-card').forEach((card) => {
    const text = (cls) => {
      const el = card.querySelector('.' + cls);
      return el ? el.textContent.trim() : '';
    };
    const name = text('sender-name');
    if (name) senders.set(name, { passRate: text('pass-rate-val'), msgs: text('sender-msgs') });
  });
  return senders;
}

function span(text, colour) {
  const s = document.createElement('span');
  s.style.color = colour;
  s.textContent = text;
  return s;
}

function listLine(parts) {
  const line = document.createElement('div');
  line.style.padding = '4px 0';
  line.style.borderBottom = '1px solid var(--border)';
  line.append(...parts);
  return line;
}

function fillStats(target, doc) {
  const values = Array.from(doc.querySelectorAll('.stat-value')).slice(0, STAT_LABELS.length);
  if (!values.length) {
    target.textContent = 'Could not extract stats';
    return;
  }
  target.replaceChildren(...values.map((v, i) => {
    const line = document.createElement('div');
    line.append(span(STAT_LABELS[i] + ': ', 'var(--sub)'), v.textContent.trim());
    return line;
  }));
}

function fillList(target, lines, emptyText) {
  if (lines.length) target.replaceChildren(...lines);
  else target.replaceChildren(span(emptyText, 'var(--sub)'));
}

function renderComparison(other) {
  const a = sendersOf(document);
  const b = sendersOf(other);
  fillStats(byId('cmpStatsA'), document);
  fillStats(byId('cmpStatsB'), other);

  const senderLine = (mark, colour, name, s) =>
    listLine([span(mark, colour), name + ' — ' + s.msgs + ' msgs, ' + s.passRate + ' pass']);
  const added = [];
  b.forEach((s, name) => { if (!a.has(name)) added.push(senderLine('+ ', 'var(--green)', name, s)); });
  const removed = [];
  a.forEach((s, name) => { if (!b.has(name)) removed.push(senderLine('- ', 'var(--red)', name, s)); });
  const changed = [];
  a.forEach((s, name) => {
    const t = b.get(name);
    if (t && t.passRate !== s.passRate) {
      changed.push(listLine([name + ': ', span(s.passRate, 'var(--sub)'), ' → ', span(t.passRate, 'var(--accent)')]));
    }
  });
  fillList(byId('cmpNewSenders'), added, 'No new senders');
  fillList(byId('cmpRemovedSenders'), removed, 'No removed senders');
  fillList(byId('cmpPassChanges'), changed, 'No pass rate changes detected');
}

function loadCompare(event) {
  const input = byId('compareFile');
  const file = input.files && input.files[0];
  if (!file) return;
  byId('compareFileName').textContent = file.name;
  const reader = new FileReader();
  reader.onload = () => {
    try {
      // A parsed document is inert: its scripts never run and nothing of it is loaded.
      const other = new DOMParser().parseFromString(String(reader.result), 'text/html');
      renderComparison(other);
    } catch (e) {
      alert(COMPARE_ERROR);
      return;
    }
    byId('compareResults').style.display = 'block';
  };
  reader.onerror = () => alert(COMPARE_ERROR);
  reader.readAsText(file, 'UTF-8');
}

function clearCompare() {
  byId('compareFile').value = '';
  byId('compareFileName').textContent = 'No file selected';
  byId('compareResults').style.display = 'none';
}

// ---- CSV download ----

function exportCSV() {
  const url = URL.createObjectURL(new Blob([CSV_DATA], { type: 'text/csv;charset=utf-8;' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = 'dmarc_report.csv';
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}

// ---- start-up ----

// Reads IP_DATA, once the script that defines it has been parsed, and shows the IP chart and table.
function startIpTable() {
  F = Object.fromEntries(IP_DATA.fields.map((name, k) => [name, k]));
  IP_TEXTS = IP_DATA.strings;
  IP_DAYS = IP_DATA.dates;
  IP_ROWS = IP_DATA.rows;
  const n = IP_ROWS.length;
  foldedTexts = new Array(IP_TEXTS.length);
  searchTexts = new Array(n);
  order = IP_ROWS.map((r, i) => i);
  shown = new Uint8Array(n).fill(1);
  rowHeights = new Float64Array(n);
  drillHeights = new Float64Array(n);
  NUMBER_COLUMNS = { 2: F.count, 3: F.pass, 4: F.fail, 8: F.pass_pct };
  firstDays = IP_ROWS.map((r) => day(r[F.first_day]));
  lastDays = IP_ROWS.map((r) => day(r[F.last_day]));
  sortKeys.clear();
  rowElements.clear();
  drillElements.clear();
  openRows.clear();
  lastFilter = null;
  drawIpChart();
  filterTable();
  setTimeout(() => prepareSearchTexts(0), 0);
}

drawCharts();
buildDomainTabs();
setDateRange();
if (readStoredTheme() === 'light') applyTheme(true);
markSorted();

// Behaviour of the report page: charts, tabs, the IP table, sender cards, the comparison with
// another report, the theme switch and the CSV download. DATA and CSV_DATA are defined just
// before this code. Everything works on what the page already holds; nothing is sent anywhere.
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

function ipRows() {
  return Array.from(document.querySelectorAll('#tableBody tr.ip-row'));
}

function drilldownOf(row) {
  const next = row.nextElementSibling;
  return next && next.classList.contains('drilldown-row') ? next : null;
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

function hbar(id, labels, data, colors) {
  if (!hasChartLib()) return null;
  const longest = labels.reduce((m, l) => Math.max(m, Array.from(String(l)).length), 0);
  // The column holds the labels plus their 8 px tick gap; without the gap the first letters were cut off.
  const labelWidth = Math.min(longest * 6.5, 240) + 8;
  return new Chart(byId(id), {
    type: 'bar',
    data: { labels: labels, datasets: [{ data: data, backgroundColor: colors || aA, borderRadius: 4 }] },
    options: {
      indexAxis: 'y',
      plugins: { legend: { display: false }, tooltip: { mode: 'y', intersect: false } },
      scales: {
        x: { grid: { color: 'rgba(28,36,51,.8)' }, ticks: { maxTicksLimit: 6 } },
        y: {
          grid: { display: false },
          ticks: { font: { size: 11 }, padding: 8 },
          afterFit: (scale) => { scale.width = labelWidth; },
        },
      },
    },
  });
}

function stackedBars(id, labels, pass, fail, radius, options) {
  return new Chart(byId(id), {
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

function drawCharts() {
  if (!hasChartLib()) return;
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

  const top = ipRows().sort((a, b) => Number(b.dataset.count) - Number(a.dataset.count)).slice(0, 15);
  stackedBars('ipChart', top.map((r) => r.dataset.ip),
    top.map((r) => Number(r.dataset.pass)), top.map((r) => Number(r.dataset.fail)), 3, {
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
}

// ---- IP table ----

function cellValue(row, col) {
  const cell = row.cells[col];
  if (!cell) return '';
  if (cell.hasAttribute('data-val')) return cell.getAttribute('data-val');
  return (cell.textContent || '').trim();
}

function sortTable(col) {
  if (col === sortCol) {
    sortDir = -sortDir;
  } else {
    sortCol = col;
    sortDir = -1;
  }
  document.querySelectorAll('th').forEach((th, i) => th.classList.toggle('sorted', i === col));

  const body = byId('tableBody');
  const pairs = ipRows().map((row) => ({ row: row, drill: drilldownOf(row), val: cellValue(row, col) }));
  pairs.sort((a, b) => {
    const na = Number(a.val);
    const nb = Number(b.val);
    const diff = !Number.isNaN(na) && !Number.isNaN(nb) ? na - nb : a.val.localeCompare(b.val);
    return diff * sortDir;
  });
  for (const p of pairs) {
    body.appendChild(p.row);
    if (p.drill) body.appendChild(p.drill);
  }
}

function filterTable() {
  const query = byId('filterInput').value.toLowerCase();
  const from = byId('dateFrom').value;
  const to = byId('dateTo').value;
  const flag = byId('flagFilter').value;
  const domain = activeDomain.toLowerCase();

  let shown = 0;
  for (const row of ipRows()) {
    const search = row.dataset.search || '';
    const dateFrom = row.dataset.datefrom || '';
    const dateTo = row.dataset.dateto || '';
    // Day texts compare as text, so a row matches when its active period overlaps the range.
    const dateOk = (!from && !to) || ((!from || dateTo >= from) && (!to || dateFrom <= to));
    const flagOk = !flag || (flag === 'suspicious' ? row.classList.contains('suspicious') : search.includes(flag));
    const show = search.includes(query) && dateOk && flagOk && (!domain || search.includes(domain));

    row.style.display = show ? '' : 'none';
    const drill = drilldownOf(row);
    if (!show && drill) drill.style.display = 'none';
    if (show) shown++;
  }
  byId('rowCount').textContent = shown + ' IP' + (shown === 1 ? '' : 's');
}

function makeMiniChart(canvas) {
  if (!hasChartLib() || miniCharts.has(canvas.id)) return;
  let history;
  try {
    history = JSON.parse(canvas.getAttribute('data-history') || '[]');
    if (!Array.isArray(history)) throw new TypeError('history is not a list');
  } catch (e) {
    console.warn('Unreadable activity history for ' + canvas.id + ':', e);
    return;
  }
  const pass = new Map();
  const fail = new Map();
  for (const h of history) {
    pass.set(h.date, (pass.get(h.date) || 0) + (Number(h.pass) || 0));
    fail.set(h.date, (fail.get(h.date) || 0) + (Number(h.fail) || 0));
  }
  const dates = Array.from(pass.keys()).sort();
  miniCharts.set(canvas.id, stackedBars(canvas.id, dates, dates.map((d) => pass.get(d)), dates.map((d) => fail.get(d)), 2, {
    animation: false,
    plugins: { legend: { display: false } },
    scales: {
      x: { stacked: true, grid: { display: false }, ticks: { font: { size: 9 }, maxRotation: 45 } },
      y: { stacked: true, grid: { color: 'rgba(28,36,51,.5)' }, ticks: { font: { size: 9 } } },
    },
  }));
}

function toggleDrilldown(row) {
  const drill = drilldownOf(row);
  if (!drill) return;
  if (drill.style.display !== 'none') {
    drill.style.display = 'none';
    return;
  }
  // Clearing the inline style (rather than forcing table-row) leaves print styles free to hide it.
  drill.style.display = '';
  drill.querySelectorAll('canvas.mini-chart').forEach(makeMiniChart);
}

// ---- sender cards ----

function toggleSender(el) {
  const list = el.nextElementSibling;
  if (list) list.classList.toggle('open');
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

drawCharts();
buildDomainTabs();
setDateRange();
if (readStoredTheme() === 'light') applyTheme(true);
filterTable();

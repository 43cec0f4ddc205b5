// A year of a large domain as a report page in headless Chromium: the page's bytes, the time until the charts are
// drawn, the time from each action (opening the biggest sender card and its "Show all" link, switching tabs, a
// keystroke in the filter, clearing it, sorting, a domain tab, the date range, the flag filter) to the next frame,
// and the longest frame while wheel-scrolling the open card and the IP table. Prints figures against the targets;
// never fails on time.
//
// Usage: node bench/page_bench.mjs [--binary PATH] [--page FILE] [--ips N] [--records N] [--runs N] [--write FILE]
//   --binary   the velmorakist binary that writes the page (default $VK_BINARY, else build-rel/ or build/)
//   --page     measure an existing page instead of writing one
//   --ips      sending IPs (default 30,000); --records: records over a year (default 600,000)
//   --write    only write the page to this path, and stop
// playwright-core and chart.js@4.4.1 come from tests/report/browser/node_modules, or $VK_NODE_MODULES.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const IPS = Number(opt('--ips', 30000));
const RECORDS = Number(opt('--records', 600000));
const RUNS = Number(opt('--runs', 3));
const nodeModules = process.env.VK_NODE_MODULES || path.join(root, 'tests', 'report', 'browser', 'node_modules');
const require = createRequire(path.join(nodeModules, 'noop.js'));
const { chromium } = require('playwright-core');

const CHART_URL = 'https://cdn.jsdelivr.net/npm/chart.js@4.4.1/dist/chart.umd.js';
const CHART_FILE = path.join(nodeModules, 'chart.js', 'dist', 'chart.umd.js');
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-page-bench-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

function binaryPath() {
  const given = opt('--binary', process.env.VK_BINARY);
  if (given) return given;
  for (const dir of ['build-rel', 'build']) {
    const p = path.join(root, dir, 'velmorakist');
    if (fs.existsSync(p)) return p;
  }
  throw new Error('no velmorakist binary: pass --binary');
}

// Reports of 500 records, one a day round the year, for two domains from seven organisations. Record j is sent by
// IP j mod IPS, so each IP appears in RECORDS / IPS records spread over the year; a fifth of the IPs fail.
function writeReports(folder) {
  const perReport = 500;
  const reports = Math.ceil(RECORDS / perReport);
  for (let r = 0; r < reports; r++) {
    const begin = 1704067200 + 86400 * (r % 365);
    const domain = r % 4 === 0 ? 'example.org' : 'example.com';
    const rows = [];
    for (let j = r * perReport; j < Math.min(RECORDS, (r + 1) * perReport); j++) {
      const i = j % IPS;
      const ip = i % 4 === 0 ? `2001:db8::${i.toString(16)}` : `198.${18 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}`;
      const pass = i % 5 !== 0;
      const res = pass ? 'pass' : 'fail';
      const auth = pass ? domain : 'unrelated.invalid';
      rows.push(`<record><row><source_ip>${ip}</source_ip><count>${1 + ((i * 7 + r) % 300)}</count>` +
        `<policy_evaluated><disposition>${pass ? 'none' : 'quarantine'}</disposition><dkim>${res}</dkim><spf>${res}</spf></policy_evaluated></row>` +
        `<identifiers><header_from>${domain}</header_from></identifiers><auth_results><dkim><domain>${auth}</domain>` +
        `<selector>s${i % 3}</selector><result>${res}</result></dkim><spf><domain>${auth}</domain><result>${res}</result></spf></auth_results></record>`);
    }
    fs.writeFileSync(path.join(folder, `report-${String(r).padStart(5, '0')}.xml`),
      `<?xml version="1.0" encoding="UTF-8"?>\n<feedback><report_metadata><org_name>Receiver ${r % 7}</org_name>` +
      `<report_id>${r}</report_id><date_range><begin>${begin}</begin><end>${begin + 86399}</end></date_range></report_metadata>` +
      `<policy_published><domain>${domain}</domain><p>none</p></policy_published>\n${rows.join('\n')}\n</feedback>\n`);
  }
}

function makePage() {
  const folder = path.join(scratch, 'reports');
  fs.mkdirSync(folder);
  writeReports(folder);
  const out = path.join(scratch, 'page.html');
  const t0 = performance.now();
  execFileSync(binaryPath(), [folder, '--output', out, '--no-geo', '--no-rdns', '--no-dns'], { stdio: 'pipe' });
  console.log(`page written by ${binaryPath()} in ${((performance.now() - t0) / 1000).toFixed(2)} s`);
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(browser, file) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url === CHART_URL) return route.fulfill({ path: CHART_FILE, contentType: 'application/javascript' });
    if (url.startsWith('file:')) return route.continue();
    return route.abort();
  });
  // Watched from the first frame on: the charts can be drawn while the rest of the page is still being read.
  await page.addInitScript(() => {
    const watch = () => {
      if (typeof Chart !== 'undefined' && Object.keys(Chart.instances).length > 0) window.__chartsFrame = performance.now();
      else requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  });
  await page.goto('file://' + file, { waitUntil: 'load', timeout: 120000 });
  // Times are the page's own, from the start of navigation.
  const nav = await page.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0];
    return { dcl: n.domContentLoadedEventEnd, load: n.loadEventEnd };
  });
  // The first frame after the charts exist is their first drawing; Chart.js then animates them for about a second.
  const drawn = await page.waitForFunction(() => window.__chartsFrame, null, { polling: 'raf', timeout: 60000 })
    .then((h) => h.jsonValue());
  const charts = await page.waitForFunction(() => {
    if (typeof Chart === 'undefined') return false;
    const all = Object.values(Chart.instances);
    if (all.length === 0) return false;
    return all.every((c) => !Chart.animator.running(c)) ? { count: all.length, t: performance.now() } : false;
  }, null, { polling: 'raf', timeout: 60000 }).then((h) => h.jsonValue());
  const rows = await page.evaluate(() => (typeof IP_ROWS !== 'undefined' ? IP_ROWS.length
    : document.querySelectorAll('#tableBody tr.ip-row').length));

  // From the start of a key's handling, or of an action run in the page, to the task after the next frame:
  // rAF callbacks run before the frame's style and layout, the task after it once they are done.
  await page.evaluate(() => {
    window.__frames = [];
    window.__afterFrame = (t0) => requestAnimationFrame(() => setTimeout(() => window.__frames.push(performance.now() - t0), 0));
    document.getElementById('filterInput').addEventListener('keydown', () => window.__afterFrame(performance.now()), true);
  });
  const nextFrame = async () => {
    const n = await page.evaluate(() => window.__frames.length);
    await page.waitForFunction((k) => window.__frames.length > k, n - 1, { polling: 'raf' });
    return page.evaluate(() => window.__frames[window.__frames.length - 1]);
  };
  const act = async (code) => {
    await page.evaluate((c) => { const t0 = performance.now(); (0, eval)(c); window.__afterFrame(t0); }, code);
    return nextFrame();
  };
  // A fixed amount of work, timed in the page: on a machine shared with other jobs it shows how much slower
  // than usual the figures around it ran.
  const calibration = await page.evaluate(() => {
    const t0 = performance.now();
    let x = 0;
    for (let i = 0; i < 2e7; i++) x = (x + i * 7) % 1000003;
    window.__calib = x;
    return performance.now() - t0;
  });
  // The longest gap between frames while the wheel scrolls `steps` times by `dy` pixels.
  const scrollFrames = async (steps, dy) => {
    await page.mouse.move(700, 450);
    await page.evaluate(() => {
      window.__gaps = [];
      window.__scrolling = true;
      let last = performance.now();
      const tick = (t) => {
        window.__gaps.push(t - last);
        last = t;
        if (window.__scrolling) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    for (let k = 0; k < steps; k++) {
      await page.mouse.wheel(0, dy);
      await page.waitForTimeout(30);
    }
    await page.waitForTimeout(200);
    return page.evaluate(() => {
      window.__scrolling = false;
      return Math.max(...window.__gaps.slice(1));
    });
  };
  const frames = { senderCard: [], showAll: [], tabs: [], keystroke: [], clear: [], sort: [], domainTab: [], dateRange: [], flag: [] };
  const scrolls = {};

  // The card with the most IPs, opened from the top of the page and scrolled through.
  const biggest = await page.evaluate(() => {
    let best = 0;
    let most = -1;
    document.querySelectorAll('.sender-card').forEach((card, k) => {
      const n = parseInt((card.querySelector('.sender-meta') || {}).textContent, 10) || 0;
      if (n > most) { most = n; best = k; }
    });
    window.scrollTo({ top: 0, behavior: 'instant' });
    return { index: best, ips: most };
  });
  frames.senderCard.push(await act(`document.querySelectorAll('.sender-card .sender-header')[${biggest.index}].click();`));
  await page.evaluate((k) => document.querySelectorAll('.sender-card')[k].scrollIntoView({ behavior: 'instant' }), biggest.index);
  scrolls.senderCard = await scrollFrames(20, 600);
  frames.senderCard.push(await act(`document.querySelectorAll('.sender-card .sender-header')[${biggest.index}].click();`));
  frames.senderCard.push(await act(`document.querySelectorAll('.sender-card .sender-header')[${biggest.index}].click();`));
  const hasShowAll = await page.evaluate(() => document.querySelector('.sender-card .show-all') !== null);
  if (hasShowAll) {
    frames.showAll.push(await act(`document.querySelectorAll('.sender-card')[${biggest.index}].querySelector('.show-all').click();`));
    frames.showAll.push(await act("document.querySelector('#senderFilter button').click();"));
  }
  for (const tab of ['senders', 'ips', 'health', 'senders', 'ips']) frames.tabs.push(await act(`switchTab('${tab}');`));
  await page.evaluate(() => document.getElementById('filterInput').scrollIntoView({ behavior: 'instant' }));
  scrolls.ipTable = await scrollFrames(40, 600);
  await page.evaluate(() => document.getElementById('filterInput').scrollIntoView({ behavior: 'instant' }));
  await page.click('#filterInput');
  for (const key of ['1', '9', '8', '.']) {
    await page.keyboard.press(key);
    frames.keystroke.push(await nextFrame());
  }
  frames.clear.push(await act("const f = document.getElementById('filterInput'); f.value = ''; f.dispatchEvent(new Event('input'));"));
  for (const col of [2, 2, 1, 0, 8, 11]) frames.sort.push(await act(`document.querySelectorAll('th')[${col}].click();`));
  for (const n of [1, 0]) frames.domainTab.push(await act(`document.querySelectorAll('#domainTabs .domain-tab')[${n}]?.click();`));
  frames.dateRange.push(await act("const d = document.getElementById('dateFrom'); d.value = '2024-06-01'; d.dispatchEvent(new Event('change'));"));
  for (const v of ['suspicious', 'high-fail', '']) {
    frames.flag.push(await act(`const s = document.getElementById('flagFilter'); s.value = '${v}'; s.dispatchEvent(new Event('change'));`));
  }
  await page.close();
  return { nav, drawn, charts, rows, frames, scrolls, biggest, hasShowAll, errors, calibration };
}

const file = opt('--page') || makePage();
if (opt('--write')) {
  fs.copyFileSync(file, opt('--write'));
  process.exit(0);
}
console.log(`page ${file}: ${fs.statSync(file).size} bytes (${(fs.statSync(file).size / 1e6).toFixed(1)} MB)`);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
const ms = (xs) => `median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms`;
for (let run = 1; run <= RUNS; run++) {
  const m = await measure(browser, file);
  const f = m.frames;
  console.log(`run ${run}: ${m.rows} IPs; DOMContentLoaded ${(m.nav.dcl / 1000).toFixed(2)} s, load ${(m.nav.load / 1000).toFixed(2)} s, ` +
    `${m.charts.count} charts drawn at ${(m.drawn / 1000).toFixed(2)} s, animations settled at ${(m.charts.t / 1000).toFixed(2)} s`);
  console.log(`  next frame after: opening/closing the biggest sender card (${m.biggest.ips} IPs) ${ms(f.senderCard)}; ` +
    (m.hasShowAll ? `its "Show all" link and clearing its sender filter ${ms(f.showAll)}; ` : 'no "Show all" link; ') +
    `switching tabs ${ms(f.tabs)}; keystroke ${ms(f.keystroke)}; clearing the filter ${ms(f.clear)}; sort ${ms(f.sort)}; ` +
    `domain tab ${ms(f.domainTab)}; date range ${ms(f.dateRange)}; flag filter ${ms(f.flag)}`);
  console.log(`  longest frame while wheel-scrolling: the open sender card ${m.scrolls.senderCard.toFixed(1)} ms, ` +
    `the IP table ${m.scrolls.ipTable.toFixed(1)} ms; calibration loop ${m.calibration.toFixed(1)} ms, ` +
    `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} CPUs` +
    (m.errors.length ? `; page errors: ${m.errors.join(' | ')}` : ''));
  const actions = Object.values(f).flat();
  const worstAction = Math.max(...actions);
  const worstScroll = Math.max(m.scrolls.senderCard, m.scrolls.ipTable);
  console.log(`  targets: charts drawn ${(m.drawn / 1000).toFixed(2)} s (<= 2 s: ${m.drawn <= 2000 ? 'met' : 'MISSED'}); ` +
    `slowest action ${worstAction.toFixed(1)} ms (<= 200 ms: ${worstAction <= 200 ? 'met' : 'MISSED'}); ` +
    `longest scroll frame ${worstScroll.toFixed(1)} ms (<= 100 ms: ${worstScroll <= 100 ? 'met' : 'MISSED'})`);
}
await browser.close();

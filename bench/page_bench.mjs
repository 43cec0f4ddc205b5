// Opens a report page of 5,000 IPs in headless Chromium: time until the charts are drawn, and the time of one
// filterTable() call per keystroke in the filter box. Prints figures; never fails on time.
//
// Usage: node bench/page_bench.mjs [--binary PATH] [--page FILE] [--ips N] [--runs N]
//   --binary  the velmorakist binary that writes the page (default $VK_BINARY, else build-rel/ or build/)
//   --page    measure an existing page instead of writing one
//   --write   only write the page to this path, and stop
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
const IPS = Number(opt('--ips', 5000));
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

// 50 reports over 14 days; every IP appears in one or two of them, a fifth of them failing.
function writeReports(folder) {
  const perReport = Math.ceil((IPS * 1.5) / 50);
  for (let r = 0; r < 50; r++) {
    const begin = 1704067200 + 86400 * (r % 14);
    const rows = [];
    for (let k = 0; k < perReport; k++) {
      const i = (r * perReport + k) % IPS;
      const ip = i % 4 === 0 ? `2001:db8::${i.toString(16)}` : `198.${18 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}`;
      const pass = i % 5 !== 0;
      const res = pass ? 'pass' : 'fail';
      const auth = pass ? 'example.com' : 'unrelated.invalid';
      rows.push(`<record><row><source_ip>${ip}</source_ip><count>${1 + ((i * 7 + r) % 300)}</count>` +
        `<policy_evaluated><disposition>${pass ? 'none' : 'quarantine'}</disposition><dkim>${res}</dkim><spf>${res}</spf></policy_evaluated></row>` +
        `<identifiers><header_from>example.com</header_from></identifiers><auth_results><dkim><domain>${auth}</domain>` +
        `<selector>s${i % 3}</selector><result>${res}</result></dkim><spf><domain>${auth}</domain><result>${res}</result></spf></auth_results></record>`);
    }
    fs.writeFileSync(path.join(folder, `report-${String(r).padStart(2, '0')}.xml`),
      `<?xml version="1.0" encoding="UTF-8"?>\n<feedback><report_metadata><org_name>Receiver ${r % 7}</org_name>` +
      `<report_id>${r}</report_id><date_range><begin>${begin}</begin><end>${begin + 86399}</end></date_range></report_metadata>` +
      `<policy_published><domain>example.com</domain><p>none</p></policy_published>\n${rows.join('\n')}\n</feedback>\n`);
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
  await page.goto('file://' + file, { waitUntil: 'load', timeout: 120000 });
  // Times are the page's own, from the start of navigation.
  const nav = await page.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0];
    return { dcl: n.domContentLoadedEventEnd, load: n.loadEventEnd };
  });
  // Polled once per frame: the first frame after the charts exist is their first drawing; Chart.js then
  // animates them for about a second.
  const drawn = await page.waitForFunction(
    () => typeof Chart !== 'undefined' && Object.keys(Chart.instances).length > 0 && performance.now(),
    null, { polling: 'raf', timeout: 60000 }).then((h) => h.jsonValue());
  const charts = await page.waitForFunction(() => {
    if (typeof Chart === 'undefined') return false;
    const all = Object.values(Chart.instances);
    if (all.length === 0) return false;
    return all.every((c) => !Chart.animator.running(c)) ? { count: all.length, t: performance.now() } : false;
  }, null, { polling: 'raf', timeout: 60000 }).then((h) => h.jsonValue());
  const rows = await page.evaluate(() => document.querySelectorAll('#tableBody tr.ip-row').length);

  // Each keystroke runs filterTable() once through the input's handler; the wrapper times the call and
  // the frame that shows its result.
  await page.evaluate(() => {
    const inner = window.filterTable;
    window.__calls = [];
    window.filterTable = function () {
      const t0 = performance.now();
      const r = inner.apply(this, arguments);
      const call = performance.now() - t0;
      // rAF callbacks run before the frame's style and layout; the task after it runs once they are done.
      requestAnimationFrame(() => setTimeout(() => window.__calls.push({ call, frame: performance.now() - t0 }), 0));
      return r;
    };
  });
  const tab = await page.$('.tab[data-tab="ips"], [onclick*="ips"]');
  if (tab) await tab.click();
  await page.click('#filterInput');
  for (const key of ['1', '9', '8', '.', 'Backspace', 'Backspace', 'Backspace', 'Backspace']) {
    await page.keyboard.press(key);
    await page.waitForFunction((n) => window.__calls.length >= n, null, { polling: 'raf' });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
  const calls = await page.evaluate(() => window.__calls);
  await page.close();
  return { nav, drawn, charts, rows, calls, errors };
}

const file = opt('--page') || makePage();
if (opt('--write')) {
  fs.copyFileSync(file, opt('--write'));
  process.exit(0);
}
console.log(`page ${file}: ${(fs.statSync(file).size / 1e6).toFixed(1)} MB`);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
for (let run = 1; run <= RUNS; run++) {
  const m = await measure(browser, file);
  const call = m.calls.map((c) => c.call);
  const frame = m.calls.map((c) => c.frame);
  console.log(`run ${run}: ${m.rows} IP rows; DOMContentLoaded ${(m.nav.dcl / 1000).toFixed(2)} s, load ${(m.nav.load / 1000).toFixed(2)} s, ` +
    `${m.charts.count} charts drawn at ${(m.drawn / 1000).toFixed(2)} s, animations settled at ${(m.charts.t / 1000).toFixed(2)} s; ` +
    `filterTable() per keystroke: median ${median(call).toFixed(1)} ms, max ${Math.max(...call).toFixed(1)} ms ` +
    `(to the next frame: median ${median(frame).toFixed(1)} ms, max ${Math.max(...frame).toFixed(1)} ms)` +
    (m.errors.length ? `; page errors: ${m.errors.join(' | ')}` : ''));
}
await browser.close();

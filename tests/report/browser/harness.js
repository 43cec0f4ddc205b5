'use strict';
// Shared helpers of the report page tests: small aggregate reports written per case, pages made by
// the real velmorakist binary, and Chromium pages that fail the test on any script error.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BINARY = process.env.VK_BINARY;
const CHART_URL = 'https://cdn.jsdelivr.net/npm/chart.js@4.4.1/dist/chart.umd.js';
const CHART_FILE = path.join(__dirname, 'node_modules', 'chart.js', 'dist', 'chart.umd.js');
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-page-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
let pageSerial = 0;

function xmlText(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const dayStamp = (day) => Math.floor(Date.parse(day + 'T00:00:00Z') / 1000);

// A record passes DMARC when its DKIM domain is the From domain itself; a failing one is signed and
// sent by an unrelated domain, so neither identifier aligns.
function recordXml(r, domain) {
  const from = r.headerFrom || domain;
  const pass = r.pass !== false;
  const authDomain = pass ? from : 'unrelated.invalid';
  const result = pass ? 'pass' : 'fail';
  return `  <record>
    <row>
      <source_ip>${xmlText(r.ip)}</source_ip>
      <count>${r.count}</count>
      <policy_evaluated><disposition>${xmlText(r.disposition || 'none')}</disposition><dkim>${result}</dkim><spf>${result}</spf></policy_evaluated>
    </row>
    <identifiers><header_from>${xmlText(from)}</header_from><envelope_from>${xmlText(r.envelopeFrom || from)}</envelope_from></identifiers>
    <auth_results>
      <dkim><domain>${xmlText(authDomain)}</domain><selector>${xmlText(r.selector || 's1')}</selector><result>${result}</result></dkim>
      <spf><domain>${xmlText(authDomain)}</domain><result>${result}</result></spf>
    </auth_results>
  </record>`;
}

/** One aggregate report document: `records` are {ip, count, pass, headerFrom, envelopeFrom, selector, disposition}. */
function reportXml({ org = 'Receiver Example', domain = 'example.com', day = '2024-01-01', policy = 'none', records = [] }) {
  const begin = dayStamp(day);
  return `<?xml version="1.0" encoding="UTF-8"?>
<feedback>
  <report_metadata>
    <org_name>${xmlText(org)}</org_name>
    <email>noreply@receiver.example</email>
    <report_id>${begin}-${Math.random().toString(36).slice(2)}</report_id>
    <date_range><begin>${begin}</begin><end>${begin + 86399}</end></date_range>
  </report_metadata>
  <policy_published><domain>${xmlText(domain)}</domain><adkim>r</adkim><aspf>r</aspf><p>${policy}</p><pct>100</pct></policy_published>
${records.map((r) => recordXml(r, domain)).join('\n')}
</feedback>
`;
}

/**
 * Writes the reports into a fresh folder, runs the binary on it without any network lookup and
 * returns the path of the page it wrote. `domain` is passed as the domain filter when given, `args`
 * are added to the command line.
 */
function buildPage(reports, { domain, args: extra = [] } = {}) {
  assert.ok(BINARY, 'VK_BINARY must name the velmorakist binary');
  const dir = path.join(scratch, `case-${++pageSerial}`);
  const folder = path.join(dir, 'reports');
  fs.mkdirSync(folder, { recursive: true });
  reports.forEach((r, i) => fs.writeFileSync(path.join(folder, `report-${String(i).padStart(3, '0')}.xml`), reportXml(r)));
  const output = path.join(dir, 'report.html');
  const args = [folder, '--output', output, '--no-geo', '--no-rdns', '--no-dns'];
  if (domain !== undefined) args.push('--domain', domain);
  args.push(...extra);
  execFileSync(BINARY, args, {
    stdio: 'pipe',
    // Belt and braces: the switches above already keep every lookup off.
    env: { ...process.env, VELMORAKIST_GEO_HOST: '127.0.0.1:9', VELMORAKIST_DNS_HOST: '127.0.0.1:9' },
  });
  return output;
}

/** A copy of a page file with some text replaced, for comparison inputs that the binary cannot make. */
function editedCopy(file, edit) {
  const out = path.join(scratch, `edited-${++pageSerial}.html`);
  fs.writeFileSync(out, edit(fs.readFileSync(file, 'utf8')));
  return out;
}

/** A copy of a page with `code` run right after its data is parsed, for data that the binary cannot write. */
function withScript(file, code) {
  return editedCopy(file, (html) => {
    const at = html.indexOf('\n', html.indexOf('const IP_DATA = JSON.parse('));
    assert.ok(at > 0, 'the page has no IP data');
    return html.slice(0, at + 1) + code + '\n' + html.slice(at + 1);
  });
}

function launch() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
}

/**
 * Opens a page file in a fresh context. Chart.js is served from node_modules under its CDN address
 * (`chart`: 'serve'), refused ('block') or served with altered bytes ('tamper'); every other outside
 * request (the web fonts) is refused. Page errors, unexpected console errors and dialogs are
 * collected in `problems`; `expectConsole` lists patterns of console errors that are expected.
 */
async function openPage(browser, file, { chart = 'serve', viewport, expectConsole = [] } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 900 }, locale: 'en-US', acceptDownloads: true });
  const refused = new Set();
  await context.route(/^(https?|wss?):/, async (route) => {
    const url = route.request().url();
    if (url === CHART_URL && chart !== 'block') {
      let body = fs.readFileSync(CHART_FILE);
      if (chart === 'tamper') body = Buffer.concat([body, Buffer.from('\n;window.__tampered = true;\n')]);
      await route.fulfill({ status: 200, contentType: 'application/javascript', headers: { 'Access-Control-Allow-Origin': '*' }, body });
      return;
    }
    refused.add(url);
    await route.abort();
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const text = m.text();
    const where = m.location().url || '';
    if (text.startsWith('Failed to load resource') && refused.has(where)) return;
    if (expectConsole.some((re) => re.test(text))) return;
    problems.push(`console error: ${text} (${where})`);
  });
  await page.goto('file://' + file);
  return { page, context, problems, refused };
}

/** Runs `fn(page, extra)` on an opened page and then checks that nothing went wrong on it. */
async function withPage(browser, file, options, fn) {
  const opened = await openPage(browser, file, options);
  try {
    await fn(opened.page, opened);
    assert.deepEqual(opened.problems, [], 'the page reported problems');
  } finally {
    await opened.context.close();
  }
}

module.exports = { buildPage, editedCopy, launch, openPage, withPage, withScript };

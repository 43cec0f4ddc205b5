'use strict';
// The health tab's DKIM key and DMARC record tables, from a run whose lookups NSD on 127.0.0.1 answers with
// zones written here, at desktop and phone width.

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { launch, withPage } = require('./harness');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-dns-page-'));
let nsd;
let browser;
let file;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// A zone line with the record cut into the 255-byte strings of a TXT record.
const txt = (name, record) => `${name} TXT ${record.match(/.{1,200}/g).map((s) => `"${s}"`).join(' ')}\n`;
const rsaKey = (bits) => crypto.generateKeyPairSync('rsa', { modulusLength: bits }).publicKey
  .export({ type: 'spki', format: 'der' }).toString('base64');

async function startNsd(zones) {
  const port = await freePort();
  const conf = [`server:\n  ip-address: 127.0.0.1\n  port: ${port}\n  username: ""\n  chroot: ""\n  zonesdir: "${dir}"`,
    `  database: ""\n  pidfile: "${dir}/nsd.pid"\n  xfrdfile: "${dir}/xfrd.state"\n  zonelistfile: "${dir}/zone.list"`,
    `  logfile: "${dir}/nsd.log"\n  server-count: 1\n  reuseport: no\n  rrl-ratelimit: 0\nremote-control:\n  control-enable: no`];
  for (const [name, body] of Object.entries(zones)) {
    fs.writeFileSync(path.join(dir, `${name}.zone`), `$ORIGIN ${name}.\n$TTL 300\n@ SOA ns.${name}. host.${name}. 1 3600 600 86400 300\n@ NS ns.${name}.\n${body}\n`);
    conf.push(`zone:\n  name: "${name}"\n  zonefile: "${name}.zone"`);
  }
  fs.writeFileSync(path.join(dir, 'nsd.conf'), conf.join('\n') + '\n');
  const child = spawn('nsd', ['-d', '-c', path.join(dir, 'nsd.conf')], { stdio: 'ignore' });
  for (let i = 0; i < 300; ++i) {
    const log = fs.existsSync(path.join(dir, 'nsd.log')) ? fs.readFileSync(path.join(dir, 'nsd.log'), 'utf8') : '';
    if (log.includes('nsd started')) return { child, server: `127.0.0.1:${port}` };
    await new Promise((r) => setTimeout(r, 20));
  }
  child.kill();
  throw new Error('NSD did not start');
}

const record = (ip, selector, domain = 'example.com') => `<record><row><source_ip>${ip}</source_ip><count>5</count>
  <policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>fail</spf></policy_evaluated></row>
  <identifiers><header_from>example.com</header_from></identifiers><auth_results><dkim><domain>${domain}</domain>
  <selector>${selector}</selector><result>pass</result></dkim><spf><domain>example.com</domain><result>fail</result></spf>
  </auth_results></record>`;

before(async () => {
  nsd = await startNsd({
    'example.com': txt('good._domainkey', `v=DKIM1; k=rsa; p=${rsaKey(2048)}`) +
      txt('weak._domainkey', `v=DKIM1; p=${rsaKey(1024)}`) + txt('gone._domainkey', 'v=DKIM1; p=') +
      txt('_dmarc', 'v=DMARC1; p=none; pct=100; rua=mailto:reports-with-a-rather-long-mailbox-name@dmarc-reports.example.net'),
    'example.net': '',
  });
  fs.writeFileSync(path.join(dir, 'resolv.conf'), `nameserver ${nsd.server}\n`);
  fs.mkdirSync(path.join(dir, 'reports'));
  const selectors = ['good', 'weak', 'gone', 'a-selector-name-long-enough-to-wrap-on-a-phone-2024-rotation'];
  fs.writeFileSync(path.join(dir, 'reports', 'r.xml'), `<feedback><report_metadata><org_name>google.com</org_name>
    <report_id>page-dns</report_id><date_range><begin>1704067200</begin><end>1704153599</end></date_range>
    </report_metadata><policy_published><domain>example.com</domain><p>none</p></policy_published>
    ${selectors.map((s, i) => record(`198.51.100.${i + 1}`, s)).join('\n')}</feedback>`);
  file = path.join(dir, 'report.html');
  execFileSync(process.env.VK_BINARY, [path.join(dir, 'reports'), '--domain', 'example.com', '--no-geo', '--no-rdns',
    '--output', file], {
    stdio: 'pipe',
    // DNS over HTTPS goes nowhere: only the resolver, which NSD answers, is reached.
    env: { ...process.env, VELMORAKIST_GEO_HOST: '127.0.0.1:9', VELMORAKIST_DNS_HOST: '127.0.0.1:9',
      VELMORAKIST_RESOLV_CONF: path.join(dir, 'resolv.conf'), XDG_CACHE_HOME: path.join(dir, 'cache') },
  });
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  // NSD writes its state on the way out: the folder goes once it has gone.
  if (nsd) await new Promise((resolve) => { nsd.child.once('exit', resolve); nsd.child.kill(); });
  fs.rmSync(dir, { recursive: true, force: true });
});

for (const [label, viewport] of [['desktop', { width: 1280, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
  test(`health tab at ${label} width: the DKIM keys and the DMARC record's tags and addresses, inside the page`, async () => {
    await withPage(browser, file, { viewport }, async (page) => {
      await page.click('.nav-tab:has-text("Health")');
      const seen = await page.evaluate(() => {
        const rows = (sel) => [...document.querySelectorAll(`${sel} tbody tr`)].map((tr) =>
          [...tr.cells].map((td) => td.textContent.trim()));
        const tables = [...document.querySelectorAll('#tab-health .dkim-table')];
        return {
          keys: rows('.dkim-keys'),
          tags: rows('.dmarc-tags'),
          addresses: rows('.report-addresses'),
          visible: tables.every((t) => t.getBoundingClientRect().height > 0),
          widest: Math.max(...tables.map((t) => t.getBoundingClientRect().right)),
          page: document.documentElement.scrollWidth,
          viewport: window.innerWidth,
        };
      });
      assert.deepEqual(seen.keys.map((r) => [r[0], r[2], r[3].split(' ')[0]]), [
        ['good', 'RSA 2048 bits', 'good'], ['weak', 'RSA 1024 bits', 'weak'], ['gone', '\u2014', 'revoked'],
        ['a-selector-name-long-enough-to-wrap-on-a-phone-2024-rotation', '\u2014', 'missing']]);
      assert.deepEqual(seen.keys.map((r) => r[4]), ['198.51.100.1', '198.51.100.2', '198.51.100.3', '198.51.100.4']);
      assert.deepEqual(seen.tags.map((r) => r[0]), ['v', 'p', 'pct', 'rua']);
      assert.match(seen.tags[2][3], /^historic/);
      assert.equal(seen.addresses.length, 1);
      assert.match(seen.addresses[0][2], /^not authorised/);
      assert.ok(seen.visible, 'the tables are shown');
      assert.ok(seen.widest <= seen.viewport + 1, `a table reaches ${seen.widest} px in a ${seen.viewport} px window`);
      assert.ok(seen.page <= seen.viewport + 1, `the page is ${seen.page} px wide in a ${seen.viewport} px window`);
    });
  });
}

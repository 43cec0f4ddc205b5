'use strict';
// What the page builds from its data: names that are object keys in JavaScript, mini charts of IPs whose texts
// look alike, search texts folded like the typed text, cells and drill-downs from lookups, and the reasons of
// failing messages.

const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { buildPage, launch, withPage, withScript } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const rowCount = (page) => page.textContent('#rowCount');
const miniId = (page, ip) => page.$eval(`tr.ip-row[data-ip="${ip}"]`, (r) => 'mini-' + r.dataset.row);

test('an organisation and a domain named __proto__ are ordinary names', async () => {
  const file = buildPage([
    { org: '__proto__', domain: '__proto__', records: [{ ip: '192.0.2.1', count: 5 }] },
    { org: 'constructor', domain: 'b.example', records: [{ ip: '192.0.2.2', count: 3 }] },
  ]);
  await withPage(browser, file, {}, async (page) => {
    const data = await page.evaluate(() => ({
      orgs: Object.keys(DATA.by_org),
      domains: Object.keys(DATA.by_domain),
      plain: Object.getPrototypeOf(DATA.by_org) === Object.prototype && Object.getPrototypeOf(DATA.by_domain) === Object.prototype,
    }));
    assert.deepEqual(data, { orgs: ['__proto__', 'constructor'], domains: ['__proto__', 'b.example'], plain: true });
    assert.deepEqual(await page.evaluate(() => Chart.getChart('orgChart').data.labels), ['__proto__', 'constructor']);

    await page.click('.nav-tab >> nth=1');
    assert.deepEqual(await page.$$eval('#domainTabs .domain-tab', (t) => t.map((x) => x.textContent)),
      ['All', '__proto__ (5)', 'b.example (3)']);
    await page.click('#domainTabs .domain-tab >> nth=1');
    assert.deepEqual(await page.$$eval('#tableBody tr.ip-row', (r) => r.map((x) => x.dataset.ip)), ['192.0.2.1']);
  });
});

test('IPs whose texts once mapped to one chart id each keep their own mini chart', async () => {
  const ips = [['::1.2.3.4', 9, '2024-02-01'], ['::1:2:3:4', 7, '2024-02-02'], ['192_0_2_10', 5, '2024-02-03'], ['192.0.2.10', 3, '2024-02-04']];
  const file = buildPage(ips.map(([ip, count, day]) => ({ day, records: [{ ip, count }] })));
  await withPage(browser, file, {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    const ids = [];
    for (const [ip] of ips) {
      await page.locator(`tr.ip-row[data-ip="${ip}"]`).click();
      ids.push(await miniId(page, ip));
    }
    assert.equal(new Set(ids).size, 4);
    const charts = await page.evaluate((ids) => ids.map((id) => {
      const c = Chart.getChart(id);
      return c && [c.data.labels, c.data.datasets[0].data];
    }), ids);
    assert.deepEqual(charts, ips.map(([, count, day]) => [[day], [count]]));
    assert.equal(await page.evaluate(() => miniCharts.size), 4);
  });
});

test('the filter finds a name typed as it is shown', async () => {
  const file = buildPage([
    { org: 'ΟΔΥΣΣΕΥΣ', records: [{ ip: '192.0.2.1', count: 5 }] },
    { org: 'ÉVRY МОСКВА', records: [{ ip: '192.0.2.2', count: 3 }] },
    { org: 'Plain Org', records: [{ ip: '192.0.2.3', count: 2 }] },
  ]);
  await withPage(browser, file, {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    const cases = [
      ['ΟΔΥΣΣΕΥΣ', ['192.0.2.1']], // final sigma, as shown
      ['οδυσσευς', ['192.0.2.1']], // lower case, with the final form
      ['ΟΔΥΣ', ['192.0.2.1']], //   a part that ends in a sigma
      ['Οδυσσέυς', []], //           an accent is a different letter
      ['évry москва', ['192.0.2.2']],
      ['ÉVRY', ['192.0.2.2']],
      ['plain org', ['192.0.2.3']],
    ];
    for (const [typed, want] of cases) {
      await page.fill('#filterInput', typed);
      assert.deepEqual(await page.$$eval('#tableBody tr.ip-row', (r) => r.map((x) => x.dataset.ip)), want, typed);
      assert.equal(await rowCount(page), `${want.length} IP${want.length === 1 ? '' : 's'}`, typed);
    }
  });
});

// Geolocation and reverse DNS are off in these tests, so their texts are put into the data.
// The data names its fields; a test finds them by name as the page does.
const LOOKUPS = `(() => {
  const t = (s) => IP_DATA.strings.push(s) - 1;
  const f = (name) => IP_DATA.fields.indexOf(name);
  const r = IP_DATA.rows.find((x) => x[f('ip')] === '2001:db8::1');
  r[f('host')] = 'Mail.Example.NET';
  const geo = { geo_city: 'München', geo_region: 'Bavaria', geo_country: 'Germany', geo_isp: '', geo_org: 'Some Org', geo_as: 'AS64500 Example' };
  for (const [name, value] of Object.entries(geo)) r[f(name)] = t(value);
})();`;

test('cells and drill-down show the lookups, with dashes where there are none', async () => {
  const file = withScript(buildPage([{ records: [
    { ip: '2001:db8::1', count: 20, disposition: 'Reject' }, { ip: '2001:db8::1', count: 5, disposition: 'quarantine', pass: false },
    { ip: '192.0.2.9', count: 1, pass: false }] }]), LOOKUPS);
  await withPage(browser, file, {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    const cells = await page.$$eval('#tableBody tr.ip-row', (rows) => rows.map((r) => Array.from(r.cells).map((c) => c.innerHTML)));
    assert.deepEqual(cells[0].slice(0, 5), ['<span class="ip-tag">2001:db8::1</span><br><span class="rdns">Mail.Example.NET</span>',
      '❓ Unknown', '25', '20', '5']);
    assert.equal(cells[0][7], '<span class="badge reject">Reject</span> <span class="badge quarantine">quarantine</span>');
    assert.equal(cells[0][8], '<div class="pct-label">80%</div><div class="bar-track"><div class="bar-fill" style="width:80%"></div></div>');
    assert.deepEqual(cells[0].slice(9, 12), ['München, Germany', 'Some Org', '2024-01-01']);
    assert.deepEqual(cells[1].slice(5, 7), ['<span class="badge fail">fail</span>', '<span class="badge fail">fail</span>']);
    assert.deepEqual(cells[1].slice(9, 12), ['—', '—', '2024-01-01']);
    assert.equal(cells[1][8], '<div class="pct-label">0%</div><div class="bar-track"><div class="bar-fill fail" style="width:0%"></div></div>');

    const drill = async (ip) => {
      await page.locator(`tr.ip-row[data-ip="${ip}"]`).click();
      return page.$eval(`tr.ip-row[data-ip="${ip}"] + tr.drilldown-row`, (d) => Object.fromEntries(
        Array.from(d.querySelectorAll('.dd-row')).map((r) => [r.querySelector('span').textContent, r.querySelector('code').textContent])));
    };
    assert.deepEqual(await drill('2001:db8::1'), {
      Sender: 'Unknown', 'Header-From': 'example.com', 'Envelope-From': 'example.com', 'DKIM Selectors': 's1', Domains: 'example.com',
      rDNS: 'Mail.Example.NET', ISP: 'Some Org', ASN: 'AS64500 Example', Location: 'München, Bavaria, Germany',
      'SPF aligned': '20 / 25', 'DKIM aligned': '20 / 25', 'SPF raw pass': '20', 'DKIM raw pass': '20', Flags: 'none',
    });
    const bare = await drill('192.0.2.9');
    for (const label of ['rDNS', 'ISP', 'ASN', 'Location']) assert.equal(bare[label], '—', label);

    // The search text holds the lookups, folded.
    await page.fill('#filterInput', 'MÜNCHEN, GERMANY SOME ORG');
    assert.equal(await rowCount(page), '1 IP');
    await page.fill('#filterInput', 'mail.example.net');
    assert.equal(await rowCount(page), '1 IP');
  });
});

// The reasons come from the analysis of each failing record; here they are put into the data.
const REASONS = `(() => {
  const t = (s) => IP_DATA.strings.push(s) - 1;
  const f = (name) => IP_DATA.fields.indexOf(name);
  const row = (ip) => IP_DATA.rows.find((x) => x[f('ip')] === ip);
  row('192.0.2.1')[f('fail_reasons')] = [t('SPF: sender <not> in the record'), 1234, t('DKIM: no signature'), 1];
  row('192.0.2.2')[f('fail_reasons')] = [];
  row('192.0.2.3')[f('fail_reasons')] = [t('never shown: nothing failed'), 3];
})();`;

test('"Why it failed" lists the reasons of failing messages, only where there are some', async () => {
  const file = withScript(buildPage([{ records: [
    { ip: '192.0.2.1', count: 1235, pass: false }, { ip: '192.0.2.2', count: 4, pass: false }, { ip: '192.0.2.3', count: 3 }] }]), REASONS);
  await withPage(browser, file, {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    const why = async (ip) => {
      await page.locator(`tr.ip-row[data-ip="${ip}"]`).click();
      return page.$eval(`tr.ip-row[data-ip="${ip}"] + tr.drilldown-row`, (d) => {
        const title = Array.from(d.querySelectorAll('.dd-title')).find((t) => t.textContent === 'Why it failed');
        if (!title) return null;
        return Array.from(title.parentElement.querySelectorAll('.dd-reason')).map((r) => [r.querySelector('code').textContent, r.querySelector('span').textContent]);
      });
    };
    assert.deepEqual(await why('192.0.2.1'), [['SPF: sender <not> in the record', '1,234 msgs'], ['DKIM: no signature', '1 msg']]);
    assert.equal(await why('192.0.2.2'), null, 'no reasons, no section');
    assert.equal(await why('192.0.2.3'), null, 'nothing failed, no section');
    // The section sits before the activity chart.
    const titles = await page.$eval('tr.ip-row[data-ip="192.0.2.1"] + tr.drilldown-row', (d) => Array.from(d.querySelectorAll('.dd-title')).map((t) => t.textContent));
    assert.deepEqual(titles, ['Identity', 'Network', 'Auth Detail', 'Why it failed', 'Activity Timeline']);
  });
});

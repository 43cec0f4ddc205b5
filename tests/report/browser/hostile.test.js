'use strict';
// A page made from reports whose texts carry markup and "</script>": no injected script may ever run,
// and every such text shows literally wherever the page shows it.

const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { buildPage, launch, withPage } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const PWN = 'window.__pwned=(window.__pwned||0)+1';
const ORG = `</script><script>${PWN}</script><img src=x onerror="${PWN}"> & 'Co'`;
const FILTER = `</script><svg onload=${PWN}>.example`; // the domain filter, shown as the page's domain
const DOMAIN = `mail.${FILTER}`; // the filter keeps its subdomains
const ENVELOPE = `<img src=x onerror=${PWN}>.example`;
const SELECTOR = `"><script>${PWN}</script>`;
const DISPOSITION = '<i>none</i>';

const DOMAIN2 = `<b>two</b>.${FILTER}`; // a second domain, so the domain tabs show too

function hostileReports() {
  return [
    { org: ORG, domain: DOMAIN, day: '2024-05-01',
      records: [{ ip: '192.0.2.66', count: 7, envelopeFrom: ENVELOPE, selector: SELECTOR, disposition: DISPOSITION }] },
    { org: ORG, domain: DOMAIN2, day: '2024-05-02',
      records: [{ ip: '2001:db8::66', count: 3, pass: false, envelopeFrom: ENVELOPE, selector: SELECTOR }] },
  ];
}

const noInjection = async (page) => {
  const found = await page.evaluate(() => ({
    pwned: window.__pwned,
    scripts: document.scripts.length,
    handlers: document.querySelectorAll('[onload], [onerror], img').length,
    svgs: Array.from(document.querySelectorAll('svg')).filter((s) => s.closest('header') === null).length,
  }));
  // The page's own scripts are the status script, Chart.js, the main script and the IP data's script.
  assert.deepEqual(found, { pwned: undefined, scripts: 4, handlers: 0, svgs: 0 });
};

test('hostile report texts never run and show literally', async () => {
  const file = buildPage(hostileReports(), { domain: FILTER });
  await withPage(browser, file, {}, async (page) => {
    await noInjection(page);
    assert.equal(await page.title(), `VelmoraKIST — ${FILTER}`);
    assert.ok((await page.textContent('h1')).includes(FILTER));
    assert.ok((await page.textContent('footer')).includes(FILTER));

    const data = await page.evaluate(() => ({ orgs: Object.keys(DATA.by_org), domains: Object.keys(DATA.by_domain) }));
    assert.deepEqual(data, { orgs: [ORG], domains: [DOMAIN, DOMAIN2] });
    assert.deepEqual(await page.evaluate(() => Chart.getChart('orgChart').data.labels), [ORG]);

    await page.click('.nav-tab >> nth=1');
    assert.deepEqual(await page.$$eval('#domainTabs .domain-tab', (t) => t.map((x) => x.textContent)),
      ['All', `${DOMAIN} (7)`, `${DOMAIN2} (3)`]);
    await page.click('#domainTabs .domain-tab >> nth=2');
    assert.equal(await page.textContent('#rowCount'), '1 IP');
    await page.click('#domainTabs .domain-tab >> nth=0');
    assert.ok((await page.textContent('#tableBody tr.ip-row td:nth-child(8)')).includes(DISPOSITION));
    await page.locator('tr.ip-row').first().click();
    const drill = await page.evaluate(() => {
      const rows = document.querySelectorAll('#tableBody tr.drilldown-row')[0].querySelectorAll('.dd-row');
      return Object.fromEntries(Array.from(rows).map((r) => [r.querySelector('span').textContent, r.querySelector('code').textContent]));
    });
    assert.equal(drill['Envelope-From'], ENVELOPE);
    assert.equal(drill['DKIM Selectors'], SELECTOR);
    assert.equal(drill.Domains, DOMAIN);
    assert.ok(await page.evaluate(() => Chart.getChart(document.querySelector('canvas.mini-chart')) !== undefined));

    // The search text carries the organisation, lower-cased.
    await page.fill('#filterInput', "<img src=x onerror");
    assert.equal(await page.textContent('#rowCount'), '2 IPs');
    await page.fill('#filterInput', '');
    await page.click('th >> nth=0');
    await page.click('th >> nth=1');

    // Comparing the page with itself reads it through an inert document.
    await page.click('.nav-tab >> nth=3');
    await page.setInputFiles('#compareFile', file);
    await page.waitForFunction(() => getComputedStyle(document.getElementById('compareResults')).display !== 'none');
    assert.equal((await page.textContent('#cmpNewSenders')).trim(), 'No new senders');
    await noInjection(page);
  });
});

'use strict';
// The IP table: domain tabs, sorting with drill-downs kept under their rows, every filter with the
// row counter, and the drill-down's mini chart.

const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { buildPage, launch, withPage, withScript } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// Six IPs; the comments give messages, pass rate, active days and flags.
const A = '192.0.2.10'; //       40, 100%, 2024-01-01 and 2024-01-10
const B = '198.51.100.20'; //     8,  38%, 2024-01-04, high-fail
const C = '203.0.113.30'; //     12,   0%, 2024-01-06, high-fail + total-fail
const D = '2001:db8::40'; //    150, 100%, 2024-01-05, single-day-spike
const E = '192.0.2.50'; //        4,  50%, 2024-01-02, multi-domain
const F = '198.51.100.60'; //  1200,  92%, 2024-01-03 and 2024-01-07

function tableReports() {
  const beta = (day, domain, records) => ({ org: 'Beta Reports', day, domain, records });
  return [
    { org: 'Alpha Mail', day: '2024-01-01', domain: 'a.example', records: [{ ip: A, count: 20 }] },
    beta('2024-01-02', 'c1.example', [{ ip: E, count: 1 }]),
    beta('2024-01-02', 'c2.example', [{ ip: E, count: 1 }]),
    beta('2024-01-02', 'c3.example', [{ ip: E, count: 1, pass: false }]),
    beta('2024-01-02', 'c4.example', [{ ip: E, count: 1, pass: false }]),
    beta('2024-01-03', 'a.example', [{ ip: F, count: 550 }, { ip: F, count: 50, pass: false }]),
    beta('2024-01-04', 'a.example', [{ ip: B, count: 3 }, { ip: B, count: 5, pass: false }]),
    beta('2024-01-05', 'b.example', [{ ip: D, count: 150 }]),
    beta('2024-01-06', 'b.example', [{ ip: C, count: 12, pass: false }]),
    beta('2024-01-07', 'a.example', [{ ip: F, count: 550 }, { ip: F, count: 50, pass: false }]),
    { org: 'Alpha Mail', day: '2024-01-10', domain: 'a.example', records: [{ ip: A, count: 20 }] },
  ];
}

let tablePage;
const page6 = () => (tablePage ||= buildPage(tableReports()));

const shownIps = (page) => page.$$eval('#tableBody tr.ip-row', (rows) => rows.filter((r) => r.style.display !== 'none').map((r) => r.dataset.ip));
const rowOrder = (page) => page.$$eval('#tableBody tr.ip-row', (rows) => rows.map((r) => r.dataset.ip));

// The body holds IP rows, each open drill-down directly under its own row with its own chart (named by the row's
// index), and spacer rows only at its two ends.
async function assertPairsIntact(page) {
  const problems = await page.$$eval('#tableBody > tr', (rows) => {
    const bad = [];
    rows.forEach((tr, k) => {
      if (tr.classList.contains('table-spacer')) {
        if (k !== 0 && k !== rows.length - 1) bad.push(`spacer at ${k}`);
      } else if (tr.classList.contains('drilldown-row')) {
        const row = rows[k - 1];
        const canvas = tr.querySelector('canvas.mini-chart');
        if (!row || !row.classList.contains('ip-row') || !canvas || canvas.id !== 'mini-' + row.dataset.row) bad.push(`drill-down at ${k}`);
      } else if (!tr.classList.contains('ip-row')) {
        bad.push(`${tr.className} at ${k}`);
      }
    });
    return bad;
  });
  assert.deepEqual(problems, []);
}

// The id of an IP's mini chart: "mini-" and its row's index.
const miniId = (page, ip) => page.$eval(`tr.ip-row[data-ip="${ip}"]`, (r) => 'mini-' + r.dataset.row);

test('domain tabs appear only with two domains or more', async () => {
  await withPage(browser, buildPage([{ domain: 'solo.example', records: [{ ip: A, count: 5 }] }]), {}, async (page) => {
    assert.equal(await page.$eval('#domainTabs', (el) => getComputedStyle(el).display), 'none');
    assert.equal(await page.$$eval('#domainTabs .domain-tab', (t) => t.length), 0);
  });

  await withPage(browser, page6(), {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    assert.equal(await page.$eval('#domainTabs', (el) => getComputedStyle(el).display), 'flex');
    const tabs = await page.$$eval('#domainTabs .domain-tab', (t) => t.map((x) => [x.textContent, x.classList.contains('active')]));
    assert.deepEqual(tabs, [
      ['All', true], ['a.example (1,248)', false], ['c1.example (1)', false], ['c2.example (1)', false],
      ['c3.example (1)', false], ['c4.example (1)', false], ['b.example (162)', false]]);

    await page.click('#domainTabs .domain-tab >> text=b.example');
    assert.deepEqual(await shownIps(page), [D, C]);
    assert.equal(await page.textContent('#rowCount'), '2 IPs');
    assert.deepEqual(await page.$$eval('#domainTabs .domain-tab.active', (t) => t.map((x) => x.textContent)), ['b.example (162)']);

    await page.click('#domainTabs .domain-tab >> text=All');
    assert.equal(await page.textContent('#rowCount'), '6 IPs');
  });
});

test('sorting: first and second clicks, with drill-downs kept under their rows', async () => {
  await withPage(browser, page6(), {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    assert.deepEqual(await rowOrder(page), [F, D, A, C, B, E]);
    // The sorted column, and its direction as the header shows it (an arrow after the label) and says it.
    const sorted = () => page.$$eval('th', (ths) => ths.flatMap((th, i) => (th.classList.contains('sorted')
      ? [[i, th.getAttribute('aria-sort'), getComputedStyle(th, '::after').content]] : [])));
    assert.deepEqual(await sorted(), [[2, 'descending', '" ▼"']], 'most messages first from the start');

    const steps = [
      { col: 2, want: [E, B, C, A, D, F], dir: 'ascending' }, // Msgs starts descending already, so the first click ascends
      { col: 2, want: [F, D, A, C, B, E], dir: 'descending' },
      { col: 8, want: [D, A, F, E, B, C], dir: 'descending' }, // Pass Rate: descending first; the tie keeps the current order
      { col: 8, want: [C, B, E, F, D, A], dir: 'ascending' },
      { col: 11, want: [C, D, B, F, E, A], dir: 'descending' }, // Dates, compared as text
      { col: 4, want: [F, C, B, E, D, A], dir: 'descending' }, // Fail: 100, 12, 5, 2, 0, 0
    ];
    for (const s of steps) {
      await page.click(`th >> nth=${s.col}`);
      assert.deepEqual(await rowOrder(page), s.want, `after clicking column ${s.col}`);
      assert.deepEqual(await sorted(), [[s.col, s.dir, s.dir === 'ascending' ? '" ▲"' : '" ▼"']]);
      await assertPairsIntact(page);
    }

    // A row still opens its own drill-down, right below it, with its own history.
    await page.locator(`tr.ip-row[data-ip="${B}"]`).click();
    await page.locator(`tr.ip-row[data-ip="${A}"]`).click();
    await assertPairsIntact(page);
    await page.click('th >> nth=2');
    await assertPairsIntact(page);
    const opened = await page.evaluate((ip) => {
      const row = document.querySelector(`tr.ip-row[data-ip="${ip}"]`);
      const drill = row.nextElementSibling;
      const chart = Chart.getChart(drill.querySelector('canvas.mini-chart'));
      return {
        visible: getComputedStyle(drill).display !== 'none',
        labels: chart && chart.data.labels,
        data: chart && chart.data.datasets.map((d) => [d.label, d.data]),
        animation: chart && chart.options.animation,
        charts: miniCharts.size,
      };
    }, A);
    assert.deepEqual(opened, {
      visible: true,
      labels: ['2024-01-01', '2024-01-10'],
      data: [['Pass', [20, 20]], ['Fail', [0, 0]]],
      animation: false,
      charts: 2,
    });
  });
});

test('drill-down: mini chart made once, summed per day, and closing again', async () => {
  await withPage(browser, page6(), {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    assert.equal(await page.evaluate(() => miniCharts.size), 0, 'no mini chart before a drill-down opens');
    const row = page.locator(`tr.ip-row[data-ip="${F}"]`);
    const drill = page.locator(`tr.ip-row[data-ip="${F}"] + tr.drilldown-row`);

    await row.click();
    assert.ok(await drill.isVisible());
    const id = await miniId(page, F);
    const first = await page.evaluate((id) => {
      const chart = Chart.getChart(document.getElementById(id));
      window.__firstMini = chart;
      return { labels: chart.data.labels, data: chart.data.datasets.map((d) => d.data) };
    }, id);
    // Two records a day: their passes and fails are summed per day.
    assert.deepEqual(first, { labels: ['2024-01-03', '2024-01-07'], data: [[550, 550], [50, 50]] });

    await row.click();
    assert.ok(!(await drill.isVisible()));
    await row.click();
    assert.ok(await drill.isVisible());
    assert.ok(await page.evaluate((id) => Chart.getChart(document.getElementById(id)) === window.__firstMini, id));
    assert.equal(await page.evaluate(() => miniCharts.size), 1);
  });
});

test('filters and the row counter', async () => {
  await withPage(browser, page6(), {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    assert.equal(await page.inputValue('#dateFrom'), '2024-01-01');
    assert.equal(await page.inputValue('#dateTo'), '2024-01-10');
    assert.equal(await page.textContent('#rowCount'), '6 IPs');

    const cases = [
      { search: 'ALPHA', want: [A] }, // organisation names, case-insensitively
      { search: '203.0.113', want: [C] },
      { search: 'nothing matches this', want: [], count: '0 IPs' },
      { flag: 'suspicious', want: [D, C, B, E] },
      { flag: 'high-fail', want: [C, B] },
      { flag: 'total-fail', want: [C], count: '1 IP' },
      { flag: 'single-day-spike', want: [D] },
      { flag: 'multi-domain', want: [E] },
      // An IP active from 01-01 to 01-10 overlaps 01-05..01-06; one seen only on 01-04 does not.
      { from: '2024-01-05', to: '2024-01-06', want: [F, D, A, C] },
      { from: '2024-01-08', to: '', want: [A] },
      { from: '', to: '2024-01-01', want: [A] },
      { from: '', to: '', want: [F, D, A, C, B, E] },
      { search: 'a.example', flag: 'suspicious', want: [B] },
    ];
    for (const c of cases) {
      await page.fill('#filterInput', c.search || '');
      await page.selectOption('#flagFilter', c.flag || '');
      await page.fill('#dateFrom', c.from ?? '2024-01-01');
      await page.fill('#dateTo', c.to ?? '2024-01-10');
      const label = JSON.stringify(c);
      assert.deepEqual(await shownIps(page), c.want, label);
      assert.equal(await page.textContent('#rowCount'), c.count || `${c.want.length} IP${c.want.length === 1 ? '' : 's'}`, label);
    }
  });
});

test('a hidden row closes its drill-down, which stays closed when the row returns', async () => {
  await withPage(browser, page6(), {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    const drill = page.locator(`tr.ip-row[data-ip="${B}"] + tr.drilldown-row`);
    await page.locator(`tr.ip-row[data-ip="${B}"]`).click();
    assert.ok(await drill.isVisible());
    await page.fill('#filterInput', A);
    assert.ok(!(await drill.isVisible()));
    await page.fill('#filterInput', '');
    assert.ok(await page.locator(`tr.ip-row[data-ip="${B}"]`).isVisible());
    assert.ok(!(await drill.isVisible()));
  });
});

test('an unreadable history leaves the mini chart out with a warning, and the drill-down still opens', async () => {
  const broken = withScript(page6(),
    `IP_DATA.rows.find((r) => r[IP_DATA.fields.indexOf('ip')] === '${F}')[IP_DATA.fields.indexOf('history')] = '[{oops';`);
  await withPage(browser, broken, {}, async (page) => {
    const warnings = [];
    page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
    await page.click('.nav-tab >> nth=1');
    const id = await miniId(page, F);
    await page.locator(`tr.ip-row[data-ip="${F}"]`).click();
    assert.ok(await page.locator(`tr.ip-row[data-ip="${F}"] + tr.drilldown-row`).isVisible());
    assert.equal(await page.evaluate((id) => Chart.getChart(id) === undefined && !miniCharts.has(id), id), true);
    assert.equal(warnings.length, 1);
    assert.ok(warnings[0].includes(id), warnings[0]);

    // The other rows still get their charts.
    const other = await miniId(page, A);
    await page.locator(`tr.ip-row[data-ip="${A}"]`).click();
    assert.ok(await page.evaluate((id) => Chart.getChart(id) !== undefined, other));
  });
});

// A row that partly failed shows the share that failed, never "pass"; the smallest and largest shares are not
// rounded away.
test('SPF and DKIM badges show the share of the row that failed, at desktop and phone width', async () => {
  const G = '192.0.2.70';
  const H = '192.0.2.80';
  const file = buildPage([...tableReports(), { org: 'Gamma', day: '2024-01-08', domain: 'a.example', records: [
    { ip: G, count: 999 }, { ip: G, count: 1, pass: false }, { ip: H, count: 1 }, { ip: H, count: 999, pass: false }] }]);
  const want = {
    [A]: ['pass', 'pass'], // 40 of 40 aligned
    [B]: ['63% fail', 'fail'], // 5 of 8 failed
    [C]: ['fail', 'fail'], // all 12
    [E]: ['50% fail', 'partial'],
    [F]: ['8% fail', 'partial'], // 100 of 1,200
    [G]: ['<1% fail', 'partial'],
    [H]: ['>99% fail', 'fail'],
  };
  for (const viewport of [{ width: 1280, height: 900 }, { width: 390, height: 844 }]) {
    await withPage(browser, file, { viewport }, async (page) => {
      await page.click('.nav-tab >> nth=1');
      const badges = await page.$$eval('#tableBody tr.ip-row', (rows) => Object.fromEntries(rows.map((r) => {
        const cell = (k) => r.children[k].querySelector('.badge');
        return [r.dataset.ip, [cell(5), cell(6)].map((b) => [b.textContent, b.classList[1]])];
      })));
      for (const [ip, [text, cls]] of Object.entries(want))
        assert.deepEqual(badges[ip], [[text, cls], [text, cls]], `${ip} at ${viewport.width} px`);
    });
  }
});

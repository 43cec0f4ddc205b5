'use strict';
// A table of thousands of IPs: only rows in and near view are in the document, between spacer rows that keep
// the scroll bar true, while filtering, sorting, drill-downs, the CSV and the comparison work on every row.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { buildPage, launch, withPage, withScript } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const IPS = 3000;
// IP k sends k + 1 messages (a fifth of them fail on the second day), so the table's first row is the last IP.
const ipOf = (k) => `10.${k >> 16}.${(k >> 8) & 255}.${k & 255}`;
function largeReports() {
  const day1 = [];
  const day2 = [];
  for (let k = 0; k < IPS; k++) {
    day1.push({ ip: ipOf(k), count: k + 1 - Math.floor((k + 1) / 5) });
    if (Math.floor((k + 1) / 5) > 0) day2.push({ ip: ipOf(k), count: Math.floor((k + 1) / 5), pass: false });
  }
  return [{ day: '2024-03-01', records: day1 }, { day: '2024-03-02', records: day2 }];
}
let largeFile;
const large = () => (largeFile ||= buildPage(largeReports()));

const rendered = (page) => page.$$eval('#tableBody tr.ip-row', (rows) => rows.map((r) => r.dataset.ip));
const inView = (page) => page.$$eval('#tableBody tr.ip-row', (rows) => rows.filter((r) => {
  const b = r.getBoundingClientRect();
  return b.bottom > 0 && b.top < window.innerHeight;
}).map((r) => r.dataset.ip));
// The page scrolls smoothly; the tests jump. Defined in the page by `addJump`.
const addJump = (page) => page.evaluate(() => { window.jump = (y) => window.scrollTo({ top: y, behavior: 'instant' }); });
const nextFrame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
async function scrollToBottom(page) {
  await page.evaluate(() => jump(document.documentElement.scrollHeight));
  await nextFrame(page);
  // Rows measured on the way can move the end once more.
  await page.evaluate(() => jump(document.documentElement.scrollHeight));
  await nextFrame(page);
}

test('only rows near view are in the document, and the spacers keep the scroll bar true', async () => {
  await withPage(browser, large(), {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    await addJump(page);
    assert.equal(await page.textContent('#rowCount'), `${IPS} IPs`);
    const first = await rendered(page);
    assert.ok(first.length > 10 && first.length < 200, `${first.length} rows in the document`);
    assert.equal(first[0], ipOf(IPS - 1));

    // The body is as tall as all rows would be.
    const sizes = await page.evaluate(() => {
      const rows = Array.from(document.querySelectorAll('#tableBody tr.ip-row'));
      const each = rows.reduce((s, r) => s + r.getBoundingClientRect().height, 0) / rows.length;
      return { each, body: document.getElementById('tableBody').getBoundingClientRect().height };
    });
    assert.ok(Math.abs(sizes.body - sizes.each * IPS) < sizes.each * IPS * 0.02, JSON.stringify(sizes));

    // Halfway down, the rows on screen are the ones that belong there, in order.
    await page.evaluate(() => {
      const body = document.getElementById('tableBody').getBoundingClientRect();
      jump(window.scrollY + body.top + body.height / 2);
    });
    await nextFrame(page);
    const middle = await inView(page);
    assert.ok(middle.length > 5, 'rows are drawn where the view is');
    const at = IPS - 1 - Number(middle[0].split('.').reduce((n, p, i) => (i ? n * 256 + Number(p) : 0), 0));
    assert.ok(Math.abs(at - IPS / 2) < IPS * 0.05, `row ${at} is in view halfway down`);
    const counts = await page.$$eval('#tableBody tr.ip-row', (rows) => rows.map((r) => Number(r.dataset.count)));
    counts.slice(1).forEach((c, k) => assert.equal(c, counts[k] - 1, 'the rendered rows follow each other'));

    await scrollToBottom(page);
    const last = await inView(page);
    assert.equal(last[last.length - 1], ipOf(0), 'the last row is reached at the end of the scroll bar');
    assert.ok((await rendered(page)).length < 200);
  });
});

test('filter, clearing and sort reach rows that are not in the document', async () => {
  await withPage(browser, large(), {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    await addJump(page);
    const cases = [
      { search: ipOf(7) + ' ', want: [ipOf(7)] }, // far below the rendered rows
      { search: '10.0.0.1', count: 111 }, // 10.0.0.1, 10.0.0.1x and 10.0.0.1xx
      { search: 'nothing', count: 0 },
      { search: '', count: IPS, first: ipOf(IPS - 1) },
    ];
    for (const c of cases) {
      await page.fill('#filterInput', c.search);
      const n = c.want ? c.want.length : c.count;
      assert.equal(await page.textContent('#rowCount'), `${n} IP${n === 1 ? '' : 's'}`, c.search);
      if (c.want) assert.deepEqual(await rendered(page), c.want);
      if (c.first) assert.equal((await rendered(page))[0], c.first);
    }

    // The date range: the first four IPs sent nothing on the second day.
    await page.fill('#dateFrom', '2024-03-02');
    assert.equal(await page.textContent('#rowCount'), `${IPS - 4} IPs`);
    await page.fill('#dateFrom', '2024-03-01');
    assert.equal(await page.textContent('#rowCount'), `${IPS} IPs`);

    // Msgs ascending: the smallest first, the largest at the very end.
    await page.click('th >> nth=2');
    assert.equal((await rendered(page))[0], ipOf(0));
    await scrollToBottom(page);
    const end = await inView(page);
    assert.equal(end[end.length - 1], ipOf(IPS - 1));
    // Back to descending, from the top.
    await page.click('th >> nth=2');
    await page.evaluate(() => jump(0));
    await nextFrame(page);
    assert.equal((await rendered(page))[0], ipOf(IPS - 1));
    // Text columns sort too: IP / rDNS descending compares the IP texts.
    await page.click('th >> nth=0');
    assert.equal((await rendered(page))[0], await page.evaluate(() => IP_ROWS.map((r) => r[F.ip]).sort((a, b) => b.localeCompare(a))[0]));
  });
});

test('a drill-down opens on a row that was off-screen and stays open while scrolling', async () => {
  await withPage(browser, large(), {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    await addJump(page);
    assert.ok(!(await rendered(page)).includes(ipOf(0)));
    await scrollToBottom(page);
    const row = page.locator(`tr.ip-row[data-ip="${ipOf(0)}"]`);
    await row.click();
    const drill = page.locator(`tr.ip-row[data-ip="${ipOf(0)}"] + tr.drilldown-row`);
    assert.ok(await drill.isVisible());
    await drill.scrollIntoViewIfNeeded();
    const id = await row.evaluate((r) => 'mini-' + r.dataset.row);
    const chart = await page.evaluate((id) => {
      const c = Chart.getChart(id);
      window.__mini = c;
      return { labels: c.data.labels, data: c.data.datasets.map((d) => d.data) };
    }, id);
    assert.deepEqual(chart, { labels: ['2024-03-01'], data: [[1], [0]] });

    await page.evaluate(() => jump(0));
    await nextFrame(page);
    assert.equal(await page.$$eval(`tr.ip-row[data-ip="${ipOf(0)}"]`, (r) => r.length), 0, 'left the document');
    await scrollToBottom(page);
    assert.ok(await drill.isVisible(), 'still open after scrolling back');
    assert.ok(await page.evaluate((id) => Chart.getChart(id) === window.__mini && miniCharts.size === 1, id));
  });
});

test('a big sender card lists its first 50 IPs and links to all of them in the IP table', async () => {
  // Every IP here is of the unknown sender; ten of them are given to another one, which the link leaves out.
  const file = withScript(large(), `(() => {
    const other = IP_DATA.strings.push('Other Service') - 1;
    for (let k = 0; k < 10; k++) IP_DATA.rows[k * 7][IP_DATA.fields.indexOf('sender')] = other;
  })();`);
  await withPage(browser, file, {}, async (page) => {
    await page.click('.sender-card .sender-header');
    assert.equal(await page.$$eval('.sender-card .sender-ip-row', (r) => r.length), 50);
    const link = page.locator('.sender-card .show-all');
    assert.equal(await link.textContent(), `Show all ${IPS.toLocaleString('en-US')} in the IP table`);

    // Whatever filtered the table before, the link shows the sender's IPs alone.
    await page.click('.nav-tab >> nth=1');
    await page.fill('#filterInput', '10.0.0.1');
    await page.selectOption('#flagFilter', 'suspicious');
    await page.click('.nav-tab >> nth=0');
    await link.click();
    assert.ok(await page.locator('#tab-ips').isVisible(), 'the IP table is shown');
    assert.equal(await page.textContent('#rowCount'), `${IPS - 10} IPs`);
    assert.equal(await page.inputValue('#filterInput'), '');
    assert.equal(await page.inputValue('#flagFilter'), '');
    assert.equal((await page.textContent('#senderFilter')).trim(), 'Sender: Unknown✕');
    assert.deepEqual(await page.$$eval('#tableBody tr.ip-row', (rows) => [...new Set(rows.map((r) => r.cells[1].textContent))]), ['❓ Unknown']);
    // It narrows what is typed too, and its ✕ gives every sender back.
    // (10.0.11.0 to 10.0.11.183 send the most, and hold the ten rows given to the other sender.)
    await page.fill('#filterInput', '10.0.11.');
    assert.equal(await page.textContent('#rowCount'), `${184 - 10} IPs`);
    await page.click('#senderFilter button');
    assert.ok(!(await page.locator('#senderFilter').isVisible()));
    assert.equal(await page.textContent('#rowCount'), '184 IPs');
  });
});

test('the IP table header stays in view while its rows scroll, also when the table scrolls sideways', async () => {
  for (const width of [1400, 390]) {
    await withPage(browser, large(), { viewport: { width, height: 800 } }, async (page) => {
      await page.click('.nav-tab >> nth=1');
      await addJump(page);
      const head = () => page.evaluate(() => {
        const th = document.querySelector('#ipTable th');
        const r = th.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + 4, r.top + r.height / 2);
        return { top: Math.round(r.top), onTop: th.contains(hit), sideways: document.querySelector('#tab-ips .table-scroll').classList.contains('sideways') };
      });
      for (const part of [0.25, 0.5, 0.9]) {
        await page.evaluate((p) => {
          const body = document.getElementById('tableBody').getBoundingClientRect();
          jump(window.scrollY + body.top + body.height * p);
        }, part);
        await nextFrame(page);
        const h = await head();
        assert.ok(Math.abs(h.top) <= 1, `at ${width} px, ${part} of the way down, the header is at ${h.top}`);
        assert.ok(h.onTop, `at ${width} px the header is drawn over the rows`);
        assert.equal(h.sideways, width < 1000, `at ${width} px the table scrolls sideways: ${h.sideways}`);
      }
    });
  }
});

test('the CSV download of a large page is the CSV text, byte for byte', async () => {
  await withPage(browser, large(), {}, async (page) => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.header-actions .btn.primary')]);
    const bytes = fs.readFileSync(await download.path());
    const csv = await page.evaluate(() => CSV_DATA);
    assert.equal(csv.split('\r\n').length, IPS + 2);
    assert.deepEqual(bytes, Buffer.from(csv, 'utf8'));
  });
});

test('a page written before the IP data change loads as the other report', async () => {
  const old = path.join(__dirname, 'fixtures', 'page-before-ip-data.html');
  assert.ok(fs.readFileSync(old, 'utf8').includes("data-history='"), 'the fixture is an old page');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-samples-'));
  try {
    const file = path.join(dir, 'now.html');
    execFileSync(process.env.VK_BINARY, [path.join(__dirname, '..', '..', '..', 'samples'), '--output', file, '--no-geo', '--no-rdns', '--no-dns'], { stdio: 'pipe' });
    await withPage(browser, file, {}, async (page) => {
      await page.click('.nav-tab >> nth=3');
      await page.setInputFiles('#compareFile', old);
      await page.waitForFunction(() => getComputedStyle(document.getElementById('compareResults')).display !== 'none');
      const lines = (id) => page.$$eval(`#${id} > *`, (els) => els.map((e) => e.textContent.trim()));
      assert.equal((await lines('cmpStatsA')).length, 8);
      // The samples have grown since the fixture was written: its figures are those of the older samples.
      assert.deepEqual(await lines('cmpStatsB'), ['Total Messages: 946', 'DMARC Pass: 775', 'DMARC Fail: 171',
        'SPF Aligned: 679', 'DKIM Aligned: 767', 'Unique IPs: 9', 'Senders: 1', 'Suspicious: 5']);
      assert.equal((await page.textContent('#cmpNewSenders')).trim(), 'No new senders');
      assert.equal((await page.textContent('#cmpRemovedSenders')).trim(), 'No removed senders');
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

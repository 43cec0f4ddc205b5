'use strict';
// The six charts and what they show, and the page without Chart.js (offline, or a file that fails its integrity check).

const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { buildPage, launch, withPage } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// 20 IPs spread over 10 organisations (IP k and IP k+10 in the report of organisation k), so the
// organisations chart has to drop two and the top IPs chart five. Some counts tie on purpose.
const IP_COUNTS = [3, 40, 7, 7, 60, 1, 25, 2, 9, 12, 30, 40, 13, 13, 5, 1, 45, 2, 21, 28];
const FAILING = new Set([2, 5, 11]); // zero-based indexes of IPs whose messages all fail
const ips = IP_COUNTS.map((_, k) => `192.0.2.${k + 1}`);
const orgName = (i) => `Org ${String(i + 1).padStart(2, '0')}`;
const dayOf = (i) => `2024-03-${String((i % 4) + 1).padStart(2, '0')}`;

function chartReports() {
  return Array.from({ length: 10 }, (_, i) => ({
    org: orgName(i),
    day: dayOf(i),
    records: [i, i + 10].map((k) => ({ ip: ips[k], count: IP_COUNTS[k], pass: !FAILING.has(k) })),
  }));
}

// What the page should show, worked out from the fixture alone.
function expected() {
  const stableDesc = (items, key) => items.map((v, i) => [v, i]).sort((a, b) => key(b[0]) - key(a[0]) || a[1] - b[1]).map((p) => p[0]);
  const orgs = Array.from({ length: 10 }, (_, i) => ({ name: orgName(i), count: IP_COUNTS[i] + IP_COUNTS[i + 10] }));
  const byIpOrder = Array.from({ length: 10 }, (_, i) => [i, i + 10]).flat();
  const pass = IP_COUNTS.reduce((s, c, k) => s + (FAILING.has(k) ? 0 : c), 0);
  const total = IP_COUNTS.reduce((s, c) => s + c, 0);
  const days = {};
  for (let i = 0; i < 10; i++) {
    for (const k of [i, i + 10]) {
      const d = (days[dayOf(i)] ||= { pass: 0, fail: 0 });
      d[FAILING.has(k) ? 'fail' : 'pass'] += IP_COUNTS[k];
    }
  }
  const dayKeys = Object.keys(days).sort();
  const topIps = stableDesc(byIpOrder, (k) => IP_COUNTS[k]).slice(0, 15);
  return {
    orgLabels: stableDesc(orgs, (o) => o.count).slice(0, 8).map((o) => o.name),
    dmarc: [pass, total - pass],
    timeline: { labels: dayKeys, pass: dayKeys.map((d) => days[d].pass), fail: dayKeys.map((d) => days[d].fail) },
    ipLabels: topIps.map((k) => ips[k]),
    ipPass: topIps.map((k) => (FAILING.has(k) ? 0 : IP_COUNTS[k])),
    ipFail: topIps.map((k) => (FAILING.has(k) ? IP_COUNTS[k] : 0)),
  };
}

const CHART_IDS = ['dmarcChart', 'spfChart', 'dkimChart', 'orgChart', 'timelineChart', 'ipChart'];

test('six charts are drawn with the data of the report', async () => {
  const want = expected();
  await withPage(browser, buildPage(chartReports()), {}, async (page) => {
    // Charts paint on animation frames: wait until every canvas holds something.
    await page.waitForFunction((ids) => ids.every((id) => {
      const canvas = document.getElementById(id);
      if (!Chart.getChart(canvas)) return false;
      const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 3; i < px.length; i += 4) if (px[i]) return true;
      return false;
    }), CHART_IDS);
    const charts = await page.evaluate((ids) => ids.map((id) => {
      const chart = Chart.getChart(document.getElementById(id));
      if (!chart) return { id, drawn: false };
      return {
        id,
        drawn: true,
        type: chart.config.type,
        indexAxis: chart.options.indexAxis,
        labels: chart.data.labels,
        data: chart.data.datasets.map((d) => ({ label: d.label, values: d.data })),
      };
    }), CHART_IDS);
    for (const c of charts) assert.ok(c.drawn, `${c.id} has nothing drawn`);
    assert.equal(await page.locator('.chart-offline').count(), 0, 'no offline note where the charts are drawn');
    const byId = Object.fromEntries(charts.map((c) => [c.id, c]));

    assert.equal(byId.dmarcChart.type, 'doughnut');
    assert.deepEqual(byId.dmarcChart.labels, ['Pass', 'Fail']);
    assert.deepEqual(byId.dmarcChart.data[0].values, want.dmarc);
    // Alignment follows pass and fail in this fixture: the DKIM and SPF domains are the From domain or unrelated.
    for (const id of ['spfChart', 'dkimChart']) {
      assert.deepEqual(byId[id].labels, ['Aligned', 'Not aligned']);
      assert.deepEqual(byId[id].data[0].values, want.dmarc);
    }

    assert.equal(byId.orgChart.indexAxis, 'y');
    assert.deepEqual(byId.orgChart.labels, want.orgLabels);

    assert.deepEqual(byId.timelineChart.labels, want.timeline.labels);
    assert.deepEqual(byId.timelineChart.data, [
      { label: 'Pass', values: want.timeline.pass }, { label: 'Fail', values: want.timeline.fail }]);

    assert.equal(byId.ipChart.indexAxis, 'y');
    assert.deepEqual(byId.ipChart.labels, want.ipLabels);
    assert.deepEqual(byId.ipChart.data, [{ label: 'Pass', values: want.ipPass }, { label: 'Fail', values: want.ipFail }]);

    // Drawing the top IPs chart must not reorder the table.
    const order = await page.$$eval('#tableBody tr.ip-row', (rows) => rows.map((r) => r.dataset.ip));
    assert.deepEqual(order.slice(0, 15), want.ipLabels);
  });
});

const offline = [
  { chart: 'block', expectConsole: [] },
  { chart: 'tamper', expectConsole: [/integrity/i] },
];

for (const mode of offline) {
  test(`without Chart.js (${mode.chart}) the rest of the page works`, async () => {
    await withPage(browser, buildPage(chartReports()), mode, async (page) => {
      assert.equal(await page.evaluate(() => typeof Chart), 'undefined');
      // Each of the six chart boxes says why it is empty and how to get a page that needs no network.
      const boxes = await page.evaluate((ids) => ids.map((id) => {
        const box = document.getElementById(id).closest('.chart-card');
        const note = box.querySelector('.chart-offline');
        return { id, canvasShown: document.getElementById(id).offsetParent !== null, note: note && note.offsetParent !== null ? note.textContent : '' };
      }), CHART_IDS);
      for (const b of boxes) {
        assert.equal(b.canvasShown, false, `${b.id}: the empty canvas is still shown`);
        assert.match(b.note, /needs the chart library \(Chart\.js\) from the network/, b.id);
        assert.match(b.note, /"Offline page"/, b.id);
        assert.match(b.note, /--self-contained/, b.id);
      }
      assert.equal(await page.textContent('#rowCount'), '20 IPs');
      assert.equal(await page.textContent('#ragBadge'), '⚠ Action Required');

      await page.click('.nav-tab >> nth=1');
      await page.click('th >> nth=2'); // Msgs: ascending on the first click
      const counts = await page.$$eval('#tableBody tr.ip-row', (rows) => rows.map((r) => Number(r.dataset.count)));
      assert.deepEqual(counts, [...counts].sort((a, b) => a - b));

      const first = page.locator('#tableBody tr.ip-row').first();
      await first.click();
      assert.ok(await page.locator('#tableBody tr.ip-row + tr.drilldown-row').first().isVisible());

      await page.fill('#filterInput', '192.0.2.17');
      assert.equal(await page.textContent('#rowCount'), '1 IP');

      await page.click('#themeBtn');
      assert.equal(await page.evaluate(() => document.body.classList.contains('light-mode')), true);
    });
  });
}

test('organisation names are never cut at their start: the label column fits them, a very long one ends in "…"', async () => {
  const LONG = 'Very Long Organisation Name Incorporated International Holdings Worldwide Limited';
  const names = ['Microsoft Corp.', 'WWWWWWWWWWWWWWWWWWWW', 'i', LONG];
  const file = buildPage(names.map((org, i) => ({ org, records: [{ ip: `192.0.2.${i + 1}`, count: 10 - i }] })));
  for (const viewport of [{ width: 1280, height: 900 }, { width: 600, height: 900 }]) {
    await withPage(browser, file, { viewport }, async (page) => {
      const axis = await page.evaluate(() => {
        const chart = Chart.getChart('orgChart');
        const y = chart.scales.y;
        const ctx = chart.ctx;
        ctx.save();
        ctx.font = Chart.helpers.toFont(y.options.ticks.font).string;
        const ticks = y.ticks.map((t) => ({ text: t.label, width: ctx.measureText(t.label).width }));
        ctx.restore();
        return { labels: chart.data.labels, ticks, room: y.width - y.options.ticks.padding, left: y.left };
      });
      assert.deepEqual(axis.labels, names, 'the data keeps the whole names');
      assert.equal(axis.left, 0);
      for (const t of axis.ticks) assert.ok(t.width <= axis.room, `${t.text}: ${t.width} px in ${axis.room} px`);
      assert.deepEqual(axis.ticks.slice(0, 3).map((t) => t.text), names.slice(0, 3));
      assert.ok(axis.ticks[3].text.endsWith('…') && LONG.startsWith(axis.ticks[3].text.slice(0, -1)), axis.ticks[3].text);
      assert.ok(axis.room <= 240 + 2);
    });
  }
});

'use strict';
// Page-wide behaviour: tabs, sender cards, the theme across reloads, the CSV download, the
// comparison with another report, and the print and narrow-screen layouts.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');
const { buildPage, editedCopy, launch, withPage } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// 1,248 messages, 1,148 passing (92%); one IP active on two days gives the CSV an en dash.
const reportsA = [
  { org: 'Alpha Mail', day: '2024-01-01', records: [{ ip: '192.0.2.10', count: 24 }, { ip: '198.51.100.60', count: 550 }] },
  { org: 'Beta Reports', day: '2024-01-07', records: [{ ip: '198.51.100.60', count: 550 }, { ip: '198.51.100.60', count: 100, pass: false }] },
  { org: 'Alpha Mail', day: '2024-01-10', records: [{ ip: '192.0.2.10', count: 24 }] },
];
// 10 messages, half passing, nothing flagged: a different period of the same domain.
const reportsB = [
  { org: 'Alpha Mail', day: '2024-02-01', records: [
    { ip: '203.0.113.7', count: 2 }, { ip: '203.0.113.7', count: 2, pass: false },
    { ip: '2001:db8::7', count: 3 }, { ip: '2001:db8::7', count: 3, pass: false }] },
];

let pageA;
let pageB;
const fileA = () => (pageA ||= buildPage(reportsA));
const fileB = () => (pageB ||= buildPage(reportsB));

const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
const visible = (page, sel) => page.$eval(sel, (el) => getComputedStyle(el).display !== 'none');

test('navigation tabs show one panel at a time', async () => {
  await withPage(browser, fileA(), {}, async (page) => {
    const state = () => page.evaluate(() => ({
      tabs: Array.from(document.querySelectorAll('.nav-tab')).map((t) => t.classList.contains('active')),
      panels: Array.from(document.querySelectorAll('.tab-panel')).filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.id),
    }));
    assert.deepEqual(await state(), { tabs: [true, false, false, false], panels: ['tab-senders'] });
    const names = ['senders', 'ips', 'health', 'compare'];
    for (let i = names.length - 1; i >= 0; i--) {
      await page.click(`.nav-tab >> nth=${i}`);
      assert.deepEqual(await state(), { tabs: names.map((_, j) => j === i), panels: [`tab-${names[i]}`] });
    }
  });
});

test('a sender card header opens and closes its IP list', async () => {
  await withPage(browser, fileA(), {}, async (page) => {
    const list = page.locator('.sender-card .sender-ips').first();
    assert.ok(!(await list.isVisible()));
    await page.click('.sender-card .sender-header >> nth=0');
    assert.ok(await list.isVisible());
    assert.deepEqual(await texts(page, '.sender-card .sender-ips .sender-ip'), ['198.51.100.60', '192.0.2.10']);
    await page.click('.sender-card .sender-header >> nth=0');
    assert.ok(!(await list.isVisible()));
  });
});

test('theme is stored and restored across reloads', async () => {
  await withPage(browser, fileA(), {}, async (page) => {
    const state = () => page.evaluate(() => ({
      light: document.body.classList.contains('light-mode'),
      button: document.getElementById('themeBtn').textContent,
      stored: localStorage.getItem('vkTheme'),
      bg: getComputedStyle(document.body).getPropertyValue('--bg').trim().toLowerCase(),
    }));
    assert.deepEqual(await state(), { light: false, button: '☀ Light', stored: null, bg: '#080b10' });
    await page.click('#themeBtn');
    assert.deepEqual(await state(), { light: true, button: '🌙 Dark', stored: 'light', bg: '#f0f4f8' });
    await page.reload();
    assert.deepEqual(await state(), { light: true, button: '🌙 Dark', stored: 'light', bg: '#f0f4f8' });
    await page.click('#themeBtn');
    assert.deepEqual(await state(), { light: false, button: '☀ Light', stored: 'dark', bg: '#080b10' });
    await page.reload();
    assert.deepEqual(await state(), { light: false, button: '☀ Light', stored: 'dark', bg: '#080b10' });
  });
});

test('CSV download is named dmarc_report.csv and holds exactly CSV_DATA', async () => {
  await withPage(browser, fileA(), {}, async (page) => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.header-actions .btn.primary')]);
    assert.equal(download.suggestedFilename(), 'dmarc_report.csv');
    const bytes = fs.readFileSync(await download.path());
    const csv = await page.evaluate(() => CSV_DATA);
    assert.ok(csv.startsWith('sender_name,sender_category,source_ip,'));
    assert.ok(csv.includes('2024-01-01–2024-01-10'), 'the en dash survives');
    assert.deepEqual(bytes, Buffer.from(csv, 'utf8'));
  });
});

async function compareWith(page, file) {
  await page.click('.nav-tab >> nth=3');
  await page.setInputFiles('#compareFile', file);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('compareResults')).display !== 'none');
}

const STAT_LINES_A = ['Total Messages: 1,248', 'DMARC Pass: 1,148', 'DMARC Fail: 100', 'SPF Aligned: 1,148',
  'DKIM Aligned: 1,148', 'Unique IPs: 2', 'Senders: 1', 'Suspicious: 0'];
const statLines = (page, id) => texts(page, `#${id} > *`);

test('comparing a report with itself shows no differences', async () => {
  await withPage(browser, fileA(), {}, async (page) => {
    assert.ok(!(await visible(page, '#compareResults')));
    await compareWith(page, fileA());
    assert.equal(await page.textContent('#compareFileName'), path.basename(fileA()));
    assert.deepEqual(await statLines(page, 'cmpStatsA'), STAT_LINES_A);
    assert.deepEqual(await statLines(page, 'cmpStatsB'), STAT_LINES_A);
    assert.equal((await page.textContent('#cmpNewSenders')).trim(), 'No new senders');
    assert.equal((await page.textContent('#cmpRemovedSenders')).trim(), 'No removed senders');
    assert.equal((await page.textContent('#cmpPassChanges')).trim(), 'No pass rate changes detected');

    await page.click('#tab-compare .btn >> text=Clear');
    assert.ok(!(await visible(page, '#compareResults')));
    assert.equal(await page.textContent('#compareFileName'), 'No file selected');
    assert.equal(await page.inputValue('#compareFile'), '');
  });
});

test('comparing with another period shows its stats and the pass rate change', async () => {
  await withPage(browser, fileA(), {}, async (page) => {
    await compareWith(page, fileB());
    assert.deepEqual(await statLines(page, 'cmpStatsA'), STAT_LINES_A);
    assert.deepEqual(await statLines(page, 'cmpStatsB'), ['Total Messages: 10', 'DMARC Pass: 5', 'DMARC Fail: 5',
      'SPF Aligned: 5', 'DKIM Aligned: 5', 'Unique IPs: 2', 'Senders: 1', 'Suspicious: 0']);
    assert.equal((await page.textContent('#cmpPassChanges')).trim(), 'Unknown: 92% → 50%');
    assert.equal((await page.textContent('#cmpNewSenders')).trim(), 'No new senders');
  });
});

// Sender names other than "Unknown" need geolocation, which the tests keep off; so the other report
// is a page of the binary with its sender renamed, in markup that would run if it were inserted as HTML.
test('senders of another report are inserted as text, and its scripts never run', async () => {
  const hostileName = '<img src=x onerror="window.__pwned=1">';
  const other = editedCopy(fileB(), (html) => {
    const renamed = html.replace(/(class="sender-name"[^>]*>)\s*Unknown\s*</, (_, open) =>
      `${open}&lt;img src=x onerror=&quot;window.__pwned=1&quot;&gt;<`);
    assert.notEqual(renamed, html, 'the sender name was found in the page');
    return renamed.replace('</body>', '<script>window.__pwned=1<\/script><img src=x onerror="window.__pwned=1"></body>');
  });
  await withPage(browser, fileA(), {}, async (page) => {
    await compareWith(page, other);
    assert.deepEqual(await texts(page, '#cmpNewSenders > *'), [`+ ${hostileName} — 10 msgs, 50% pass`]);
    assert.deepEqual(await texts(page, '#cmpRemovedSenders > *'), ['- Unknown — 1,248 msgs, 92% pass']);
    assert.equal((await page.textContent('#cmpPassChanges')).trim(), 'No pass rate changes detected');
    assert.equal(await page.$$eval('#compareResults img, #compareResults script', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test('a file that is not a report gives empty results', async () => {
  const notReport = editedCopy(fileB(), () => '<!doctype html><html><body><p class="stat">hello</p></body></html>');
  await withPage(browser, fileA(), {}, async (page) => {
    await compareWith(page, notReport);
    assert.deepEqual(await statLines(page, 'cmpStatsA'), STAT_LINES_A);
    assert.equal((await page.textContent('#cmpStatsB')).trim(), 'Could not extract stats');
    assert.equal((await page.textContent('#cmpNewSenders')).trim(), 'No new senders');
    assert.deepEqual(await texts(page, '#cmpRemovedSenders > *'), ['- Unknown — 1,248 msgs, 92% pass']);
    assert.equal((await page.textContent('#cmpPassChanges')).trim(), 'No pass rate changes detected');
  });
});

test('print layout shows every panel in document order and hides the controls and open drill-downs', async () => {
  await withPage(browser, fileA(), {}, async (page) => {
    await page.click('.nav-tab >> nth=1');
    await page.locator('tr.ip-row').first().click();
    assert.ok(await page.locator('tr.drilldown-row').first().isVisible());
    await page.emulateMedia({ media: 'print' });
    // The body fades colour changes, so wait for the print background to settle.
    await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === 'rgb(255, 255, 255)');
    const layout = await page.evaluate(() => {
      const shown = (el) => getComputedStyle(el).display !== 'none';
      const panels = Array.from(document.querySelectorAll('.tab-panel'));
      return {
        panels: panels.filter(shown).map((p) => [p.id, Math.round(p.getBoundingClientRect().top)]),
        hidden: ['.header-actions', '.controls', '.nav-tabs', '#domainTabs', 'tr.drilldown-row']
          .filter((sel) => Array.from(document.querySelectorAll(sel)).some(shown)),
        results: shown(document.getElementById('compareResults')),
      };
    });
    assert.deepEqual(layout.panels.map((p) => p[0]), ['tab-compare', 'tab-senders', 'tab-ips', 'tab-health']);
    const tops = layout.panels.map((p) => p[1]);
    assert.deepEqual(tops, [...tops].sort((a, b) => a - b));
    assert.deepEqual(layout.hidden, [], 'these should not print');
    assert.equal(layout.results, false);
  });
});

test('narrow screens stack the charts, pair the tiles and drop three table columns', async () => {
  await withPage(browser, fileA(), { viewport: { width: 600, height: 900 } }, async (page) => {
    await page.click('.nav-tab >> nth=1');
    const layout = await page.evaluate(() => {
      const lefts = (sel) => new Set(Array.from(document.querySelectorAll(sel)).map((e) => Math.round(e.getBoundingClientRect().left)));
      const tops = (sel) => new Set(Array.from(document.querySelectorAll(sel)).map((e) => Math.round(e.getBoundingClientRect().top)));
      const shownCols = (cells) => Array.from(cells).map((c, i) => (getComputedStyle(c).display === 'none' ? -1 : i)).filter((i) => i >= 0);
      const heads = document.querySelectorAll('#ipTable th');
      const cells = document.querySelector('#tableBody tr.ip-row').cells;
      const aligned = Array.from(heads).every((th, i) => getComputedStyle(th).display === 'none' ||
        Math.round(th.getBoundingClientRect().left) === Math.round(cells[i].getBoundingClientRect().left));
      return {
        chartColumns: lefts('.chart-card').size,
        statColumns: lefts('.stat').size,
        statRows: tops('.stat').size,
        headCols: shownCols(heads),
        bodyCols: shownCols(cells),
        aligned,
        senderStats: Array.from(document.querySelectorAll('.sender-stats')).some((e) => getComputedStyle(e).display !== 'none'),
      };
    });
    const kept = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12];
    assert.deepEqual(layout, { chartColumns: 1, statColumns: 2, statRows: 4, headCols: kept, bodyCols: kept, aligned: true, senderStats: true });
  });
});

test('at phone width (390 px) sender cards keep a figure line, the charts keep a height and the journey stacks', async () => {
  await withPage(browser, fileA(), { viewport: { width: 390, height: 844 } }, async (page) => {
    await page.waitForFunction(() => typeof Chart !== 'undefined' && Chart.getChart('timelineChart') && Chart.getChart('ipChart'));
    const cards = await page.evaluate(() => Array.from(document.querySelectorAll('.sender-card')).map((card) => {
      const box = card.getBoundingClientRect();
      const shown = (sel) => {
        const el = card.querySelector(sel);
        const r = el.getBoundingClientRect();
        return getComputedStyle(el).display !== 'none' && r.width > 0 && r.left >= box.left && r.right <= box.right + 0.5;
      };
      const msgs = card.querySelector('.sender-msgs').getBoundingClientRect();
      const rate = card.querySelector('.pass-rate-val').getBoundingClientRect();
      return { msgs: shown('.sender-msgs'), rate: shown('.pass-rate-val'), oneLine: Math.abs(msgs.top - rate.top) < 4 };
    }));
    assert.ok(cards.length > 0);
    for (const c of cards) assert.deepEqual(c, { msgs: true, rate: true, oneLine: true });

    for (const id of ['timelineChart', 'ipChart']) {
      const height = await page.evaluate((i) => document.getElementById(i).getBoundingClientRect().height, id);
      assert.ok(height >= 170, `${id} is ${height} px high`);
    }

    await page.click('.nav-tab:has-text("Health")');
    const journey = await page.evaluate(() => {
      const j = document.querySelector('.journey');
      const steps = Array.from(j.querySelectorAll('.journey-step')).map((s) => s.getBoundingClientRect());
      return {
        overflow: j.scrollWidth - j.clientWidth,
        right: Math.max(...steps.map((r) => r.right)),
        stacked: steps.every((r, i) => i === 0 || r.top >= steps[i - 1].bottom),
        steps: steps.length,
      };
    });
    assert.ok(journey.steps > 1);
    assert.equal(journey.overflow, 0);
    assert.ok(journey.right <= 390, `the journey reaches ${journey.right} px`);
    assert.ok(journey.stacked, 'the journey steps stand one under the other');
  });
});

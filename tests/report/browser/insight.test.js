'use strict';
// The page's decision aids: the Policy Impact cards, the failure reasons on the sender cards, and a
// self-contained page that works with every outside request refused.

const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { buildPage, launch, withPage } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const CHART_IDS = ['dmarcChart', 'spfChart', 'dkimChart', 'orgChart', 'timelineChart', 'ipChart'];
const EVIL_SELECTOR = '<img src=x onerror="window.__pwned=1">';
const EVIL_DOMAIN = '<b>b</b>.example';

test('a self-contained page draws every chart with all outside requests refused', async () => {
  const file = buildPage([{ records: [{ ip: '192.0.2.1', count: 5 }, { ip: '192.0.2.2', count: 3, pass: false }] }],
    { args: ['--self-contained'] });
  await withPage(browser, file, { chart: 'block' }, async (page, { refused }) => {
    await page.waitForFunction((ids) => typeof Chart !== 'undefined' && ids.every((id) => {
      const canvas = document.getElementById(id);
      if (!Chart.getChart(canvas)) return false;
      const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 3; i < px.length; i += 4) if (px[i]) return true;
      return false;
    }), CHART_IDS);
    assert.equal(await page.evaluate(() => Chart.version), '4.4.1');
    assert.equal(await page.locator('.chart-offline').count(), 0);
    // Not even the web fonts were asked for.
    assert.deepEqual([...refused], []);
  });
});

test('health tab: one impact card per domain before the recommendations; sender cards say why mail failed', async () => {
  const file = buildPage([
    { domain: 'a.example', records: [{ ip: '192.0.2.1', count: 5 }, { ip: '192.0.2.9', count: 3, pass: false, selector: EVIL_SELECTOR }] },
    { domain: EVIL_DOMAIN, day: '2024-01-02', records: [{ ip: '192.0.2.1', count: 4 }] },
  ]);
  await withPage(browser, file, {}, async (page) => {
    await page.click('.nav-tab:has-text("Health")');
    const health = await page.evaluate(() => {
      const titles = [...document.querySelectorAll('#tab-health .section-title')].map((t) => t.textContent);
      const cards = [...document.querySelectorAll('#tab-health .impact-card')].map((c) => ({
        cls: c.className,
        domain: c.querySelector('.impact-domain').textContent,
        domainMarkup: c.querySelector('.impact-domain').children.length,
        verdict: c.querySelector('.impact-verdict').textContent,
        colour: getComputedStyle(c.querySelector('.impact-verdict')).color,
        figures: [...c.querySelectorAll('.impact-fig')].map((f) => f.textContent),
        visible: c.getBoundingClientRect().height > 0,
      }));
      return { titles, cards };
    });
    assert.deepEqual(health.titles, ['Policy Journey', 'Live DNS Records', 'Policy Impact', 'Recommendations']);
    assert.equal(health.cards.length, 2);
    const [a, b] = health.cards;
    assert.equal(a.domain, 'a.example');
    // The page is built with the lookups off: failures nobody could name are not known to be safe to stop.
    assert.equal(a.cls, 'impact-card not-known');
    assert.equal(a.verdict, '? Not known: 3 messages from senders that could not be identified (lookups were off)');
    assert.deepEqual(a.figures, ['Stopped at p=reject3 of 8 msgs', 'From identified services0',
      'From unknown senders3', 'Already let through (forwarding, lists)0 (0 from services, 0 unknown)']);
    assert.ok(a.visible);
    assert.equal(b.domain, EVIL_DOMAIN);
    assert.equal(b.domainMarkup, 0);
    assert.equal(b.cls, 'impact-card ready');  // nothing failed: nothing to know
    assert.equal(b.verdict, '\u2713 Ready for p=reject');
    assert.notEqual(a.colour, b.colour);

    await page.click('.nav-tab:has-text("Senders")');
    await page.click('.sender-header');
    const reasons = await page.evaluate(() => {
      const box = document.querySelector('.sender-ips.open .sender-reasons');
      return box && {
        title: box.querySelector('.sender-reasons-title').textContent,
        lines: [...box.querySelectorAll('.sender-reason')].map((r) => r.textContent),
        shown: box.getBoundingClientRect().height > 0,
        images: document.querySelectorAll('.sender-card img').length,
      };
    });
    assert.ok(reasons, 'the open sender card has no reasons box');
    assert.equal(reasons.title, 'Why it failed');
    assert.deepEqual(reasons.lines, ['3 msgs SPF fail for unrelated.invalid',
      `3 msgs DKIM fail for d=unrelated.invalid (selector ${EVIL_SELECTOR})`]);
    assert.ok(reasons.shown);
    assert.equal(reasons.images, 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

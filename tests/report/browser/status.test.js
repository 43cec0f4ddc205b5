'use strict';
// The status badge of the executive summary: its colour at the boundaries, and its tint following the theme.

const assert = require('node:assert/strict');
const { after, before, test } = require('node:test');
const { buildPage, launch, withPage } = require('./harness');

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const LABELS = { red: '⚠ Action Required', amber: '◆ Review Recommended', green: '✓ Looking Good' };
const COLOURS = { red: '--red', amber: '--yellow', green: '--green' };

// Each IP stays at 100 messages or less per day and below half failing, so no IP is flagged
// unless the case wants one.
const cases = [
  {
    name: '139 pass / 61 fail is 69.5%, which rounds up to 70: amber',
    want: 'amber',
    records: [{ ip: '192.0.2.1', count: 70 }, { ip: '192.0.2.1', count: 30, pass: false },
      { ip: '192.0.2.2', count: 69 }, { ip: '192.0.2.2', count: 31, pass: false }],
  },
  {
    name: '138 pass / 62 fail is 69%: red',
    want: 'red',
    records: [{ ip: '192.0.2.1', count: 70 }, { ip: '192.0.2.1', count: 30, pass: false },
      { ip: '192.0.2.2', count: 68 }, { ip: '192.0.2.2', count: 32, pass: false }],
  },
  { name: 'no messages at all: green', want: 'green', records: [{ ip: '192.0.2.1', count: 0 }] },
  { name: 'only passes: green', want: 'green', records: [{ ip: '198.51.100.7', count: 90 }] },
  {
    name: 'one fail among a million passes: amber although the rate rounds to 100',
    want: 'amber',
    days: [[{ ip: '203.0.113.5', count: 500000 }], [{ ip: '203.0.113.5', count: 499999 }, { ip: '203.0.113.5', count: 1, pass: false }]],
  },
  {
    name: 'one suspicious IP (a single-day spike) makes it red although everything passed',
    want: 'red',
    records: [{ ip: '2001:db8::1', count: 101 }],
  },
];

for (const c of cases) {
  test(`status badge: ${c.name}`, async () => {
    const reports = c.days
      ? c.days.map((records, i) => ({ day: `2024-02-0${i + 1}`, records }))
      : [{ records: c.records }];
    await withPage(browser, buildPage(reports), {}, async (page) => {
      const badge = await page.evaluate((colourVar) => {
        const el = document.getElementById('ragBadge');
        const style = getComputedStyle(el);
        const probe = document.createElement('span');
        probe.style.color = `var(${colourVar})`;
        document.body.appendChild(probe);
        const themeColour = getComputedStyle(probe).color;
        probe.remove();
        return { text: el.textContent, color: style.color, border: style.borderTopColor, borderWidth: style.borderTopWidth, background: style.backgroundColor, themeColour };
      }, COLOURS[c.want]);
      assert.equal(badge.text, LABELS[c.want]);
      assert.equal(badge.color, badge.themeColour);
      assert.equal(badge.border, badge.themeColour);
      assert.equal(badge.borderWidth, '1px');
      assertTint(badge.background, badge.themeColour);
    });
  });
}

// The tint is the status colour at alpha 0x22, whatever notation the browser uses for it.
function assertTint(background, colour) {
  const channels = (css) => {
    const m = css.match(/^rgba?\(([^)]*)\)$/);
    if (m) return m[1].split(',').map(Number).map((v, i) => (i < 3 ? v / 255 : v));
    const c = css.match(/^color\(srgb ([^)]*)\)$/);
    assert.ok(c, `unexpected colour notation ${css}`);
    return c[1].replace('/', ' ').split(/\s+/).filter(Boolean).map(Number);
  };
  const [r, g, b, a] = channels(background);
  const [cr, cg, cb] = channels(colour);
  assert.ok(Math.abs(a - 34 / 255) < 0.002, `alpha of ${background}`);
  for (const [x, y] of [[r, cr], [g, cg], [b, cb]]) assert.ok(Math.abs(x - y) < 0.01, `${background} is not a tint of ${colour}`);
}

test('status badge follows the theme', async () => {
  const file = buildPage([{ records: [{ ip: '192.0.2.9', count: 5, pass: false }, { ip: '192.0.2.9', count: 95 }] }]); // amber
  await withPage(browser, file, {}, async (page) => {
    const read = () => page.evaluate(() => {
      const probe = document.createElement('span');
      probe.style.color = 'var(--yellow)';
      document.body.appendChild(probe);
      const yellow = getComputedStyle(probe).color;
      probe.remove();
      const s = getComputedStyle(document.getElementById('ragBadge'));
      return { color: s.color, background: s.backgroundColor, yellow };
    });
    const dark = await read();
    await page.click('#themeBtn');
    const light = await read();
    assert.equal(dark.color, dark.yellow);
    assert.equal(light.color, light.yellow);
    assert.notEqual(dark.color, light.color);
    assertTint(light.background, light.yellow);
  });
});

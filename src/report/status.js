// Status badge of the executive summary. STATUS_NUMBERS holds the suspicious-IP count and the
// DMARC pass and fail totals as the page wrote them (pass and fail with comma grouping).
(function () {
  const count = (text) => {
    const n = parseInt(String(text).replace(/,/g, ''), 10);
    return Number.isNaN(n) ? 0 : n;
  };
  const suspicious = count(STATUS_NUMBERS[0]);
  const pass = count(STATUS_NUMBERS[1]);
  const fail = count(STATUS_NUMBERS[2]);
  // Math.round takes halves up, so 69.5 counts as 70.
  const rate = pass + fail === 0 ? 100 : Math.round((pass / (pass + fail)) * 100);

  let label = '✓ Looking Good';
  let colour = 'var(--green)';
  if (suspicious > 0 || rate < 70) {
    label = '⚠ Action Required';
    colour = 'var(--red)';
  } else if (rate < 90 || fail > 0) {
    label = '◆ Review Recommended';
    colour = 'var(--yellow)';
  }

  const badge = document.getElementById('ragBadge');
  if (!badge) return;
  badge.textContent = label;
  badge.style.color = colour;
  badge.style.border = '1px solid ' + colour;
  // The theme colour at alpha 0x22 (34/255); mixing with the variable keeps it in step with the theme.
  badge.style.background = 'color-mix(in srgb, ' + colour + ' calc(100% * 34 / 255), transparent)';
})();

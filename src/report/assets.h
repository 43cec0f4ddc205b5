// The report's template files (the page and the domain index), embedded into the binary at build time.
#pragma once

#include <string_view>

namespace vk::assets {

/// page.html: the markup, with {{name}} placeholders, {{page_css}}, {{status_js}} and {{page_js}} included verbatim.
std::string_view page_html();
/// page.css: the style sheet.
std::string_view page_css();
/// page.js: the main script, after the DATA statement; the IP data's script that follows it calls startIpTable.
std::string_view page_js();
/// Chart.js 4.4.1 (chart.umd.js), checked against the pinned SRI hash at build time.
std::string_view chart_umd_js();
/// status.js: the status script, after the STATUS_NUMBERS statement.
std::string_view status_js();
/// index.html: the per-domain pages' index, with {{name}} placeholders and {{index_css}} included verbatim.
std::string_view index_html();
/// index.css: the index's style sheet, one line.
std::string_view index_css();

}  // namespace vk::assets

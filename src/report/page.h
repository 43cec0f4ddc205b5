// The values of the page template's placeholders for one run.
#pragma once

#include <string>
#include <string_view>

#include "report/fill.h"
#include "report/results_json.h"

namespace vk {

/// All placeholder values of `run`'s page, each escaped for its place; `summary` (markup) and the run's time go in
/// unchanged.
PageValues page_values(const RunResults& run, std::string_view summary, bool self_contained = false);

/// The Chart.js script element: the CDN copy with its SRI hash, or the embedded copy inline.
std::string chart_script(bool self_contained);

/// Script text that cannot end its script element early: "</script" (any case) becomes "<\/script" and "<!--"
/// becomes "<\!--", which mean the same inside JavaScript strings and regular expressions.
std::string inline_script_text(std::string_view js);

}  // namespace vk

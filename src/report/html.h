// Assembling and writing the report page.
#pragma once

#include <filesystem>

#include "report/results_json.h"

namespace vk {

/// Fills the page template with `run` and writes it atomically to `output_path`; the page's time is the run's.
/// A self-contained page carries Chart.js inline and loads nothing from elsewhere. With `run.changes`, the first tab
/// opens with their section; without, the page has none.
void build_html(const RunResults& run, const std::filesystem::path& output_path, bool self_contained = false);

}  // namespace vk

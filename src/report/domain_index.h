// The index of the per-domain pages: index.html and index.css filled with one row per domain.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vk {

/// One domain's line in the index: its page's file name, its figures and its policy verdict.
struct DomainIndexRow {
    std::string domain, file, policy, verdict;
    std::int64_t messages = 0, pass = 0;
};

/// The index page with `rows` in their order, stamped with the run's time `generated`.
std::string domain_index_html(std::span<const DomainIndexRow> rows, std::string_view generated);

}  // namespace vk

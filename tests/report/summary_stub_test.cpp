// TEST-ONLY STAND-IN: delete this file once src/analysis has the real build_summary.
#include "analysis/summary.h"

namespace vk {

std::string build_summary(const AggregateResult&, std::string_view, std::span<const SenderGroup>) {
    return "<b>summary stand-in</b>";
}

}  // namespace vk

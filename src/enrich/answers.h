// Readers of the JSON answers of the geolocation service and the DNS-over-HTTPS resolver (hostile input).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "enrich/geo_info.h"

namespace vk {

/// Fills `result` from a batch answer entry by entry; only IPs already in `result` change. Returns the IPs the
/// answer placed. Throws on text that is not a JSON array of objects (entries read before the fault stay filled).
std::size_t apply_geo_answer(std::string_view text, GeoMap& result);

/// The first "data" value of a resolver answer, stripped of surrounding quotes, that starts with `marker`;
/// nothing when none does. Throws on text that is not a resolver answer of the expected shape.
std::optional<std::string> pick_txt_record(std::string_view text, std::string_view marker);

}  // namespace vk

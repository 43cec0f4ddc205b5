// The JSON writer for data embedded in a script element of the report page.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vk {

/// Compact JSON with ", " and ": " separators, ASCII only (\uXXXX, surrogate pairs above U+FFFF), and < > & as
/// \u003c \u003e \u0026 so the text can never close a script element. Invalid UTF-8 becomes U+FFFD; never throws.
std::string to_json(const nlohmann::ordered_json& value);

/// One text as a JSON string literal under the same rules as to_json.
std::string json_string(std::string_view s);

/// Appends a JSON string literal under the same rules as to_json.
void append_json_string(std::string& out, std::string_view s);

}  // namespace vk

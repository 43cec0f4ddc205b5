// Unicode-aware text helpers for names read from reports and from the file system.
#pragma once

#include <string>
#include <string_view>

namespace vk {

/// UTF-8 text lower-cased by the Unicode case mapping; bytes that are not valid UTF-8 stay as they are.
std::string lower_text(std::string_view s);

/// Text without the Unicode white space around it.
std::string_view trim_space(std::string_view s);

/// Text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

}  // namespace vk

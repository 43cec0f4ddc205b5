// Unicode-aware lower-casing and trimming of UTF-8 texts that come from outside (ISP names, DNS records).
#pragma once

#include <string>
#include <string_view>

namespace vk {

/// Text lower-cased by the Unicode case mapping; bytes that are not valid UTF-8 are kept as they are.
std::string lower_unicode(std::string_view s);

/// Text without Unicode white space at either end.
std::string_view strip_unicode_space(std::string_view s);

}  // namespace vk

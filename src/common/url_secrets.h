// Finding the password a URL's user part holds, and showing a URL without what may be secret in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vk {

/// The password of `url`'s user part ("user:PW@host", ":PW@host", "user:@host" gives ""), as written; none when the
/// user part has no ':'. Read the way people type it: a password holding '/', '?', '#' or '@' still counts, while
/// a port followed by a path that holds '@' ("host:8080/a@b") does not.
std::optional<std::string_view> url_password(std::string_view url);

/// `url` cut to "scheme://host[:port]", followed by "/…" when anything came after; the user part is left out.
/// A text without "://" gives "".
std::string url_shown(std::string_view url);

}  // namespace vk

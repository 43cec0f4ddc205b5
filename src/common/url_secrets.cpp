#include "common/url_secrets.h"

namespace vk {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> url_password(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(sep + 3);
    // The last '@' ends the user part: a user may itself be an address, a password may hold any character.
    const std::size_t at = rest.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view user_part = rest.substr(0, at);
    const std::size_t colon = user_part.find(':');
    if (colon == std::string_view::npos || user_part.starts_with('[')) return std::nullopt;
    const std::size_t slash = user_part.find_first_of("/?#");
    if (slash != std::string_view::npos) {
        // The ':' lies in a path or query ("host/a:b@c"), or is a port's ("host:8080/a@b").
        if (slash < colon) return std::nullopt;
        if (all_digits(user_part.substr(colon + 1, slash - colon - 1))) return std::nullopt;
    }
    return user_part.substr(colon + 1);
}

std::string url_shown(std::string_view url) {
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view rest = url.substr(sep + 3);
    std::size_t begin = 0;
    if (url_password(url)) begin = rest.rfind('@') + 1;
    else if (const std::size_t at = rest.substr(0, rest.find_first_of("/?#")).rfind('@'); at != std::string_view::npos)
        begin = at + 1;
    rest.remove_prefix(begin);
    const std::size_t end = rest.find_first_of("/?#");
    std::string shown(url.substr(0, sep + 3));
    shown += rest.substr(0, end);
    if (end != std::string_view::npos) shown += "/\u2026";
    return shown;
}

}  // namespace vk

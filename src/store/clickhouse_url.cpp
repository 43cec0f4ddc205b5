#include "store/clickhouse_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/format.h"
#include "common/text.h"
#include "store/store_keys.h"

namespace vk {

namespace {

// Takes 1 to 64 ASCII characters, spelled out as ranges so that the locale has no say. Empty text
// fails, which is why the optional cluster name is tested for emptiness before it comes here.
bool plain_word(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Judges the host by its text and looks no name up: another name that resolves to this machine
// still counts as remote.
bool is_loopback(const std::string& host) {
    if (lower_text(host) == "localhost" || host == "::1") return true;
    in_addr v4{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

ClickHouseUrl parse_clickhouse_url(const std::string& url) {
    constexpr std::string_view scheme = "clickhouse://";
    if (!url.starts_with(scheme)) throw StoreError("A ClickHouse store URL starts with clickhouse://");
    std::string_view rest = std::string_view(url).substr(scheme.size());
    std::string_view params;
    // Cutting the query off first keeps a '/' or '@' inside an option's value from being read as
    // part of the address.
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        params = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // The first '/' ends the host list, and at least one character must follow: "host/" is
    // refused.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash + 1 >= rest.size())
        throw StoreError("A ClickHouse store URL names its database: clickhouse://USER@HOST[:PORT]/DB");
    ClickHouseUrl out;
    out.database = *percent_decode(rest.substr(slash + 1), BadEscape::keep);
    std::string_view authority = rest.substr(0, slash);
    // The last '@' divides user from hosts, so the user part may hold one itself. With no '@', or
    // nothing before it, the user stays "default".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        if (user.find(':') != std::string_view::npos)
            throw store_keys::password_in_url("VELMORAKIST_CLICKHOUSE_PASSWORD");
        if (!user.empty()) out.user = *percent_decode(user, BadEscape::keep);
        authority = authority.substr(at + 1);
    }
    // `more` follows the comma, not the text left over: "a," yields a second, empty piece, which
    // is refused as an empty host. An empty list skips the loop and fails the check after it.
    for (bool more = !authority.empty(); more;) {
        const auto comma = authority.find(',');
        std::string_view one = authority.substr(0, comma);
        more = comma != std::string_view::npos;
        authority = more ? authority.substr(comma + 1) : std::string_view();
        ClickHouseUrl::Node node;
        std::string_view port;
        if (one.starts_with('[')) {
            const auto close = one.find(']');
            if (close == std::string_view::npos) throw StoreError("A ClickHouse store URL has an unclosed '[' in a host");
            // For "[::1]:9000" the bracket closes at 4, so the host is "::1" and the port "9000".
            node.host = std::string(one.substr(1, close - 1));
            const std::string_view after = one.substr(close + 1);
            if (after.starts_with(':')) port = after.substr(1);
            else if (!after.empty()) throw StoreError("A ClickHouse store URL has a malformed host");
        } else {
            // The first ':' ends the host, so an IPv6 address needs its brackets: a bare "::1"
            // gives an empty host and is refused.
            const auto colon = one.find(':');
            node.host = std::string(one.substr(0, colon));
            if (colon != std::string_view::npos) port = one.substr(colon + 1);
        }
        if (node.host.empty()) throw StoreError("A ClickHouse store URL has an empty host");
        // The second test catches "host:", whose port is empty though a colon was written; without
        // a colon the default port stays.
        if (!port.empty() || one.ends_with(':')) {
            int p = 0;
            for (char c : port) {
                // The bound is tested before the multiplication, so p never passes 655359 and
                // cannot overflow however many digits follow.
                if (c < '0' || c > '9' || p > 65535) {
                    p = -1;
                    break;
                }
                p = p * 10 + (c - '0');
            }
            if (port.empty() || p <= 0 || p > 65535)
                throw StoreError("A ClickHouse store URL has a port that is not a number from 1 to 65535");
            node.port = p;
        }
        out.nodes.push_back(std::move(node));
    }
    if (out.nodes.empty()) throw StoreError("A ClickHouse store URL names at least one host");
    while (!params.empty()) {
        const auto amp = params.find('&');
        const std::string_view p = params.substr(0, amp);
        // An option given twice keeps its last value, and empty pairs such as "&&" are skipped.
        params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
        const auto eq = p.find('=');
        const std::string_view name = p.substr(0, eq);
        // An option without '=' has an empty value, so a bare "secure" leaves the flag false.
        const std::string value =
            eq == std::string_view::npos ? std::string() : *percent_decode(p.substr(eq + 1), BadEscape::keep);
        if (name == "cluster") out.cluster = value;
        else if (name == "secure") out.secure = value == "1" || value == "true";
        else if (name == "insecure") out.insecure = value == "1" || value == "true";
        else if (!name.empty()) throw StoreError("A ClickHouse store URL has an unknown option: " + console_safe(name));
    }
    // Names go into statements as identifiers; plain words cannot change what a statement does.
    if (!plain_word(out.database))
        throw StoreError("A ClickHouse database name is made of letters, digits and '_' (at most 64)");
    if (!out.cluster.empty() && !plain_word(out.cluster))
        throw StoreError("A ClickHouse cluster name is made of letters, digits and '_' (at most 64)");
    return out;
}

void check_password_transport(const ClickHouseUrl& url, bool has_password, const std::string& shown) {
    // HTTP Basic over plain http shows the password to anyone on the way; on this machine there is no way.
    if (!has_password || url.secure || url.insecure) return;
    // One remote node is enough to refuse, since work may go to any of the listed ones:
    // "localhost,db1" fails because of db1.
    for (const ClickHouseUrl::Node& n : url.nodes)
        if (!is_loopback(n.host))
            throw StoreError("Cannot open the store " + console_safe(shown) + ": the ClickHouse password would go in "
                             "the clear over http:// to " + console_safe(n.host) +
                             "; use https (secure=1), or add insecure=1 to the URL to send it anyway");
}

}  // namespace vk

// Small builders for the report stage's inputs, made directly as structs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analysis/aggregate.h"
#include "analysis/senders.h"

namespace vk::testing {

/// An IP's statistics with `count` messages of which `pass` passed; everything else empty.
inline IpStats ip_stats(std::int64_t count, std::int64_t pass) {
    IpStats s;
    s.count = count;
    s.pass = pass;
    s.fail = count - pass;
    return s;
}

/// A sender group holding the given IPs (with their counts from `agg`).
inline SenderGroup group(std::string name, std::string category, std::string emoji,
                         const std::vector<std::string>& ips, const AggregateResult& agg) {
    SenderGroup g;
    g.name = std::move(name);
    g.category = std::move(category);
    g.emoji = std::move(emoji);
    for (const std::string& ip : ips) {
        const IpStats& s = agg.by_ip.at(ip);
        IpDetail d;
        d.ip = ip;
        d.count = s.count;
        d.pass = s.pass;
        d.fail = s.fail;
        d.flags = s.flags;
        g.ip_details.push_back(d);
        g.ips.push_back(ip);
        g.count += s.count;
        g.pass += s.pass;
        g.fail += s.fail;
    }
    g.ip_count = ips.size();
    return g;
}

/// Decodes the five entities that html_escape writes.
inline std::string html_unescape(std::string_view s) {
    static const std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x27;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        bool matched = false;
        for (const auto& [entity, c] : entities) {
            if (s.substr(i, entity.size()) == entity) {
                out.push_back(c);
                i += entity.size();
                matched = true;
                break;
            }
        }
        if (!matched) out.push_back(s[i++]);
    }
    return out;
}

/// Number of occurrences of `needle` in `hay`.
inline std::size_t count_of(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace vk::testing

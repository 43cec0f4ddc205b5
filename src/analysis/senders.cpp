/*
 * Parses the service table into rows with normalised keys, then names the sender behind each IP
 * and sums the IPs that share a name. Lookups build their keys in the form the parser stored,
 * lower-case domains and zero-stripped AS numbers, so matching is plain string equality. The table
 * is filled during static initialisation and indexed once, on the first lookup, with views into
 * its rows; the first lookup must therefore come after that initialisation, and the table must not
 * change later. Grouping runs in two passes: one adds up the IPs, the next derives percentages,
 * reasons and order from the finished sums.
 */
#include "analysis/senders.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "analysis/reasons.h"
#include "analysis/services.h"
#include "ingest/domains.h"
#include "common/text.h"
#include "common/format.h"

namespace vk {

namespace {

// build_summary compares the category with this same literal, so the two must change together.
constexpr std::string_view kUnknownCategory = "unknown";
constexpr std::string_view kUnknownEmoji = "\U00002753";

// Upper case is refused, so the key must be lower-cased first. A bare label such as "gov" fails
// because it has no dot.
bool is_domain_key(std::string_view key) {
    if (key.empty() || key.front() == '.' || key.back() == '.' || key.find('.') == std::string_view::npos) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

/// "AS" and the digits of an AS number without leading zeros, or "" when `text` does not start with one.
std::string as_number_key(std::string_view text) {
    if (text.size() < 3 || (text[0] != 'A' && text[0] != 'a') || (text[1] != 'S' && text[1] != 's')) return {};
    std::size_t end = 2;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // "AS123" must be a whole word: "AS123x" names no AS.
    if (end == 2 || (end < text.size() && text[end] != ' ')) return {};
    // For "as0011377 Example" the digits are "0011377"; stripping the zeros leaves "11377" and the
    // result is "AS11377". One digit is kept, so "AS0" stays "AS0".
    std::string_view digits = text.substr(2, end - 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // The largest 32-bit AS number has 10 digits. Measuring after the zeros are gone keeps a
    // padded number from being refused.
    if (digits.size() > 10) return {};
    return "AS" + std::string(digits);
}

/// Key to row, for the lines of the built-in table.
const std::unordered_map<std::string_view, const KnownSender*>& sender_index() {
    // The map's keys are views of the key strings inside KNOWN_SENDERS, and its values point at
    // the rows. Both would dangle if that vector were changed or reallocated.
    static const std::unordered_map<std::string_view, const KnownSender*> index = [] {
        std::unordered_map<std::string_view, const KnownSender*> m;
        for (const KnownSender& row : KNOWN_SENDERS) m.emplace(row.key, &row);
        return m;
    }();
    return index;
}

const KnownSender* find_sender(std::string_view key) {
    const auto& index = sender_index();
    const auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

/// The service whose own domain is the registrable domain of `host`, or under whose listed public suffix it is.
const KnownSender* sender_of_host(std::string_view host) {
    if (host.empty()) return nullptr;
    const std::string registered = org_domain(host);
    if (const KnownSender* row = find_sender(registered)) return row;
    // "*.gov" rows: the registrable domain is one label under the listed suffix. A name that is itself a public
    // suffix comes back whole from org_domain, and its parent is listed nowhere.
    const std::size_t dot = registered.find('.');
    // "agency.gov" has its first dot at 6, so the second lookup asks for "*.gov". The exact domain
    // is tried first, so a row for one domain wins over the row for its suffix.
    if (dot == std::string::npos) return nullptr;
    std::string wildcard(1, '*');
    wildcard.append(std::string_view(registered).substr(dot));
    return find_sender(wildcard);
}

}  // namespace

// All or nothing: the first bad line throws and no rows are returned.
std::vector<KnownSender> parse_known_senders(std::string_view tsv) {
    std::vector<KnownSender> rows;
    std::unordered_map<std::string, std::size_t> seen;
    std::size_t line_no = 0;
    for (std::size_t pos = 0; pos < tsv.size();) {
        std::size_t end = tsv.find('\n', pos);
        if (end == std::string_view::npos) end = tsv.size();
        std::string_view line = tsv.substr(pos, end - pos);
        pos = end + 1;
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in the table.
        ++line_no;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The blank test comes first because front() needs a non-empty line. Only a '#' in the
        // very first column makes a comment.
        if (trim_space(line).empty() || line.front() == '#') continue;
        std::vector<std::string> fields;
        // Empty fields are kept rather than merged, so a trailing tab after the emoji yields a
        // fifth field and the line is refused.
        for (std::size_t at = 0;;) {
            const std::size_t tab = line.find('\t', at);
            fields.emplace_back(trim_space(line.substr(at, tab == std::string_view::npos ? tab : tab - at)));
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        const std::string where = "service table line " + std::to_string(line_no);
        if (fields.size() != 4) throw std::invalid_argument(where + ": expected 4 tab-separated fields");
        for (const std::string& f : fields)
            if (f.empty()) throw std::invalid_argument(where + ": empty field");
        KnownSender row{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])};
        const std::string as_key = as_number_key(row.key);
        // as_number_key also accepts text after the number, as in "AS123 Example". The space test
        // limits a table key to the number alone; anything longer falls to the domain check, which
        // refuses the space.
        if (!as_key.empty() && row.key.find(' ') == std::string::npos) {
            row.key = as_key;
        } else {
            row.key = lower_text(row.key);
            const std::string_view domain =
                row.key.starts_with("*.") ? std::string_view(row.key).substr(2) : std::string_view(row.key);
            // The suffix of "*.gov" is "gov", which fails for want of a dot; testing "x.gov"
            // instead lets single-label suffixes through, but only for wildcard keys.
            if (!is_domain_key(domain) && !(row.key.starts_with("*.") && is_domain_key("x." + std::string(domain))))
                throw std::invalid_argument(where + ": '" + row.key + "' is neither a domain nor an AS number");
        }
        // Checked after normalising, so "AS01" and "AS1", or two spellings that differ in case,
        // count as the same key.
        if (!seen.emplace(row.key, line_no).second)
            throw std::invalid_argument(where + ": '" + row.key + "' is listed twice");
        rows.push_back(std::move(row));
    }
    return rows;
}

// A malformed table throws during static initialisation, where nothing can catch it, so the
// program ends through std::terminate.
const std::vector<KnownSender> KNOWN_SENDERS = parse_known_senders(assets::services_tsv());

SenderIdentity identify_sender(const GeoInfo& geo, std::string_view rdns) {
    const KnownSender* row = sender_of_host(rdns);
    if (!row) {
        // Trimmed because as_number_key expects "AS" at the very first character.
        const std::string as_key = as_number_key(trim_space(geo.as));
        if (!as_key.empty()) row = find_sender(as_key);
    }
    if (row) return {row->name, row->category, row->emoji};

    // The geolocation's texts describe the network, and its owner chooses them: shown, but never a service.
    const std::string& isp = geo.isp.empty() ? geo.org : geo.isp;
    if (!isp.empty()) return {isp, std::string(kUnknownCategory), std::string(kUnknownEmoji)};
    if (!geo.country.empty())
        return {"Unknown (" + geo.country + ")", std::string(kUnknownCategory), std::string(kUnknownEmoji)};
    return {"Unknown", std::string(kUnknownCategory), std::string(kUnknownEmoji)};
}

std::vector<SenderGroup> build_sender_groups(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns) {
    static const GeoInfo no_geo;
    static const RdnsName no_name;
    OrderedMap<std::string, SenderGroup> groups;

    for (const auto& [ip, stats] : agg.by_ip) {
        const auto geo_it = geo.find(ip);
        const GeoInfo& info = geo_it == geo.end() ? no_geo : geo_it->second;
        const auto rdns_it = rdns.find(ip);
        const RdnsName& name = rdns_it == rdns.end() ? no_name : rdns_it->second;
        // Anyone can put any name in the PTR record of their own IP: only a forward-confirmed name names a sender.
        SenderIdentity id = identify_sender(info, name.confirmed ? std::string_view(name.host) : std::string_view());

        // Keyed by name alone, so IPs matched through different table rows of one service share a
        // group. The key is copied here, before id.name is moved from below.
        SenderGroup& g = groups.try_emplace(id.name).first.value();
        g.name = std::move(id.name);
        g.category = std::move(id.category);
        g.emoji = std::move(id.emoji);
        g.count = sat_add(g.count, stats.count);
        g.pass = sat_add(g.pass, stats.pass);
        g.fail = sat_add(g.fail, stats.fail);
        g.ips.push_back(ip);
        g.flags.insert(g.flags.end(), stats.flags.begin(), stats.flags.end());
        g.ip_details.push_back(IpDetail{ip, shown_host(name), stats.count, stats.pass, stats.fail, stats.flags, info.country,
                                        info.city, info.isp.empty() ? info.org : info.isp});
    }

    std::vector<SenderGroup> out;
    out.reserve(groups.size());
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        SenderGroup& g = it.value();
        // Needs the final sums, so it waits until all IPs have been added.
        g.pass_pct = pct_int(g.pass, g.count);
        std::sort(g.flags.begin(), g.flags.end());
        g.flags.erase(std::unique(g.flags.begin(), g.flags.end()), g.flags.end());
        g.ip_count = g.ips.size();
        // The views refer to reason texts held in agg, not to the copies in g.fail_reasons, which
        // can move as that vector grows.
        std::unordered_map<std::string_view, std::size_t> reason_at;
        for (const std::string& ip : g.ips) {
            for (const auto& [line, count] : agg.by_ip.find(ip)->second.fail_reasons) {
                // The stored index is the slot about to be appended. With {a: 3} from one IP and
                // {b: 2, a: 4} from the next, a gets slot 0 and b slot 1, giving a 7 and b 2.
                const auto [at, fresh] = reason_at.try_emplace(line, g.fail_reasons.size());
                if (fresh) g.fail_reasons.emplace_back(line, 0);
                g.fail_reasons[at->second].second = sat_add(g.fail_reasons[at->second].second, count);
            }
        }
        // Reordering makes the indices in reason_at stale, so this must follow the last merge.
        rank_reasons(g.fail_reasons);
        std::stable_sort(g.ip_details.begin(), g.ip_details.end(),
                         [](const IpDetail& a, const IpDetail& b) { return a.count > b.count; });
        out.push_back(std::move(g));
    }
    // Stable, so groups with equal counts keep the order they had in the map.
    std::stable_sort(out.begin(), out.end(),
                     [](const SenderGroup& a, const SenderGroup& b) { return a.count > b.count; });
    return out;
}

}  // namespace vk

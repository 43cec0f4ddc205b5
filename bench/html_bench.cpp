// Times build_html on synthetic runs of 5,000 and 50,000 IPs and prints the page size.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "report/html.h"
#include "report/page.h"

namespace {

using namespace vk;

// Owns everything a run's results are built from. results_of takes the address of dns, so an
// Inputs must outlive the RunResults made from it.
struct Inputs {
    std::size_t record_count = 0;
    AggregateResult agg;
    GeoMap geo;
    RdnsMap rdns;
    std::vector<SenderGroup> groups;
    std::vector<Recommendation> recs;
    DnsRecords dns;
};

// Every value is derived from the index arithmetic, with no random source, so a given ip_count
// yields the same data on each call and timings compare like with like.
Inputs synthetic(int ip_count) {
    static const char* const orgs[] = {"google.com", "Yahoo", "Microsoft Corporation", "Mail.Ru", "Comcast"};
    static const char* const domains[] = {"example.com", "example.org", "shop.example.net"};
    static const char* const dispositions[] = {"none", "quarantine", "reject"};
    Inputs in;
    // The dates in each history are string views into text kept here. The store is handed to
    // in.agg at the end so that those views stay valid after the return.
    auto store = std::make_shared<TextStore>();
    const int group_count = 60;
    in.groups.resize(group_count);
    for (int g = 0; g < group_count; ++g) {
        in.groups[g].name = "Sender " + std::to_string(g);
        in.groups[g].category = g % 3 == 0 ? "cloud" : g % 3 == 1 ? "esp" : "unknown";
        in.groups[g].emoji = "\u2601\ufe0f";
    }
    for (int i = 0; i < ip_count; ++i) {
        // Every fourth index takes the IPv6 form. The others spread the index over the last three
        // octets, so 4999 becomes 10.0.19.135.
        const std::string ip = i % 4 == 0 ? "2001:db8::" + std::to_string(i)
                                          : "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                                                "." + std::to_string(i & 255);
        IpStats s;
        // One to six days, which keeps the day a single digit after the "2024-03-0" prefix.
        const int days = 1 + i % 6;
        for (int d = 0; d < days; ++d) {
            const std::string_view date = keep_text(*store, "2024-03-0" + std::to_string(1 + d));
            // Messages range from 1 to 400 a day: i = 7, d = 1 gives 1 + 62 = 63, of which 63 / 4
            // = 15 fail and 48 pass.
            const std::int64_t n = 1 + (i * 7 + d * 13) % 400;
            const std::int64_t pass = i % 5 == 0 ? 0 : n - n / 4;
            s.history.push_back({date, n, pass, n - pass});
            s.dates.push_back(date);
            s.count += n;
            s.pass += pass;
            s.fail += n - pass;
            s.dispositions[dispositions[(i + d) % 3]] += n;
        }
        s.spf_pass = s.pass;
        s.spf_aligned = s.pass / 2;
        s.dkim_pass = s.pass;
        s.dkim_aligned = s.pass;
        s.orgs = {orgs[i % 5], orgs[(i + 2) % 5]};
        s.domains = {domains[i % 3]};
        s.envelope_froms = {"bounce.example.com"};
        s.header_froms = {"example.com"};
        s.dkim_selectors = {"s1", "selector2"};
        // The same test as for pass above: these IPs have no passing message, so the flags agree
        // with their counts.
        if (i % 5 == 0) s.flags = {"high-fail", "total-fail"};
        in.geo[ip] = GeoInfo{"Germany", "DE", "Bavaria", "M\xC3\xBCnchen", "Example ISP & Co", "Example Org", "AS64500"};
        in.rdns[ip] = RdnsName{"mail-" + std::to_string(i) + ".example.net", true};

        // IPs are dealt to the groups in turn, so 5,000 of them give each group 83 or 84.
        SenderGroup& g = in.groups[i % group_count];
        g.ip_details.push_back({ip, in.rdns[ip].host, s.count, s.pass, s.fail, s.flags, "Germany", "M\xC3\xBCnchen", ""});
        g.count += s.count;
        g.pass += s.pass;
        g.fail += s.fail;
        in.agg.totals.messages += s.count;
        in.agg.totals.pass += s.pass;
        in.agg.totals.fail += s.fail;
        // Moved last, because the group and the totals above still read s.
        in.agg.by_ip[ip] = std::move(s);
    }
    for (SenderGroup& g : in.groups) g.ip_count = g.ip_details.size();
    // Fixed figures for each organisation, domain and day, not sums over the IPs, so they do not
    // add up to the totals.
    for (const char* o : orgs) in.agg.by_org[o] = {100, 80, 20};
    for (const char* d : domains) in.agg.by_domain[d] = {100, 80, 20, 80, 20, 80, 20, "none"};
    for (int d = 1; d <= 6; ++d) in.agg.timeline["2024-03-0" + std::to_string(d)] = {100, 80, 20};
    in.record_count = static_cast<std::size_t>(ip_count) * 3;
    in.agg.texts = std::move(store);
    in.recs = {{1, "Fix SPF", "Detail", "Action"}, {2, "Review", "Detail", ""}, {3, "Monitor", "Detail", ""}};
    in.dns.looked_up = true;
    in.dns.spf = "v=spf1 include:_spf.example.com -all";
    in.dns.dmarc = "v=DMARC1; p=quarantine";
    return in;
}

// The initialisers are positional and must follow the field order of RunResults.
vk::RunResults results_of(const Inputs& in) {
    return {"example.com", "2025-01-01 00:00 UTC", 42, in.record_count, in.agg, in.geo, in.rdns, in.groups, in.recs,
            {}, nullptr, nullptr, nullptr, &in.dns};
}

}  // namespace

int main() {
    const std::filesystem::path out = std::filesystem::temp_directory_path() / "vk_html_bench.html";
    for (int n : {5000, 50000}) {
        const Inputs in = synthetic(n);
        std::size_t value_bytes = 0;
        std::string parts;
        {
            // Sizes are taken before the clock starts, and the scope frees these values first, so
            // neither their cost nor their memory falls into the timed part.
            const PageValues v = page_values(results_of(in), "");
            for (const auto& [name, text] : v) value_bytes += text.size();
            for (const char* name : {"ip_data_json", "sender_cards", "csv_data"}) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%s%s %.1f MB", parts.empty() ? "" : ", ", name,
                              static_cast<double>(v.at(name).size()) / 1e6);
                parts += buf;
            }
        }
        // The timed span covers assembling the results as well as building the page and writing it
        // to disk.
        const auto start = std::chrono::steady_clock::now();
        build_html(results_of(in), out);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%6d IPs: build_html %.3f s, page %.1f MB (placeholder values %.1f MB: %s)\n", n, secs,
                    static_cast<double>(std::filesystem::file_size(out)) / 1e6, static_cast<double>(value_bytes) / 1e6,
                    parts.c_str());
    }
    std::filesystem::remove(out);
}

#include "analysis/senders.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "analysis/reasons.h"
#include "common/text.h"
#include "common/format.h"

namespace vk {

// Row order decides the match, so a fragment contained in an earlier one (googlemail, amazonaws) never wins.
const std::array<KnownSender, 47> KNOWN_SENDERS = {
    KnownSender{"google", "Google Workspace", "cloud", "\U0001F535"},
    KnownSender{"gmail", "Google Workspace", "cloud", "\U0001F535"},
    KnownSender{"googlemail", "Google Workspace", "cloud", "\U0001F535"},
    KnownSender{"sendgrid", "SendGrid", "esp", "\U0001F7E2"},
    KnownSender{"mailchimp", "Mailchimp", "esp", "\U0001F7E1"},
    KnownSender{"mandrill", "Mailchimp / Mandrill", "esp", "\U0001F7E1"},
    KnownSender{"mailgun", "Mailgun", "esp", "\U0001F7E0"},
    KnownSender{"amazonses", "Amazon SES", "cloud", "\U0001F7E0"},
    KnownSender{"amazon", "Amazon SES", "cloud", "\U0001F7E0"},
    KnownSender{"amazonaws", "Amazon SES", "cloud", "\U0001F7E0"},
    KnownSender{"microsoft", "Microsoft 365", "cloud", "\U0001F537"},
    KnownSender{"outlook", "Microsoft 365", "cloud", "\U0001F537"},
    KnownSender{"hotmail", "Microsoft 365", "cloud", "\U0001F537"},
    KnownSender{"office365", "Microsoft 365", "cloud", "\U0001F537"},
    KnownSender{"protection.outl", "Microsoft 365", "cloud", "\U0001F537"},
    KnownSender{"zoho", "Zoho Mail", "cloud", "\U0001F534"},
    KnownSender{"mailjet", "Mailjet", "esp", "\U0001F7E3"},
    KnownSender{"sparkpost", "SparkPost", "esp", "\U000026AB"},
    KnownSender{"postmark", "Postmark", "esp", "\U000026AA"},
    KnownSender{"constantcontact", "Constant Contact", "esp", "\U0001F535"},
    KnownSender{"campaignmonitor", "Campaign Monitor", "esp", "\U0001F7E2"},
    KnownSender{"hubspot", "HubSpot", "crm", "\U0001F7E0"},
    KnownSender{"salesforce", "Salesforce", "crm", "\U0001F535"},
    KnownSender{"pardot", "Salesforce Pardot", "crm", "\U0001F535"},
    KnownSender{"marketo", "Marketo", "crm", "\U0001F535"},
    KnownSender{"klaviyo", "Klaviyo", "esp", "\U0001F7E2"},
    KnownSender{"brevo", "Brevo (Sendinblue)", "esp", "\U0001F535"},
    KnownSender{"sendinblue", "Brevo (Sendinblue)", "esp", "\U0001F535"},
    KnownSender{"mimecast", "Mimecast", "security", "\U0001F512"},
    KnownSender{"proofpoint", "Proofpoint", "security", "\U0001F512"},
    KnownSender{"barracuda", "Barracuda", "security", "\U0001F512"},
    KnownSender{"godaddy", "GoDaddy", "hosting", "\U0001F310"},
    KnownSender{"bluehost", "Bluehost", "hosting", "\U0001F310"},
    KnownSender{"dreamhost", "DreamHost", "hosting", "\U0001F310"},
    KnownSender{"ovh", "OVH", "hosting", "\U0001F310"},
    KnownSender{"hetzner", "Hetzner", "hosting", "\U0001F310"},
    KnownSender{"digitalocean", "DigitalOcean", "cloud", "\U0001F30A"},
    KnownSender{"linode", "Linode / Akamai", "cloud", "\U0001F30A"},
    KnownSender{"vultr", "Vultr", "cloud", "\U0001F30A"},
    KnownSender{"fastmail", "Fastmail", "cloud", "\U00002709\U0000FE0F"},
    KnownSender{"mailhostbox", "MailHostBox", "hosting", "\U0001F310"},
    KnownSender{"yahoo", "Yahoo Mail", "cloud", "\U0001F7E3"},
    KnownSender{"ymail", "Yahoo Mail", "cloud", "\U0001F7E3"},
    KnownSender{"apple", "Apple iCloud Mail", "cloud", "\U000026AA"},
    KnownSender{"icloud", "Apple iCloud Mail", "cloud", "\U000026AA"},
    KnownSender{"skatteverket", "Skatteverket", "government", "\U0001F3DB\U0000FE0F"},
    KnownSender{"gov", "Government", "government", "\U0001F3DB\U0000FE0F"},
};

namespace {

constexpr std::string_view kUnknownCategory = "unknown";
constexpr std::string_view kUnknownEmoji = "\U00002753";

}  // namespace

SenderIdentity identify_sender(const GeoInfo& geo, std::string_view rdns) {
    std::string search;
    search.reserve(geo.isp.size() + geo.org.size() + geo.as.size() + rdns.size() + 3);
    search.append(geo.isp).append(" ").append(geo.org).append(" ").append(geo.as).append(" ").append(rdns);
    search = lower_text(search);
    for (const KnownSender& row : KNOWN_SENDERS)
        if (search.find(row.fragment) != std::string::npos)
            return {std::string(row.name), std::string(row.category), std::string(row.emoji)};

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
        g.pass_pct = pct_int(g.pass, g.count);
        std::sort(g.flags.begin(), g.flags.end());
        g.flags.erase(std::unique(g.flags.begin(), g.flags.end()), g.flags.end());
        g.ip_count = g.ips.size();
        std::unordered_map<std::string_view, std::size_t> reason_at;
        for (const std::string& ip : g.ips) {
            for (const auto& [line, count] : agg.by_ip.find(ip)->second.fail_reasons) {
                const auto [at, fresh] = reason_at.try_emplace(line, g.fail_reasons.size());
                if (fresh) g.fail_reasons.emplace_back(line, 0);
                g.fail_reasons[at->second].second = sat_add(g.fail_reasons[at->second].second, count);
            }
        }
        rank_reasons(g.fail_reasons);
        std::stable_sort(g.ip_details.begin(), g.ip_details.end(),
                         [](const IpDetail& a, const IpDetail& b) { return a.count > b.count; });
        out.push_back(std::move(g));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SenderGroup& a, const SenderGroup& b) { return a.count > b.count; });
    return out;
}

}  // namespace vk

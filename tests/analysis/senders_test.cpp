/*
 * Checks how source IPs get a sender name and how they are gathered into groups.
 * parse_known_senders() reads the service table; identify_sender() looks up a host name's
 * registrable domain or an AS number in it and otherwise falls back to geolocation text.
 * build_sender_groups() does this for the IPs of an aggregate, lets a host name decide when it is
 * forward-confirmed, and sums counts, flags and failure reasons per group. Order is part of what
 * is checked, and ties rest on the aggregate handing out its IPs in the order they were added.
 */
#include "analysis/senders.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <set>
#include <string>
#include <vector>

#include "analysis/reasons.h"
#include "ingest/domains.h"

namespace vk {
namespace {

using Strings = std::vector<std::string>;

GeoInfo geo_of(std::string isp, std::string org = "", std::string as = "", std::string country = "") {
    GeoInfo g;
    g.isp = std::move(isp);
    g.org = std::move(org);
    g.as = std::move(as);
    g.country = std::move(country);
    return g;
}

TEST(KnownSenders, TheBuiltInTableIsWellFormed) {
    ASSERT_FALSE(KNOWN_SENDERS.empty());
    // A set, because a service may have several rows, one for each of its domains or AS numbers.
    std::set<std::string> names;
    for (const KnownSender& a : KNOWN_SENDERS) {
        names.insert(a.name);
        // Rows naming one service agree on its category and emoji.
        for (const KnownSender& b : KNOWN_SENDERS)
            if (a.name == b.name) {
                // If rows of one name disagreed, a sender's category and emoji would depend on
                // which row happened to match.
                EXPECT_EQ(a.category, b.category) << a.name;
                EXPECT_EQ(a.emoji, b.emoji) << a.name;
            }
        // The summary puts names into the page as they are.
        EXPECT_EQ(std::string::npos, a.name.find_first_of("<>&\"'")) << a.name;
        // "unknown" is the category of senders that no row matched, so a row that used it could
        // not be told from a miss.
        EXPECT_NE("unknown", a.category) << a.key;
        if (a.key.starts_with("AS")) continue;
        // A domain that is not registrable itself could never be the registrable domain of a name; a "*." row
        // must stand for a public suffix.
        std::string domain = a.key;
        // "*.gov" becomes "x.gov", which is its own registrable domain because "gov" is a public
        // suffix. A row "*.example.com" would give "x.example.com", whose registrable domain is
        // "example.com", and the check would fail.
        if (domain.starts_with('*')) domain.front() = 'x';
        EXPECT_EQ(domain, org_domain(domain)) << a.key;
    }
    // The services that were named before the table became a data file are all still there.
    for (const char* name :
         {"Google Workspace", "SendGrid", "Mailchimp", "Mailchimp / Mandrill", "Mailgun", "Amazon SES", "Microsoft 365",
          "Zoho Mail", "Mailjet", "SparkPost", "Postmark", "Constant Contact", "Campaign Monitor", "HubSpot",
          "Salesforce", "Salesforce Pardot", "Marketo", "Klaviyo", "Brevo (Sendinblue)", "Mimecast", "Proofpoint",
          "Barracuda", "GoDaddy", "Bluehost", "DreamHost", "OVH", "Hetzner", "DigitalOcean", "Linode / Akamai", "Vultr",
          "Fastmail", "MailHostBox", "Yahoo Mail", "Apple iCloud Mail", "Skatteverket", "Government"})
        EXPECT_EQ(1u, names.count(name)) << name;
    // The list above has 36 names too, so the two checks together pin the exact set. A new service
    // has to raise this number; a further row for an existing one does not.
    EXPECT_EQ(36u, names.size());
    // The first row with the name is enough, since rows of one name were checked to agree. A name
    // without a row gives an empty string and fails the comparison.
    const auto emoji_of = [](std::string_view name) {
        for (const KnownSender& row : KNOWN_SENDERS)
            if (row.name == name) return row.emoji;
        return std::string();
    };
    EXPECT_EQ("\xF0\x9F\x94\xB5", emoji_of("Google Workspace"));          // U+1F535
    EXPECT_EQ("\xE2\x9A\xAB", emoji_of("SparkPost"));                     // U+26AB
    EXPECT_EQ("\xE2\x9C\x89\xEF\xB8\x8F", emoji_of("Fastmail"));          // U+2709 U+FE0F
    EXPECT_EQ("\xF0\x9F\x8F\x9B\xEF\xB8\x8F", emoji_of("Government"));    // U+1F3DB U+FE0F
}

TEST(KnownSenders, ParsingTheTable) {
    // The comment and the blank line are skipped, and both a CRLF line end and a last line without
    // a newline are accepted. Keys are normalised: domains to lower case, "as011377" to "AS11377"
    // without the leading zero.
    const std::vector<KnownSender> rows = parse_known_senders(
        "# comment\n\nSendGrid.NET\tSendGrid\tesp\tE\r\n*.gov\tGovernment\tgovernment\tG\nas011377\tSendGrid\tesp\tE");
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ("sendgrid.net", rows[0].key);
    EXPECT_EQ("E", rows[0].emoji);
    EXPECT_EQ("*.gov", rows[1].key);
    EXPECT_EQ("AS11377", rows[2].key);

    const struct {
        const char* tsv;
        const char* error;
    } bad[] = {
        {"a.example\tA\tesp\n", "service table line 1: expected 4 tab-separated fields"},
        {"# x\na.example\tA\tesp\tE\textra\n", "service table line 2: expected 4 tab-separated fields"},
        {"a.example\t\tesp\tE\n", "service table line 1: empty field"},
        {"sendgrid\tA\tesp\tE\n", "service table line 1: 'sendgrid' is neither a domain nor an AS number"},
        {"a b.example\tA\tesp\tE\n", "service table line 1: 'a b.example' is neither a domain nor an AS number"},
        {"AS12x\tA\tesp\tE\n", "service table line 1: 'as12x' is neither a domain nor an AS number"},
        {"a.example\tA\tesp\tE\nA.example\tB\tesp\tE\n", "service table line 2: 'a.example' is listed twice"},
        {"AS1\tA\tesp\tE\nAS01\tB\tesp\tE\n", "service table line 2: 'AS1' is listed twice"},
    };
    for (const auto& c : bad) {
        try {
            parse_known_senders(c.tsv);
            // Reached when the parser accepted the row; without it a missing exception would go
            // unnoticed.
            ADD_FAILURE() << c.tsv;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(c.error, e.what());
        }
    }
}

TEST(IdentifySender, OnlyAWholeRegistrableDomainOrAnExactASNumberNamesAService) {
    struct Case {
        const char* what;
        // The AS number must open the as text and stand alone: "AS113770" and "x AS11377" do not
        // match AS11377. The words after the number never become a name, so "AS64500 SendGrid,
        // Inc." gives Unknown.
        GeoInfo geo;
        std::string rdns;  // forward-confirmed
        std::string name, category;
    };
    // Evidence is tried in order: the host name's registrable domain, the AS number, then isp, org
    // and country as plain text. Plain text can name a sender but leaves its category "unknown".
    // "mailsendgrid.net" is a registrable domain of its own, so ending in the same letters is not
    // a match, and "gov.uk" is a bare suffix with no registrable domain.
    const std::vector<Case> cases = {
        {"a service's own host", GeoInfo{}, "o1.ptr1234.sendgrid.net", "SendGrid", "esp"},
        {"upper case and a final dot", GeoInfo{}, "O1.PTR1234.SendGrid.NET.", "SendGrid", "esp"},
        {"the registrable domain itself", GeoInfo{}, "sendgrid.net", "SendGrid", "esp"},
        {"another of its domains", GeoInfo{}, "mail-sor-f41.google.com", "Google Workspace", "cloud"},
        {"the service's name as a label", GeoInfo{}, "sendgrid.attacker.example", "Unknown", "unknown"},
        {"the service's domain as labels", GeoInfo{}, "sendgrid.net.attacker.example", "Unknown", "unknown"},
        {"the service's domain inside a label", GeoInfo{}, "mailsendgrid.net", "Unknown", "unknown"},
        {"a look-alike domain", GeoInfo{}, "sendgrid.net-mail.example", "Unknown", "unknown"},
        {"a name that merely contains 'gov'", GeoInfo{}, "mail.govtech.example", "Unknown", "unknown"},
        {"under a government suffix", GeoInfo{}, "mail.agency.gov", "Government", "government"},
        {"under a national government suffix", GeoInfo{}, "relay.hmrc.gov.uk", "Government", "government"},
        {"a government suffix itself", GeoInfo{}, "gov.uk", "Unknown", "unknown"},
        {"a name under someone else's private suffix", GeoInfo{}, "sendgrid.github.io", "Unknown", "unknown"},
        {"geolocation text alone", geo_of("SendGrid Inc"), "", "SendGrid Inc", "unknown"},
        {"geolocation org alone", geo_of("", "SendGrid Inc"), "", "SendGrid Inc", "unknown"},
        {"geolocation as text with another number", geo_of("", "", "AS64500 SendGrid, Inc."), "", "Unknown",
         "unknown"},
        {"geolocation as text with the number", geo_of("Twilio", "", "AS11377 Anything"), "", "SendGrid", "esp"},
        {"the number with a suffix", geo_of("Twilio", "", "AS113770 SendGrid"), "", "Twilio", "unknown"},
        {"the number not at the start", geo_of("Twilio", "", "x AS11377"), "", "Twilio", "unknown"},
        {"the host name decides over the AS number", geo_of("", "", "AS11377"), "mail.google.com",
         "Google Workspace", "cloud"},
        {"isp kept as spelled", geo_of("Acme Hosting GmbH", "Other"), "", "Acme Hosting GmbH", "unknown"},
        {"org when isp empty", geo_of("", "Acme Org"), "", "Acme Org", "unknown"},
        {"country only", geo_of("", "", "", "Germany"), "", "Unknown (Germany)", "unknown"},
        {"nothing known", GeoInfo{}, "", "Unknown", "unknown"},
        {"bad bytes in the name", GeoInfo{}, "\xff\xfe.sendgrid.net\xc3", "Unknown", "unknown"},
    };
    for (const Case& c : cases) {
        const SenderIdentity id = identify_sender(c.geo, c.rdns);
        EXPECT_EQ(c.name, id.name) << c.what;
        EXPECT_EQ(c.category, id.category) << c.what;
    }
    EXPECT_EQ("\xE2\x9D\x93", identify_sender(GeoInfo{}, "").emoji);  // U+2753
    EXPECT_EQ("\xF0\x9F\x9F\xA2", identify_sender(GeoInfo{}, "o1.sendgrid.net").emoji);  // U+1F7E2
}

// An aggregate with the given IPs, each with (count, pass, flags).
struct IpSpec {
    std::string ip;
    std::int64_t count, pass;
    Strings flags;
};
// Only by_ip is filled, and fail is derived from the other two counts. The tie tests below expect
// the order given here: "ISP 3" comes before "ISP 11", which sorting by text would reverse.
AggregateResult agg_of(const std::vector<IpSpec>& ips) {
    AggregateResult agg;
    for (const IpSpec& s : ips) {
        IpStats& st = agg.by_ip[s.ip];
        st.count = s.count;
        st.pass = s.pass;
        st.fail = s.count - s.pass;
        st.flags = s.flags;
    }
    return agg;
}

Strings names(const std::vector<SenderGroup>& groups) {
    Strings out;
    for (const SenderGroup& g : groups) out.push_back(g.name);
    return out;
}

TEST(BuildSenderGroups, WithoutEnrichmentEverythingIsOneUnknownGroup) {
    // Empty maps leave both IPs without a name, so they fall together: 5 + 7 = 12 messages, of
    // which 5 + 1 = 6 passed.
    const auto groups = build_sender_groups(agg_of({{"1.1.1.1", 5, 5, {}}, {"2.2.2.2", 7, 1, {"high-fail"}}}), {}, {});
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ("Unknown", groups[0].name);
    EXPECT_EQ("unknown", groups[0].category);
    EXPECT_EQ("\xE2\x9D\x93", groups[0].emoji);
    EXPECT_EQ(12, groups[0].count);
    EXPECT_EQ(6, groups[0].pass);
    EXPECT_EQ(6, groups[0].fail);
    EXPECT_EQ(50, groups[0].pass_pct);
    EXPECT_EQ(2u, groups[0].ip_count);
    // ip_details ranks by messages, so the IP with 7 comes first, while ips keeps the aggregate's
    // order. The advice on unknown senders draws on both orders.
    EXPECT_EQ((Strings{"2.2.2.2", "1.1.1.1"}), (Strings{groups[0].ip_details[0].ip, groups[0].ip_details[1].ip}));
    EXPECT_EQ((Strings{"1.1.1.1", "2.2.2.2"}), groups[0].ips);
}

// A spoofer can give its own IP any PTR name; only a name whose own addresses include the IP may name a sender,
// and geolocation texts only show what the network calls itself.
TEST(BuildSenderGroups, OnlyForwardConfirmedNamesNameSenders) {
    struct Case {
        std::string ip;
        RdnsName rdns;
        GeoInfo geo;
        std::string group, shown;
    };
    // The first two cases differ in the confirmed flag alone. Without it the host name is still
    // shown, with a mark, but the group name falls back to geolocation text or Unknown. In the
    // fourth case the org text gives "Google LLC", which is not the service's own group "Google
    // Workspace". An empty host name gets no mark.
    const std::vector<Case> cases{
        {"192.0.2.1", {"mail-relay.google.com", true}, {}, "Google Workspace", "mail-relay.google.com"},
        {"192.0.2.2", {"mail-relay.google.com", false}, {}, "Unknown", "mail-relay.google.com (unconfirmed)"},
        {"192.0.2.3", {"o1.sendgrid.net", false}, geo_of("Evil Hosting"), "Evil Hosting",
         "o1.sendgrid.net (unconfirmed)"},
        {"192.0.2.4", {"spoof.example", false}, geo_of("", "Google LLC", "AS15169 Google LLC"), "Google LLC",
         "spoof.example (unconfirmed)"},
        {"192.0.2.5", {"", false}, geo_of("", "", "", "Chile"), "Unknown (Chile)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        // Fresh maps and an aggregate of one IP per case keep the cases out of each other's
        // groups.
        GeoMap geo;
        geo[c.ip] = c.geo;
        RdnsMap rdns;
        rdns[c.ip] = c.rdns;
        const auto groups = build_sender_groups(agg_of({{c.ip, 3, 1, {}}}), geo, rdns);
        ASSERT_EQ(1u, groups.size());
        EXPECT_EQ(c.group, groups[0].name);
        EXPECT_EQ(c.shown, groups[0].ip_details[0].rdns);
    }
}

TEST(BuildSenderGroups, StableOrderOfGroupsAndDetails) {
    const AggregateResult agg = agg_of({
        {"10.0.0.1", 4, 4, {}},  // Acme
        {"10.0.0.2", 3, 3, {}},  // Google
        {"10.0.0.3", 4, 4, {}},  // Beta
        {"10.0.0.4", 5, 5, {}},  // Google
        {"10.0.0.5", 4, 4, {}},  // Acme
        {"10.0.0.6", 8, 8, {}},  // Beta
        {"10.0.0.7", 8, 0, {}},  // Country group
    });
    GeoMap geo;
    geo["10.0.0.1"] = geo_of("Acme");
    geo["10.0.0.2"] = geo_of("Google LLC");  // the host name names it
    geo["10.0.0.3"] = geo_of("", "Beta");
    geo["10.0.0.5"] = geo_of("Acme");
    geo["10.0.0.6"] = geo_of("", "Beta");
    geo["10.0.0.7"] = geo_of("", "", "", "Sweden");
    RdnsMap rdns;
    rdns["10.0.0.2"] = RdnsName{"mail-wr1-f41.google.com", true};
    // This IP has no geolocation entry; its confirmed host name alone puts it with 10.0.0.2.
    rdns["10.0.0.4"] = RdnsName{"mail-sor-f41.google.com", true};
    const auto groups = build_sender_groups(agg, geo, rdns);
    // Acme 8, Google 8, Beta 12, Sweden 8: ties keep the order of each group's first IP.
    EXPECT_EQ((Strings{"Beta", "Acme", "Google Workspace", "Unknown (Sweden)"}), names(groups));

    const SenderGroup& acme = groups[1];
    EXPECT_EQ((Strings{"10.0.0.1", "10.0.0.5"}), (Strings{acme.ip_details[0].ip, acme.ip_details[1].ip}));
    const SenderGroup& google = groups[2];
    // 5 messages come before 3 here, while ips in the next check stays in aggregate order.
    EXPECT_EQ((Strings{"10.0.0.4", "10.0.0.2"}), (Strings{google.ip_details[0].ip, google.ip_details[1].ip}));
    EXPECT_EQ((Strings{"10.0.0.2", "10.0.0.4"}), google.ips);
    EXPECT_EQ("mail-sor-f41.google.com", google.ip_details[0].rdns);
    EXPECT_EQ("mail-wr1-f41.google.com", google.ip_details[1].rdns);
    EXPECT_EQ("Beta", groups[0].ip_details[0].isp);  // org stands in for an empty isp
    EXPECT_EQ("Sweden", groups[3].ip_details[0].geo_country);
    EXPECT_EQ(0, groups[3].pass_pct);
}

TEST(BuildSenderGroups, LongTiesKeepCreationOrder) {
    // Enough entries that an unstable sort would reorder ties (short ranges are insertion-sorted anyway).
    std::vector<IpSpec> specs;
    GeoMap geo;
    // These 40 IPs form one group each, with 1 or 2 messages, which makes two runs of 20 equal
    // groups.
    for (int i = 0; i < 40; ++i) {
        const std::string ip = "10.0.0." + std::to_string(i);
        specs.push_back({ip, i % 2 ? 2 : 1, 0, {}});
        geo[ip] = geo_of("ISP " + std::to_string(i));
    }
    // Without geolocation these 40 share the Unknown group: 20 x 1 + 20 x 2 = 60 messages, so it
    // ranks first.
    for (int i = 0; i < 40; ++i) specs.push_back({"10.1.0." + std::to_string(i), i % 2 ? 2 : 1, 0, {}});
    const auto groups = build_sender_groups(agg_of(specs), geo, {});
    Strings want;
    // Odd numbers have 2 messages and go first, rising within both halves: ISP 1, 3, up to 39,
    // then 0, 2, up to 38. The IPs inside the Unknown group follow the same pattern below.
    for (int odd = 1; odd >= 0; --odd)
        for (int i = 0; i < 40; ++i)
            if (i % 2 == odd) want.push_back("ISP " + std::to_string(i));
    want.insert(want.begin(), "Unknown");  // the 40 unlocated IPs, 60 messages
    EXPECT_EQ(want, names(groups));

    Strings detail_ips, want_ips;
    for (const IpDetail& d : groups[0].ip_details) detail_ips.push_back(d.ip);
    for (int odd = 1; odd >= 0; --odd)
        for (int i = 0; i < 40; ++i)
            if (i % 2 == odd) want_ips.push_back("10.1.0." + std::to_string(i));
    EXPECT_EQ(want_ips, detail_ips);
}

TEST(BuildSenderGroups, FlagsAreASortedUnionWhileDetailsKeepRuleOrder) {
    // "high-fail" comes from both a and c but appears once in the group. With 20 messages, a is
    // the first entry in ip_details.
    const auto groups = build_sender_groups(
        agg_of({{"a", 20, 0, {"high-fail", "total-fail"}}, {"b", 5, 5, {"multi-domain"}}, {"c", 5, 0, {"high-fail"}}}),
        {}, {});
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ((Strings{"high-fail", "multi-domain", "total-fail"}), groups[0].flags);
    EXPECT_EQ((Strings{"high-fail", "total-fail"}), groups[0].ip_details[0].flags);
}

// Each IP's list is whole, so the group ranks a reason by its full count and the page sums the rest once.
TEST(BuildSenderGroups, ReasonsMergeWholeListsAndAreCutOnlyWhenShown) {
    AggregateResult agg = agg_of({{"192.0.2.1", 1000, 0, {}}, {"192.0.2.2", 1000, 0, {}}});
    std::int64_t total = 0;
    for (const char* ip : {"192.0.2.1", "192.0.2.2"}) {
        ReasonCounts& reasons = agg.by_ip.at(ip).fail_reasons;
        // The shared line ranks last within its IP, 9 against 10. If each list were cut before
        // merging, it would vanish into a sum; merged whole it reaches 9 + 9 = 18 and leads the
        // group.
        for (int i = 0; i < 24; ++i) reasons.emplace_back(std::string(ip).append(" line ").append(std::to_string(i)), 10);
        reasons.emplace_back("SPF fail for shared.example", 9);  // last of each IP, first of the group
        total += 24 * 10 + 9;
    }
    // Two confirmed host names under one registrable domain put both IPs into the same group.
    RdnsMap rdns;
    rdns["192.0.2.1"] = {"o1.sendgrid.net", true};
    rdns["192.0.2.2"] = {"o2.sendgrid.net", true};
    const auto groups = build_sender_groups(agg, {}, rdns);
    ASSERT_EQ(1u, groups.size());
    const ReasonCounts& merged = groups[0].fail_reasons;
    // 24 lines of each IP's own, plus the shared one, which is merged by its text.
    ASSERT_EQ(49u, merged.size());
    EXPECT_EQ((std::pair<std::string, std::int64_t>{"SPF fail for shared.example", 18}), merged.front());

    const ShownReasons shown = shown_reasons(merged);
    // The 19 lines shown are the one with 18 and eighteen with 10, together 198. The remaining 30
    // lines of 10 make other_count 300, and 198 + 300 is the full 498.
    ASSERT_EQ(MAX_REASON_LINES - 1, shown.lines.size());
    ASSERT_TRUE(shown.other);
    std::int64_t sum = shown.other_count;
    for (const auto& [line, count] : shown.lines) {
        // The remainder is kept apart from the lines; if it also stood among them, the sum would
        // count it twice.
        EXPECT_NE(OTHER_REASONS, line);
        sum += count;
    }
    EXPECT_EQ(total, sum);
}

TEST(BuildSenderGroups, PassPercentRoundsHalfToEven) {
    struct Case {
        std::int64_t count, pass;
        int want;
    };
    // Halves go to the even neighbour: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38, 1
    // of 40 is 2.5 and gives 2. A group without messages gives 0 instead of dividing by zero.
    for (const Case& c : {Case{8, 1, 12}, Case{8, 3, 38}, Case{40, 1, 2}, Case{0, 0, 0}}) {
        const auto groups = build_sender_groups(agg_of({{"ip", c.count, c.pass, {}}}), {}, {});
        EXPECT_EQ(c.want, groups[0].pass_pct) << c.pass << "/" << c.count;
    }
}

}  // namespace
}  // namespace vk

#include "analysis/senders.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

TEST(KnownSenders, EmojiBytesAndConsistentRows) {
    EXPECT_EQ("\xF0\x9F\x94\xB5", KNOWN_SENDERS[0].emoji);               // U+1F535
    EXPECT_EQ("\xE2\x9A\xAB", KNOWN_SENDERS[17].emoji);                  // U+26AB
    EXPECT_EQ("\xE2\x9C\x89\xEF\xB8\x8F", KNOWN_SENDERS[39].emoji);      // U+2709 U+FE0F
    EXPECT_EQ("\xF0\x9F\x8F\x9B\xEF\xB8\x8F", KNOWN_SENDERS[46].emoji);  // U+1F3DB U+FE0F
    EXPECT_EQ("gov", KNOWN_SENDERS[46].fragment);
    // Rows naming one service agree on its category and emoji.
    for (const KnownSender& a : KNOWN_SENDERS)
        for (const KnownSender& b : KNOWN_SENDERS)
            if (a.name == b.name) {
                EXPECT_EQ(a.category, b.category) << a.name;
                EXPECT_EQ(a.emoji, b.emoji) << a.name;
            }
}

TEST(KnownSenders, EachRowWinsOnItsOwnFragmentExceptTheShadowedOnes) {
    // Rows 3 and 10 hold the fragments of rows 1 and 9, so the earlier rows decide.
    for (std::size_t i = 0; i < KNOWN_SENDERS.size(); ++i) {
        const KnownSender& row = KNOWN_SENDERS[i];
        const SenderIdentity id = identify_sender(geo_of(std::string(row.fragment)), "");
        EXPECT_EQ(row.name, id.name) << row.fragment;
        const bool shadowed = row.fragment == "googlemail" || row.fragment == "amazonaws";
        std::size_t first = 0;
        while (std::string(row.fragment).find(KNOWN_SENDERS[first].fragment) == std::string::npos) ++first;
        EXPECT_EQ(shadowed, first != i) << row.fragment;
    }
}

TEST(IdentifySender, Table) {
    struct Case {
        const char* what;
        GeoInfo geo;
        std::string rdns;
        std::string name, category;
    };
    const std::vector<Case> cases = {
        {"isp", geo_of("Google LLC"), "", "Google Workspace", "cloud"},
        {"row order, not position", geo_of("SendGrid Inc"), "relay.google.example", "Google Workspace", "cloud"},
        {"as text", geo_of("", "", "AS16509 Amazon.com, Inc."), "", "Amazon SES", "cloud"},
        {"host name alone", GeoInfo{}, "mail-outlook-com.example.net", "Microsoft 365", "cloud"},
        {"inside a word: gov", geo_of("Slovenian Government Net"), "", "Government", "government"},
        {"inside a word: ovh", geo_of("MovHost Ltd"), "", "OVH", "hosting"},
        {"upper case", geo_of("MAILGUN TECHNOLOGIES"), "", "Mailgun", "esp"},
        {"isp kept as spelled", geo_of("Acme Hosting GmbH", "Other"), "", "Acme Hosting GmbH", "unknown"},
        {"org when isp empty", geo_of("", "Acme Org"), "", "Acme Org", "unknown"},
        {"country only", geo_of("", "", "", "Germany"), "", "Unknown (Germany)", "unknown"},
        {"nothing known", GeoInfo{}, "", "Unknown", "unknown"},
    };
    for (const Case& c : cases) {
        const SenderIdentity id = identify_sender(c.geo, c.rdns);
        EXPECT_EQ(c.name, id.name) << c.what;
        EXPECT_EQ(c.category, id.category) << c.what;
    }
    EXPECT_EQ("\xE2\x9D\x93", identify_sender(GeoInfo{}, "").emoji);  // U+2753
}

TEST(IdentifySender, LowerCasesByUnicodeAndSurvivesBadBytes) {
    struct Case {
        const char* what;
        std::string isp;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"Latin with accents", "\u00c9COLE GOV", "Government"},
        {"Kelvin sign lower-cases to k", "\u212aLAVIYO", "Klaviyo"},
        {"fullwidth letters stay fullwidth", "\uff27\uff2f\uff2f\uff27\uff2c\uff25",
         "\uff27\uff2f\uff2f\uff27\uff2c\uff25"},
        {"Cyrillic", "\u042f\u041d\u0414\u0415\u041a\u0421", "\u042f\u041d\u0414\u0415\u041a\u0421"},
        {"Greek", "\u039f\u03a4\u0395 \u0391\u03a3", "\u039f\u03a4\u0395 \u0391\u03a3"},
        // Dotted capital I lower-cases to i plus a combining dot, which breaks the fragment.
        {"dotted capital I", "MA\u0130LCHIMP", "MA\u0130LCHIMP"},
        {"invalid bytes around a match", "\xff\xfeGOOGLE\xc3", "Google Workspace"},
        {"truncated sequence", "Acme \xe2\x82", "Acme \xe2\x82"},
        {"surrogate encoded in UTF-8", "\xed\xa0\x80ZOHO", "Zoho Mail"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.name, identify_sender(geo_of(c.isp), "").name) << c.what;
}

// An aggregate with the given IPs, each with (count, pass, flags).
struct IpSpec {
    std::string ip;
    std::int64_t count, pass;
    Strings flags;
};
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
    EXPECT_EQ((Strings{"2.2.2.2", "1.1.1.1"}), (Strings{groups[0].ip_details[0].ip, groups[0].ip_details[1].ip}));
    EXPECT_EQ((Strings{"1.1.1.1", "2.2.2.2"}), groups[0].ips);
}

// A spoofer can give its own IP any PTR name; only a name whose own addresses include the IP may name a sender,
// while geolocation texts keep naming as before.
TEST(BuildSenderGroups, OnlyForwardConfirmedNamesNameSenders) {
    struct Case {
        std::string ip;
        RdnsName rdns;
        GeoInfo geo;
        std::string group, shown;
    };
    const std::vector<Case> cases{
        {"192.0.2.1", {"mail-relay.google.com", true}, {}, "Google Workspace", "mail-relay.google.com"},
        {"192.0.2.2", {"mail-relay.google.com", false}, {}, "Unknown", "mail-relay.google.com (unconfirmed)"},
        {"192.0.2.3", {"o1.sendgrid.net", false}, geo_of("Evil Hosting"), "Evil Hosting",
         "o1.sendgrid.net (unconfirmed)"},
        {"192.0.2.4", {"spoof.example", false}, geo_of("", "", "AS15169 Google LLC"), "Google Workspace",
         "spoof.example (unconfirmed)"},
        {"192.0.2.5", {"", false}, geo_of("", "", "", "Chile"), "Unknown (Chile)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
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
    geo["10.0.0.2"] = geo_of("Google LLC");
    geo["10.0.0.3"] = geo_of("", "Beta");
    geo["10.0.0.5"] = geo_of("Acme");
    geo["10.0.0.6"] = geo_of("", "Beta");
    geo["10.0.0.7"] = geo_of("", "", "", "Sweden");
    RdnsMap rdns;
    rdns["10.0.0.4"] = RdnsName{"mail-gmail.example", true};
    const auto groups = build_sender_groups(agg, geo, rdns);
    // Acme 8, Google 8, Beta 12, Sweden 8: ties keep the order of each group's first IP.
    EXPECT_EQ((Strings{"Beta", "Acme", "Google Workspace", "Unknown (Sweden)"}), names(groups));

    const SenderGroup& acme = groups[1];
    EXPECT_EQ((Strings{"10.0.0.1", "10.0.0.5"}), (Strings{acme.ip_details[0].ip, acme.ip_details[1].ip}));
    const SenderGroup& google = groups[2];
    EXPECT_EQ((Strings{"10.0.0.4", "10.0.0.2"}), (Strings{google.ip_details[0].ip, google.ip_details[1].ip}));
    EXPECT_EQ((Strings{"10.0.0.2", "10.0.0.4"}), google.ips);
    EXPECT_EQ("mail-gmail.example", google.ip_details[0].rdns);
    EXPECT_EQ("", google.ip_details[1].rdns);
    EXPECT_EQ("Beta", groups[0].ip_details[0].isp);  // org stands in for an empty isp
    EXPECT_EQ("Sweden", groups[3].ip_details[0].geo_country);
    EXPECT_EQ(0, groups[3].pass_pct);
}

TEST(BuildSenderGroups, LongTiesKeepCreationOrder) {
    // Enough entries that an unstable sort would reorder ties (short ranges are insertion-sorted anyway).
    std::vector<IpSpec> specs;
    GeoMap geo;
    for (int i = 0; i < 40; ++i) {
        const std::string ip = "10.0.0." + std::to_string(i);
        specs.push_back({ip, i % 2 ? 2 : 1, 0, {}});
        geo[ip] = geo_of("ISP " + std::to_string(i));
    }
    for (int i = 0; i < 40; ++i) specs.push_back({"10.1.0." + std::to_string(i), i % 2 ? 2 : 1, 0, {}});
    const auto groups = build_sender_groups(agg_of(specs), geo, {});
    Strings want;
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
    const auto groups = build_sender_groups(
        agg_of({{"a", 20, 0, {"high-fail", "total-fail"}}, {"b", 5, 5, {"multi-domain"}}, {"c", 5, 0, {"high-fail"}}}),
        {}, {});
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ((Strings{"high-fail", "multi-domain", "total-fail"}), groups[0].flags);
    EXPECT_EQ((Strings{"high-fail", "total-fail"}), groups[0].ip_details[0].flags);
}

TEST(BuildSenderGroups, PassPercentRoundsHalfToEven) {
    struct Case {
        std::int64_t count, pass;
        int want;
    };
    for (const Case& c : {Case{8, 1, 12}, Case{8, 3, 38}, Case{40, 1, 2}, Case{0, 0, 0}}) {
        const auto groups = build_sender_groups(agg_of({{"ip", c.count, c.pass, {}}}), {}, {});
        EXPECT_EQ(c.want, groups[0].pass_pct) << c.pass << "/" << c.count;
    }
}

}  // namespace
}  // namespace vk

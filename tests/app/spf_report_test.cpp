// The report with the live SPF check: NSD on 127.0.0.1 serves the domain's zones, the DNS-over-HTTPS stand-in the
// record the page shows; the IPs that failed SPF get their live result, path, reason and advice.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "enrich/local_services.h"
#include "enrich/nsd_server.h"
#include "run_binary.h"

namespace vk {
namespace {

// The name server and the DNS-over-HTTPS answers both use this text, so the record shown and the
// record evaluated live cannot differ.
const std::string SPF = "v=spf1 include:_spf.google.com ip4:192.0.2.0/24 -all";

// One report: a SendGrid IP (forward-confirmed PTR) and an unknown IP that the record does not cover, and an IP
// that failed SPF then but passes it now.
std::string report_xml() {
    // The envelope-from is spelled Example.com on purpose of the comparison: the expected paths
    // further down read example.com, so the case must be folded on the way.
    auto record = [](const std::string& ip, int count) {
        return "<record><row><source_ip>" + ip + "</source_ip><count>" + std::to_string(count) +
               "</count><policy_evaluated><disposition>none</disposition><dkim>fail</dkim><spf>fail</spf>"
               "</policy_evaluated></row><identifiers><header_from>example.com</header_from>"
               "<envelope_from>Example.com</envelope_from></identifiers><auth_results><spf><domain>example.com"
               "</domain><result>fail</result></spf></auth_results></record>";
    };
    // The three IPs all carry an SPF fail in the report, which is what selects them for the live
    // check; their counts differ so that the rows are not interchangeable.
    return "<feedback><report_metadata><org_name>google.com</org_name><report_id>live-1</report_id><date_range>"
           "<begin>1704067200</begin><end>1704153599</end></date_range></report_metadata><policy_published>"
           "<domain>example.com</domain><p>none</p></policy_published>" +
           record("198.51.100.5", 40) + record("203.0.113.9", 7) + record("192.0.2.20", 5) + "</feedback>";
}

TEST(LiveSpfReport, FailingIpsGetResultPathReasonAndAdvice) {
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {
        {"example.com", "@ TXT \"" + SPF + "\"\n_dmarc TXT \"v=DMARC1; p=none; rua=mailto:d@example.com\"\n"},
        {"google.com", "_spf TXT \"v=spf1 ip4:172.217.0.0/16 ~all\"\n"},
        {"sendgrid.net", "o1 A 198.51.100.5\n"},
        {"in-addr.arpa", "5.100.51.198.in-addr.arpa. PTR o1.sendgrid.net.\n"},
    });
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the program reads it. The answers and report files below rely on the same.
    std::ofstream(dir.path / "resolv.conf") << "nameserver " << nsd.server() << "\n";
    vk::testing::TestPki pki = vk::testing::make_test_pki(dir.path);
    std::ofstream(dir.path / "answers.json")
        << R"({"resolve": {"example.com": [")" << SPF
        << R"("], "_dmarc.example.com": ["v=DMARC1; p=none; rua=mailto:d@example.com"]}})";
    vk::testing::FakeServices doh({"--answers", (dir.path / "answers.json").string(), "--cert", pki.cert, "--key", pki.key});
    std::filesystem::create_directories(dir.path / "reports");
    std::ofstream(dir.path / "reports" / "r.xml") << report_xml();

    const std::string page_path = (dir.path / "r.html").string(), json_path = (dir.path / "r.json").string();
    // Reverse lookups stay on here, unlike in the next test, since the sender is recognised by its
    // PTR name. The NO_PROXY pair keeps requests to the loopback address from being sent to a
    // proxy.
    const auto r = vk::testing::run_binary(
        {(dir.path / "reports").string(), "--domain", "example.com", "--no-geo", "--output", page_path, "--json",
         json_path},
        {},
        {"VELMORAKIST_DNS_HOST=" + doh.host(), "SSL_CERT_FILE=" + pki.ca,
         "VELMORAKIST_RESOLV_CONF=" + (dir.path / "resolv.conf").string(), "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nChecking SPF live for 3 IP(s) that failed it\u2026\n"
                         "  SPF tree : 1 DNS lookup(s), 0 void\n"
                         "  Live SPF : fail 2, pass 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  \U0001F534 Add SendGrid to example.com's SPF record\n"), std::string::npos) << r.out;

    const std::string page = vk::testing::slurp(page_path);
    // Each text is searched on its own, so their order on the page is not checked.
    for (const char* text : {"not in example.com's SPF: add include:sendgrid.net",  // a known service
                             "not authorised by example.com's SPF",                  // anyone else
                             "passes example.com's SPF now",                         // fixed since the report
                             "SPF Tree (live)", "<code>include:_spf.google.com</code> <span class=\"spf-cost\">1 "
                             "lookup</span>", "1 of 10 DNS lookups, 0 of 2 void lookups",
                             "SPF now: <span class=\"badge fail\">fail</span> <code>example.com \u2192 -all "
                             "matched</code>",
                             "Add include:sendgrid.net to the SPF record of example.com"})
        EXPECT_NE(page.find(text), std::string::npos) << text;

    std::ifstream json_in(json_path);
    const nlohmann::json j = nlohmann::json::parse(json_in);
    EXPECT_EQ(j["by_ip"]["198.51.100.5"]["sender"], "SendGrid");
    EXPECT_EQ(j["by_ip"]["198.51.100.5"]["spf_live"]["result"], "fail");
    EXPECT_EQ(j["by_ip"]["198.51.100.5"]["spf_live"]["path"], "example.com \u2192 -all matched");
    // The include was tried and cost its lookup although the path leaves it out: a path names the
    // term that matched and the includes leading to it.
    EXPECT_EQ(j["by_ip"]["198.51.100.5"]["spf_live"]["lookups"], 1);
    EXPECT_EQ(j["by_ip"]["192.0.2.20"]["spf_live"]["path"], "example.com \u2192 ip4:192.0.2.0/24 matched");
    EXPECT_EQ(j["spf_tree"]["lookups"], 1);
    EXPECT_EQ(j["spf_tree"]["children"][0]["term"], "include:_spf.google.com");
    EXPECT_EQ(j["spf_tree"]["children"][0]["record"], "v=spf1 ip4:172.217.0.0/16 ~all");
}

// Which envelope-from domains get a live check: only the analysed organisation's unless every sender is asked for.
// Another domain's record is written by whoever sent the report, and spells a query of its choosing per IP.
TEST(LiveSpfReport, OnlyTheAnalysedDomainsEnvelopeFromsAreCheckedUnlessAllAreAsked) {
    // The field own says whether the row is checked without --spf-all-senders.
    struct Row {
        const char* ip;
        const char* envelope_from;
        bool own;
    };
    // The match must fall on a label boundary. Folded and without its final dot,
    // Bounce.Example.COM. ends in .example.com and belongs to the domain; notexample.com ends in
    // the same letters but has no dot before them.
    const Row rows[] = {
        {"198.51.100.1", "example.com", true},
        {"198.51.100.2", "Bounce.Example.COM.", true},  // a subdomain, in any case, with the root's dot
        {"198.51.100.3", "", true},                     // none given: the analysed domain's
        {"198.51.100.4", "evil.test", false},
        {"198.51.100.5", "example.com.evil.test", false},
        {"198.51.100.6", "notexample.com", false},
        {"198.51.100.7", "example.co.uk", false},
    };
    std::string records;
    // Rows differ only in IP and envelope-from. The domain in the SPF result is x for all of them,
    // so it cannot decide which ones are checked.
    for (const Row& r : rows)
        records += std::string("<record><row><source_ip>") + r.ip + "</source_ip><count>3</count><policy_evaluated>"
                   "<disposition>none</disposition><dkim>fail</dkim><spf>fail</spf></policy_evaluated></row>"
                   "<identifiers><header_from>example.com</header_from><envelope_from>" + r.envelope_from +
                   "</envelope_from></identifiers><auth_results><spf><domain>x</domain><result>fail</result></spf>"
                   "</auth_results></record>";
    const std::string own_spf = "v=spf1 ip4:192.0.2.0/24 -all";
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {
        {"example.com", "@ TXT \"" + own_spf + "\"\nbounce TXT \"v=spf1 -all\"\n"},
        {"test", "evil.test. TXT \"v=spf1 mx:%{i}.m0.evil.test -all\"\nexample.com.evil.test. TXT \"v=spf1 -all\"\n"
                 "*.m0.evil.test. MX 10 mx.evil.test.\nmx.evil.test. A 192.0.2.1\n"},
        {"com", "notexample.com. TXT \"v=spf1 -all\"\n"},
        {"co.uk", "example.co.uk. TXT \"v=spf1 -all\"\n"},
    });
    // The proxy passes queries on to the name server and keeps a list of them, which is how the
    // test sees what the program asked.
    vk::testing::FakeDns proxy(dir.path, "{}", {"--upstream", nsd.server()});
    vk::testing::TestPki pki = vk::testing::make_test_pki(dir.path);
    std::ofstream(dir.path / "answers.json") << R"({"resolve": {"example.com": [")" << own_spf << R"("]}})";
    vk::testing::FakeServices doh({"--answers", (dir.path / "answers.json").string(), "--cert", pki.cert, "--key", pki.key});
    std::filesystem::create_directories(dir.path / "reports");
    std::ofstream(dir.path / "reports" / "r.xml")
        << "<feedback><report_metadata><org_name>x.example</org_name><report_id>senders-1</report_id><date_range>"
           "<begin>1704067200</begin><end>1704153599</end></date_range></report_metadata><policy_published>"
           "<domain>example.com</domain><p>none</p></policy_published>" + records + "</feedback>";

    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "--spf-all-senders" : "default");
        const std::string json_path = (dir.path / "r.json").string();
        std::vector<std::string> args{(dir.path / "reports").string(), "--domain", "example.com", "--no-geo",
                                      "--no-rdns", "--output", (dir.path / "r.html").string(), "--json", json_path};
        if (all) args.push_back("--spf-all-senders");
        // The list grows across both passes, so this marks where the queries of the coming run
        // begin.
        const std::size_t before = proxy.queries().size();
        const auto r = vk::testing::run_binary(
            args, {},
            {"VELMORAKIST_DNS_HOST=" + doh.host(), "SSL_CERT_FILE=" + pki.ca,
             "VELMORAKIST_RESOLV_CONF=" + proxy.resolv_conf(), "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Seven rows failed, three of them own: the default run checks 3 and reports 4 left out.
        // With the option the tree line must follow at once, which proves that no such notice is
        // printed.
        EXPECT_NE(r.out.find(all ? "\nChecking SPF live for 7 IP(s) that failed it\u2026\n  SPF tree"
                                 : "\nChecking SPF live for 3 IP(s) that failed it\u2026\n  4 IP(s) sending for "
                                   "another domain's envelope-from not checked (--spf-all-senders checks them)\n"),
                  std::string::npos)
            << r.out;
        std::ifstream json_in(json_path);
        const nlohmann::json j = nlohmann::json::parse(json_in);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.envelope_from);
            // Reading a const json with operator[] requires the key to exist, so by_ip must list
            // an IP even when it was not checked live.
            const nlohmann::json& ip = j["by_ip"][row.ip];
            ASSERT_EQ(ip.contains("spf_live"), all || row.own);
            if (ip.contains("spf_live")) {
                EXPECT_EQ(ip["spf_live"]["result"], "fail");
            }
        }
        std::size_t evil = 0;
        const auto queries = proxy.queries();
        // The suffix catches evil.test, example.com.evil.test and the names made by the macro;
        // each hit adds one.
        for (std::size_t i = before; i < queries.size(); ++i) evil += queries[i].ends_with("evil.test");
        EXPECT_EQ(evil > 0, all) << "the other domains' names are asked only when every sender is";
    }
}

}  // namespace
}  // namespace vk

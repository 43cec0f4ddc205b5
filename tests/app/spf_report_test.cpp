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

// Used for both the zone and the DNS-over-HTTPS answer, so the record on the page and the one
// checked live are the same. Only the include costs a DNS lookup; ip4 and all cost none.
const std::string SPF = "v=spf1 include:_spf.google.com ip4:192.0.2.0/24 -all";

// One report: a SendGrid IP (forward-confirmed PTR) and an unknown IP that the record does not cover, and an IP
// that failed SPF then but passes it now.
std::string report_xml() {
    // The results are the same for each IP: DKIM and SPF failed at the time of the report. What
    // sets the three apart later is therefore the live check and the PTR name, not the report.
    auto record = [](const std::string& ip, int count) {
        return "<record><row><source_ip>" + ip + "</source_ip><count>" + std::to_string(count) +
               "</count><policy_evaluated><disposition>none</disposition><dkim>fail</dkim><spf>fail</spf>"
               "</policy_evaluated></row><identifiers><header_from>example.com</header_from>"
               "<envelope_from>Example.com</envelope_from></identifiers><auth_results><spf><domain>example.com"
               "</domain><result>fail</result></spf></auth_results></record>";
    };
    // The range is one UTC day, 2024-01-01: the end is 86399 seconds after the beginning.
    return "<feedback><report_metadata><org_name>google.com</org_name><report_id>live-1</report_id><date_range>"
           "<begin>1704067200</begin><end>1704153599</end></date_range></report_metadata><policy_published>"
           "<domain>example.com</domain><p>none</p></policy_published>" +
           record("198.51.100.5", 40) + record("203.0.113.9", 7) + record("192.0.2.20", 5) + "</feedback>";
}

TEST(LiveSpfReport, FailingIpsGetResultPathReasonAndAdvice) {
    vktest::TempDir dir;
    vktest::NsdServer nsd(dir.path, {
        {"example.com", "@ TXT \"" + SPF + "\"\n_dmarc TXT \"v=DMARC1; p=none; rua=mailto:d@example.com\"\n"},
        {"google.com", "_spf TXT \"v=spf1 ip4:172.217.0.0/16 ~all\"\n"},
        {"sendgrid.net", "o1 A 198.51.100.5\n"},
        {"in-addr.arpa", "5.100.51.198.in-addr.arpa. PTR o1.sendgrid.net.\n"},
    });
    // Written after the server has started, because its address is known only then.
    std::ofstream(dir.path / "resolv.conf") << "nameserver " << nsd.server() << "\n";
    vktest::TestPki pki = vktest::make_test_pki(dir.path);
    std::ofstream(dir.path / "answers.json")
        << R"({"resolve": {"example.com": [")" << SPF
        << R"("], "_dmarc.example.com": ["v=DMARC1; p=none; rua=mailto:d@example.com"]}})";
    vktest::FakeServices doh({"--answers", (dir.path / "answers.json").string(), "--cert", pki.cert, "--key", pki.key});
    std::filesystem::create_directories(dir.path / "reports");
    std::ofstream(dir.path / "reports" / "r.xml") << report_xml();

    const std::string page_path = (dir.path / "r.html").string(), json_path = (dir.path / "r.json").string();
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
    // One text for each kind of IP first, then the tree, the live badge and the advice. The
    // failing text is printed, so a miss names itself.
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
    EXPECT_EQ(j["by_ip"]["198.51.100.5"]["spf_live"]["lookups"], 1);
    EXPECT_EQ(j["by_ip"]["192.0.2.20"]["spf_live"]["path"], "example.com \u2192 ip4:192.0.2.0/24 matched");
    EXPECT_EQ(j["spf_tree"]["lookups"], 1);
    EXPECT_EQ(j["spf_tree"]["children"][0]["term"], "include:_spf.google.com");
    // The child carries the record fetched for the include, which comes from the google.com zone
    // and not from the DNS-over-HTTPS answers.
    EXPECT_EQ(j["spf_tree"]["children"][0]["record"], "v=spf1 ip4:172.217.0.0/16 ~all");
}

}  // namespace
}  // namespace vk

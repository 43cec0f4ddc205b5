// The command line with the lookups pointed at local stand-ins for the geolocation service and the DNS resolver.
#include <gtest/gtest.h>

#include <fstream>

#include "enrich/local_services.h"
#include "run_binary.h"

namespace vk {
namespace {

const std::string kSamples = std::string(VK_SOURCE_DIR) + "/samples";

struct Services {
    vktest::TempDir dir;
    vktest::TestPki pki = vktest::make_test_pki(dir.path);
    std::unique_ptr<vktest::FakeServices> geo, dns;

    explicit Services(const std::string& answers_json) {
        std::ofstream((dir.path / "answers.json").string()) << answers_json;
        geo = std::make_unique<vktest::FakeServices>(std::vector<std::string>{"--answers", (dir.path / "answers.json").string()});
        dns = std::make_unique<vktest::FakeServices>(std::vector<std::string>{
            "--answers", (dir.path / "answers.json").string(), "--cert", pki.cert, "--key", pki.key});
    }
    std::vector<std::string> env() const {
        return {"VELMORAKIST_GEO_HOST=" + geo->host(), "VELMORAKIST_DNS_HOST=" + dns->host(), "SSL_CERT_FILE=" + pki.ca,
                "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    }
};

std::string sender_line(const std::string& emoji, const std::string& padded_name, const std::string& count,
                        const std::string& rest) {
    return "  " + emoji + " " + padded_name + " " + count + " msgs  " + rest + "\n";
}

TEST(CommandLineWithServices, SendersDnsLinesAndRecommendationsComeFromTheLookups) {
    const std::string spf = "v=spf1 include:_spf.google.com include:sendgrid.net ip4:192.0.2.0/24 ip6:2001:db8::/32 +all";
    Services s(R"({"batch": {
        "192.0.2.10": {"country": "United States", "city": "Mountain View", "isp": "Google LLC", "org": "Google", "as": "AS15169"},
        "192.0.2.11": {"country": "United States", "isp": "SendGrid Inc.", "org": "", "as": ""},
        "203.0.113.50": {"country": "Nowhere", "isp": "Evil Hosting Ltd", "org": "", "as": ""},
        "198.51.100.77": {"country": "Atlantis", "isp": "", "org": "", "as": ""}},
      "resolve": {
        "example.com": ["google-site-verification=abc", ")" + spf + R"("],
        "_dmarc.example.com": ["v=DMARC1; p=quarantine; ruf=mailto:x@example.com"]}})");
    vk::testing::TempDir tmp;
    const std::string out_path = (tmp.path / "r.html").string();
    auto r = vk::testing::run_binary({kSamples, "--domain", "example.com", "--no-rdns", "--output", out_path}, {},
                                     s.env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string expected =
        "\nFiltered to 'example.com': 10 record(s)\n"
        "\nAggregating 10 records\u2026\n"
        "  Messages   : 437\n"
        "  DMARC Pass : 395   Fail: 42\n"
        "  SPF aligned: 299   DKIM aligned: 387\n"
        "  Unique IPs : 7\n"
        "  Domains    : example.com\n"
        "  Geolocating 7 IP(s) in 1 batch(es)\u2026\n"
        "\nIdentifying senders\u2026\n" +
        sender_line("\U0001F535", "Google Workspace              ", "     254", "100% pass  1 IP(s)") +
        sender_line("\U0001F7E2", "SendGrid                      ", "      96", "100% pass  1 IP(s)") +
        // The sample mail's two senders join the one unnamed IP.
        sender_line("\u2753", "Unknown                       ", "      48", "94% pass  3 IP(s)") +
        sender_line("\u2753", "Evil Hosting Ltd              ", "      36", "0% pass  1 IP(s)") +
        sender_line("\u2753", "Unknown (Atlantis)            ", "       3", "0% pass  1 IP(s)") +
        "\nFetching DNS records for example.com\u2026\n"
        "  SPF  : " + spf.substr(0, 80) + "\u2026\n"
        "  DMARC: v=DMARC1; p=quarantine; ruf=mailto:x@example.com\n"
        "\nBuilding recommendations\u2026\n"
        "  \U0001F534 SPF record uses +all (dangerous)\n"
        "  \U0001F7E1 Investigate unknown sender (203.0.113.50)\n"
        "  \U0001F7E1 Low SPF alignment rate\n"
        "  \U0001F7E1 DMARC record has no reporting address (rua)\n"
        "  \U0001F535 Consider moving to p=reject\n";
    auto pos = r.out.find("\nFiltered to");
    ASSERT_NE(pos, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(pos, expected.size()), expected);

    const std::string page = vk::testing::slurp(out_path);
    for (const char* text : {"Google Workspace", "Mountain View", "Evil Hosting Ltd", "v=DMARC1; p=quarantine",
                             "SPF record uses +all (dangerous)"})
        EXPECT_NE(page.find(text), std::string::npos) << text;
}

TEST(CommandLineWithServices, NineGroupsShowEightAndTheRestCounted) {
    // Nine IPs, each named after a different ISP; one count needs more than eight characters.
    vk::testing::TempDir folder;
    std::string records, batch;
    const long counts[] = {1000000, 999999, 70, 60, 50, 40, 30, 20, 10};
    for (int i = 0; i < 9; ++i) {
        const std::string ip = "198.51.100." + std::to_string(i + 1);
        records += "<record><row><source_ip>" + ip + "</source_ip><count>" + std::to_string(counts[i]) +
                   "</count></row><identifiers><header_from>example.net</header_from></identifiers>"
                   "<auth_results><dkim><domain>example.net</domain><result>pass</result></dkim></auth_results></record>";
        batch += std::string(i ? ", " : "") + "\"" + ip + "\": {\"isp\": \"Network Number " + std::to_string(i + 1) +
                 " With A Long Name\"}";
    }
    std::ofstream(folder.path / "r.xml")
        << "<feedback><report_metadata><org_name>r</org_name><date_range><begin>1704067200</begin>"
           "<end>1704153599</end></date_range></report_metadata><policy_published><domain>example.net</domain>"
           "<p>reject</p></policy_published>" + records + "</feedback>";
    Services s("{\"batch\": {" + batch + "}}");
    auto r = vk::testing::run_binary({folder.path.string(), "--no-rdns", "--no-dns", "--output",
                                      (folder.path / "r.html").string()},
                                     {}, s.env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  \u2753 Network Number 1 With A Long Name 1,000,000 msgs  100% pass  1 IP(s)\n"
                         "  \u2753 Network Number 2 With A Long Name  999,999 msgs"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Network Number 8 With A Long Name"), std::string::npos);
    EXPECT_EQ(r.out.find("Network Number 9 With A Long Name"), std::string::npos);
    EXPECT_NE(r.out.find("IP(s)\n  \u2026 and 1 more\n\nBuilding recommendations"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vk

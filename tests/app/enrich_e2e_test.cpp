// The command line with the lookups pointed at local stand-ins for the geolocation service and the DNS resolver.
#include <gtest/gtest.h>

#include <fstream>

#include "enrich/local_services.h"
#include "enrich/nsd_server.h"
#include "run_binary.h"

namespace vk {
namespace {

// The path is fixed at build time, so the tests find the sample reports from whatever folder they
// are started in.
const std::string kSamples = std::string(VK_SOURCE_DIR) + "/samples";

// The live SPF check asks DNS itself: NSD serves the zones when a test gives them, else the resolver names a
// closed port, so no query ever leaves 127.0.0.1.
struct Services {
    // The order of these members matters: the key pair is made inside dir, and members are
    // destroyed in reverse, so the server objects go before the folder that holds their files.
    vk::testing::TempDir dir;
    vk::testing::TestPki pki = vk::testing::make_test_pki(dir.path);
    // Pointers, because the servers can be made only in the constructor body, once answers.json is
    // on disk. nsd stays null when a test gives no zones.
    std::unique_ptr<vk::testing::FakeServices> geo, dns;
    std::unique_ptr<vk::testing::NsdServer> nsd;

    explicit Services(const std::string& answers_json,
                      const std::vector<std::pair<std::string, std::string>>& zones = {}) {
        std::ofstream((dir.path / "answers.json").string()) << answers_json;
        // Both fake services get the same answers file; dns alone gets the certificate and key, as
        // the resolver is asked over HTTPS.
        geo = std::make_unique<vk::testing::FakeServices>(std::vector<std::string>{"--answers", (dir.path / "answers.json").string()});
        dns = std::make_unique<vk::testing::FakeServices>(std::vector<std::string>{
            "--answers", (dir.path / "answers.json").string(), "--cert", pki.cert, "--key", pki.key});
        if (!zones.empty()) nsd = std::make_unique<vk::testing::NsdServer>(dir.path, zones);
        std::ofstream(dir.path / "resolv.conf")
            << "nameserver " << (nsd ? nsd->server() : "127.0.0.1:" + std::to_string(vk::testing::closed_port())) << "\n";
    }
    // The order of the entries matters: FailedDnsLookupIsNotAMissingRecord replaces entry 1, the
    // DNS host, by its index.
    std::vector<std::string> env() const {
        return {"VELMORAKIST_GEO_HOST=" + geo->host(), "VELMORAKIST_DNS_HOST=" + dns->host(), "SSL_CERT_FILE=" + pki.ca,
                "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1",
                "VELMORAKIST_RESOLV_CONF=" + (dir.path / "resolv.conf").string()};
    }
};

// Name and count arrive padded, as the console pads them: a count fills eight characters, so 438
// is passed with five spaces in front. Just the separators are added here.
std::string sender_line(const std::string& emoji, const std::string& padded_name, const std::string& count,
                        const std::string& rest) {
    return "  " + emoji + " " + padded_name + " " + count + " msgs  " + rest + "\n";
}

// The expected console text is one unbroken block, so an extra line, a changed order or another
// width fails the test. The figures agree with one another: the five sender rows add up to 816
// messages (438 + 266 + 61 + 48 + 3) and 7 IPs, and 695 passes plus 121 failures also make 816.
TEST(CommandLineWithServices, SendersDnsLinesAndRecommendationsComeFromTheLookups) {
    // The record goes into the HTTPS answers, the NSD zone and the expected line. It has 91
    // characters and the console shows 80, so +all is cut off there, yet the advice still has to
    // report it. Its two includes are the 2 DNS lookups of the SPF tree; ip4 and ip6 cost none.
    const std::string spf = "v=spf1 include:_spf.google.com include:sendgrid.net ip4:192.0.2.0/24 ip6:2001:db8::/32 +all";
    // Four of the seven IPs have a geolocation entry. The other three form the "Unknown" row with
    // 3 IP(s), and the entry with a country but no network name gives "Unknown (Atlantis)".
    Services s(R"({"batch": {
        "192.0.2.10": {"country": "United States", "city": "Mountain View", "isp": "Google LLC", "org": "Google", "as": "AS15169"},
        "192.0.2.11": {"country": "United States", "isp": "Twilio SendGrid", "org": "", "as": "AS11377 SendGrid, Inc."},
        "203.0.113.50": {"country": "Nowhere", "isp": "Evil Hosting Ltd", "org": "", "as": ""},
        "198.51.100.77": {"country": "Atlantis", "isp": "", "org": "", "as": ""}},
      "resolve": {
        "example.com": ["google-site-verification=abc", ")" + spf + R"("],
        "_dmarc.example.com": ["v=DMARC1; p=quarantine; ruf=mailto:x@example.com"]}})",
               {{"example.com", "@ TXT \"" + spf + "\"\n"},
                {"google.com", "_spf TXT \"v=spf1 ip4:172.217.0.0/16 ~all\"\n"},
                {"sendgrid.net", "@ TXT \"v=spf1 ip4:167.89.0.0/17 ~all\"\n"},
                {"example.net", ""}, {"example.org", ""}, {"example.biz", ""}, {"example", ""}});
    vk::testing::TempDir tmp;
    const std::string out_path = (tmp.path / "r.html").string();
    auto r = vk::testing::run_binary({kSamples, "--domain", "example.com", "--no-rdns", "--output", out_path}, {},
                                     s.env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string expected =
        "\nFiltered to 'example.com': 14 record(s)\n"
        "\nAggregating 14 records\u2026\n"
        "  Messages   : 816\n"
        "  DMARC Pass : 695   Fail: 121\n"
        "  SPF aligned: 599   DKIM aligned: 687\n"
        "  Unique IPs : 7\n"
        "  Domains    : example.com\n"
        "  Geolocating 7 IP(s) in 1 batch(es)\u2026\n"
        "\nIdentifying senders\u2026\n" +
        sender_line("\U0001F7E2", "SendGrid                      ", "     438", "90% pass  1 IP(s)") +
        // Geolocation texts only show a network's own words; SendGrid above is its exact AS number.
        sender_line("\u2753", "Google LLC                    ", "     266", "95% pass  1 IP(s)") +
        sender_line("\u2753", "Evil Hosting Ltd              ", "      61", "0% pass  1 IP(s)") +
        sender_line("\u2753", "Unknown                       ", "      48", "94% pass  3 IP(s)") +
        sender_line("\u2753", "Unknown (Atlantis)            ", "       3", "0% pass  1 IP(s)") +
        "\nFetching DNS records for example.com\u2026\n"
        "  SPF  : " + spf.substr(0, 80) + "\u2026\n"
        "  DMARC: v=DMARC1; p=quarantine; ruf=mailto:x@example.com\n"
        "\nChecking SPF live for 3 IP(s) that failed it\u2026\n"
        "  2 IP(s) sending for another domain's envelope-from not checked (--spf-all-senders checks them)\n"
        "  SPF tree : 2 DNS lookup(s), 0 void\n"
        "  Live SPF : pass 2, none 1\n"
        // The samples' selectors at example.com have no key in this zone.
        "\nChecking 4 DKIM key(s)\u2026\n"
        "  DKIM keys: missing 4\n"
        "\nBuilding recommendations\u2026\n"
        // The verdict below is "Not ready: fix 1 service first: SendGrid", so the advice names it.
        "  \U0001F534 Fix authentication for SendGrid\n"
        "  \U0001F534 SPF record uses +all (dangerous)\n"
        "  \U0001F534 Publish the missing DKIM key(s)\n"
        "  \U0001F7E1 Investigate unknown sender (203.0.113.50)\n"
        "  \U0001F7E1 Low SPF alignment rate\n"
        "  \U0001F7E1 DMARC record has no reporting address (rua)\n"
        "  \U0001F535 Consider moving to p=reject\n"
        "  \u2696  example.com at p=reject: 121 msgs stopped \u2014 42 from 1 known service (SendGrid), 79 from unknown "
        "senders; 12 of them already let through by receivers\n";
    // The comparison starts at the filter line, so the text printed before it is free to change,
    // and it covers as many characters as expected has, so what follows is free too.
    auto pos = r.out.find("\nFiltered to");
    ASSERT_NE(pos, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(pos, expected.size()), expected);
    EXPECT_EQ(r.out.find("Senders not identified"), std::string::npos) << "the lookups answered";

    const std::string page = vk::testing::slurp(out_path);
    for (const char* text : {"Google LLC", "Mountain View", "Evil Hosting Ltd", "v=DMARC1; p=quarantine",
                             "SPF record uses +all (dangerous)", "Not ready: fix 1 service first: SendGrid",
                             "DKIM passed for d=sendgrid.net (selector s1), which does not align with example.com "
                             "(relaxed)"})
        EXPECT_NE(page.find(text), std::string::npos) << text;
}

// A failed query is told as a failure on the console and on the page, and is never advice about a missing record;
// a clean "no such name" still is.
TEST(CommandLineWithServices, FailedDnsLookupIsNotAMissingRecord) {
    // Just example.com has an answer here, the error status. _dmarc.example.com has none, which
    // the test expects to be told as no such name, so one run shows a failed lookup beside a clean
    // absence.
    Services s(R"({"resolve": {"example.com": {"status": 500}}})");
    const std::string closed = "127.0.0.1:" + std::to_string(vk::testing::closed_port());
    struct Case {
        std::string what, dns_host;
        // An empty dmarc_line means that no line may mention _dmarc. The closed-port lines stop
        // after the colon, which leaves the wording of the connection error open.
        std::string spf_line, dmarc_line;  // console lines after "Fetching…"
        std::vector<std::string> on_page, not_on_page;
        std::vector<std::string> recs, no_recs;  // recommendation titles given and left out
    } cases[] = {
        {"server error, then no such name", s.dns->host(),
         "  \u26a0  DNS lookup failed for example.com: HTTP status 500\n", "",
         {"<div class=\"dns-failed\">DNS lookup failed: HTTP status 500</div>",
          "<div class=\"dns-missing\">No DMARC record found</div>"},
         {"No SPF record found"},
         {"No DMARC record found"},
         {"No SPF record found"}},
        {"closed port", closed, "  \u26a0  DNS lookup failed for example.com: ",
         "  \u26a0  DNS lookup failed for _dmarc.example.com: ",
         {"<div class=\"dns-failed\">DNS lookup failed: "},
         {"No SPF record found", "No DMARC record found", "class=\"dns-missing\""},
         {},
         {"No SPF record found", "No DMARC record found"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vk::testing::TempDir tmp;
        const std::string out_path = (tmp.path / "r.html").string();
        std::vector<std::string> env = s.env();
        env[1] = "VELMORAKIST_DNS_HOST=" + c.dns_host;
        auto r = vk::testing::run_binary({kSamples, "--domain", "example.com", "--no-geo", "--no-rdns", "--output",
                                          out_path},
                                         {}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::size_t at = r.out.find("\nFetching DNS records for example.com\u2026\n");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::size_t recs_at = r.out.find("\nBuilding recommendations\u2026\n", at);
        ASSERT_NE(recs_at, std::string::npos) << r.out;
        // Cutting out the part between the two headings makes sure a message counts only when it
        // is printed in the DNS step.
        const std::string dns_lines = r.out.substr(at, recs_at - at);
        EXPECT_TRUE(dns_lines.find(c.spf_line) != std::string::npos) << dns_lines;
        if (c.dmarc_line.empty()) {
            EXPECT_EQ(dns_lines.find("_dmarc"), std::string::npos) << dns_lines;
        } else {
            EXPECT_NE(dns_lines.find(c.dmarc_line), std::string::npos) << dns_lines;
        }
        // Should "Building HTML" not be found, find gives npos and the length becomes huge, which
        // substr cuts to the end of the text.
        const std::string recs = r.out.substr(recs_at, r.out.find("\nBuilding HTML", recs_at) - recs_at);
        // A wanted title must end its line, while an unwanted one may not appear even as part of a
        // longer line.
        for (const std::string& title : c.recs) EXPECT_NE(recs.find(" " + title + "\n"), std::string::npos) << recs;
        for (const std::string& title : c.no_recs) EXPECT_EQ(recs.find(title), std::string::npos) << recs;
        const std::string page = vk::testing::slurp(out_path);
        for (const std::string& text : c.on_page) EXPECT_NE(page.find(text), std::string::npos) << text;
        for (const std::string& text : c.not_on_page) EXPECT_EQ(page.find(text), std::string::npos) << text;
    }
}

TEST(CommandLineWithServices, NineGroupsShowEightAndTheRestCounted) {
    // Nine IPs, each named after a different ISP; one count needs more than eight characters.
    vk::testing::TempDir folder;
    std::string records, batch;
    // The counts fall from first to last, so Network Number 1 heads the table and Network Number
    // 9, with 10 messages, is the one left out. 1,000,000 needs nine characters, one more than the
    // column, and must push the line wider instead of being cut.
    const long counts[] = {1000000, 999999, 70, 60, 50, 40, 30, 20, 10};
    for (int i = 0; i < 9; ++i) {
        const std::string ip = "198.51.100." + std::to_string(i + 1);
        records += "<record><row><source_ip>" + ip + "</source_ip><count>" + std::to_string(counts[i]) +
                   "</count></row><identifiers><header_from>example.net</header_from></identifiers>"
                   "<auth_results><dkim><domain>example.net</domain><result>pass</result></dkim></auth_results></record>";
        // The comma goes before every entry but the first, as JSON allows none after the last.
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
    // Both rows are searched as one string, which fixes their order and the padding: 999,999 has
    // seven characters, so one pad space follows the separating one.
    EXPECT_NE(r.out.find("  \u2753 Network Number 1 With A Long Name 1,000,000 msgs  100% pass  1 IP(s)\n"
                         "  \u2753 Network Number 2 With A Long Name  999,999 msgs"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Network Number 8 With A Long Name"), std::string::npos);
    EXPECT_EQ(r.out.find("Network Number 9 With A Long Name"), std::string::npos);
    EXPECT_NE(r.out.find("IP(s)\n  \u2026 and 1 more\n\nBuilding recommendations"), std::string::npos) << r.out;
}

// Counts the requests in a fake server's log. The file is opened afresh on each call, and one that
// cannot be opened gives 0.
std::size_t line_count(const std::string& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// A spoofer's PTR name names nothing, nor does a confirmed name of the spoofer's own domain; a confirmed name of a
// service's domain does. A second run over the same folder asks nothing.
TEST(CommandLineWithServices, ConfirmedNamesNameSendersAndTheCacheAnswersTheSecondRun) {
    vk::testing::TempDir dir;
    const std::string answers = (dir.path / "answers.json").string(), geo_log = (dir.path / "geo.log").string();
    std::ofstream(answers) << R"({"batch": {
        "192.0.2.10": {"country": "United States", "isp": "Google LLC", "org": "Google", "as": "AS15169"},
        "203.0.113.50": {"country": "Nowhere", "isp": "Evil Hosting Ltd"},
        "198.51.100.77": {"country": "Atlantis"}}})";
    vk::testing::FakeServices geo({"--answers", answers, "--log", geo_log});
    // A PTR name counts once its own address leads back to the same IP. The one under sendgrid.net
    // leads to a different IP and stays unconfirmed, the one under zohomail.com leads back and
    // names the sender, and the third leads back too but lies in a domain that is not a service's.
    vk::testing::FakeDns dns(dir.path, R"({
        "ptr": {"203.0.113.50": "o1.sendgrid.net", "198.51.100.77": "mx.zohomail.com",
                "192.0.2.10": "sendgrid.attacker.example"},
        "addr": {"o1.sendgrid.net": ["198.51.100.200"], "mx.zohomail.com": ["198.51.100.77"],
                 "sendgrid.attacker.example": ["192.0.2.10"]}})");
    const std::string cache_home = (dir.path / "cache").string();
    // The cache folder lies in the test's own directory, so the first run starts with an empty
    // cache and the user's own is left alone.
    const std::vector<std::string> env{"VELMORAKIST_GEO_HOST=" + geo.host(), "VELMORAKIST_RESOLV_CONF=" + dns.resolv_conf(),
                                       "XDG_CACHE_HOME=" + cache_home, "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    const std::string page = (dir.path / "r.html").string();
    auto run = [&](std::vector<std::string> extra = {}) {
        std::vector<std::string> args{kSamples, "--domain", "example.com", "--no-dns", "--output", page};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = vk::testing::run_binary(args, {}, env);
        // EXPECT, not ASSERT, because a fatal assertion returns without a value and so does not
        // compile in a lambda that returns the run.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r;
    };

    const auto first = run();
    EXPECT_NE(first.out.find("  \u2753 Evil Hosting Ltd "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("  \U0001F534 Zoho Mail "), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find("SendGrid"), std::string::npos) << first.out;
    EXPECT_NE(vk::testing::slurp(page).find("o1.sendgrid.net (unconfirmed)"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(cache_home + "/velmorakist/lookups.sqlite"));
    // These totals are the baseline for the later runs. The seven IPs went out in one geolocation
    // request, hence exactly one line in its log.
    const std::size_t geo_asked = line_count(geo_log), dns_asked = dns.queries().size();
    EXPECT_EQ(geo_asked, 1u);
    EXPECT_GE(dns_asked, 5u);

    const auto second = run();
    EXPECT_EQ(line_count(geo_log), geo_asked) << "no geolocation request";
    EXPECT_EQ(dns.queries().size(), dns_asked) << "no reverse-DNS query";
    // The answers hold three IPs, yet 7 of 7 must come from the cache: a lookup that found nothing
    // is remembered as well and is not asked again.
    EXPECT_NE(second.out.find("  Geolocation: 7 of 7 IP(s) from the cache\n  Geolocating 0 IP(s) in 0 batch(es)\u2026\n"
                              "  Reverse DNS: 7 of 7 IP(s) from the cache\n  Reverse DNS for 0 IP(s)\u2026\n"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("  \U0001F534 Zoho Mail "), std::string::npos) << second.out;

    // With --no-cache the stored answers are passed over: one more geolocation request and more
    // DNS queries show it.
    const auto third = run({"--no-cache"});
    EXPECT_EQ(line_count(geo_log), geo_asked + 1);
    EXPECT_GT(dns.queries().size(), dns_asked);
    EXPECT_EQ(third.out.find("from the cache"), std::string::npos);
}

TEST(CommandLineWithServices, MissingGeoDatabaseStopsBeforeAnythingIsRead) {
    vk::testing::TempDir dir;
    std::ofstream(dir.path / "text.mmdb") << "not a database";
    for (const std::string name : {"missing.mmdb", "text.mmdb"}) {
        const std::string file = (dir.path / name).string();
        auto r = vk::testing::run_binary({kSamples, "--geo-db", file, "--output", (dir.path / "r.html").string()});
        EXPECT_EQ(r.status, 1);
        // The whole output is compared, so the run must stop right after its heading. The rule is
        // built in a loop because U+2500 takes several bytes in UTF-8 and std::string can repeat
        // only a single char.
        EXPECT_EQ(r.out, "VelmoraKIST \u2014 Headless Mode\n" + [] {
            std::string s;
            for (int i = 0; i < 50; ++i) s += "\u2500";
            return s;
        }() + "\n");
        // For the file that is no database the wanted text ends at the opening bracket, which
        // leaves the reason inside it open. rfind with position 0 then tests for a prefix.
        const std::string want = name == "missing.mmdb" ? "\n\u2717 Error: Geolocation database not found: " + file + "\n"
                                                        : "\n\u2717 Error: Not a MaxMind DB file: " + file + " (";
        EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path / "r.html"));
    }
}

}  // namespace
}  // namespace vk

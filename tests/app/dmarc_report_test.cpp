// The report with the DMARC record checked: NSD on 127.0.0.1 serves the record and the report authorisations;
// the console, the health tab, the recommendations and the JSON say what receivers make of it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "enrich/local_services.h"
#include "enrich/nsd_server.h"
#include "run_binary.h"

namespace vk {
namespace {

// The row passes DKIM and SPF for example.com and the published policy holds nothing but p=none,
// so the tags, report addresses and syntax errors that the test looks for can come only from the
// record in DNS.
const char* const REPORT =
    "<feedback><report_metadata><org_name>google.com</org_name><report_id>dmarc-1</report_id><date_range>"
    "<begin>1704067200</begin><end>1704153599</end></date_range></report_metadata><policy_published>"
    "<domain>example.com</domain><p>none</p></policy_published><record><row><source_ip>198.51.100.5</source_ip>"
    "<count>4</count><policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>pass</spf>"
    "</policy_evaluated></row><identifiers><header_from>example.com</header_from></identifiers><auth_results>"
    "<spf><domain>example.com</domain><result>pass</result></spf></auth_results></record></feedback>";

// Each case is a full run: it builds its own zones, DNS answers and report in a fresh folder,
// starts the program once, then looks for the verdict in the console text, the HTML page and the
// JSON. The expected texts are matched as substrings, so the lines around them may change freely.
TEST(DmarcRecordReport, IgnoredRecordsAndUnauthorisedAddressesAreSaidPlainly) {
    struct Case {
        const char* name;
        std::vector<std::string> records;  // at _dmarc.example.com
        std::vector<std::string> console;  // lines the run prints
        std::vector<std::string> page;     // texts the page holds
        std::vector<std::string> absent;   // texts the page must not hold
        // Besides the expected JSON value, this chooses whether the checks of single tags and
        // addresses run. Those use positions in the first case's record, so another usable case
        // with other tags would need checks of its own.
        bool usable;
    };
    // In the first case the first rua address is at the record's own domain and needs no
    // authorisation, example.net has no authorising name and example.org has one. In the third a
    // comma stands where a semicolon belongs, so p takes in the whole rest of the record, and
    // neither a valid policy nor a valid rua is left.
    const Case cases[] = {
        {"external addresses",
         {"v=DMARC1; p=quarantine; pct=50; rua=mailto:d@example.com,mailto:agg@example.net; ruf=mailto:f@example.org"},
         {"  \u26a0  example.net has not agreed to take example.com's reports (no "
          "example.com._report._dmarc.example.net): rua reports to agg@example.net go nowhere\n",
          "  \U0001F534 Report addresses at other domains are not authorised\n",
          "  \U0001F535 Drop the historic DMARC tags\n"},
         {"DMARC Record, as receivers read it", "<td><code>pct</code></td><td><code>50</code></td>",
          "<td>agg@example.net</td><td><code>rua</code></td><td><span class=\"badge fail\">not authorised</span>",
          "<td>f@example.org</td><td><code>ruf</code></td><td><span class=\"badge pass\">authorised</span>"},
         {"<td>d@example.com</td>", "Receivers ignore this record"},
         true},
        {"two records",
         {"v=DMARC1; p=reject", "v=DMARC1; p=none; rua=mailto:d@example.com"},
         {"  \u26a0  Receivers ignore the DMARC record: 2 DMARC records: receivers use none of them\n",
          "  \U0001F534 Receivers ignore the DMARC record\n"},
         {"Receivers ignore this record: 2 DMARC records: receivers use none of them."},
         {"Report addresses at other domains"},
         false},
        {"syntax error",
         {"v=DMARC1; p=reject, rua=mailto:d@example.com"},
         {"  \u26a0  Receivers ignore the DMARC record: p= is not none, quarantine or reject and no valid rua= "
          "address\n"},
         {"<td><code>p</code></td><td><code>reject, rua=mailto:d@example.com</code></td>"},
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vk::testing::TempDir dir;
        std::string zone = "@ TXT \"v=spf1 -all\"\n";
        // Quotes are needed because a semicolon starts a comment in a zone file. Each record
        // becomes its own TXT line at the same name, which is how the second case gets two DMARC
        // records.
        for (const std::string& r : c.records) zone += "_dmarc TXT \"" + r + "\"\n";
        vk::testing::NsdServer nsd(dir.path, {{"example.com", zone},
                                              {"example.net", ""},
                                              {"example.org", "example.com._report._dmarc TXT \"v=DMARC1\"\n"}});
        std::ofstream(dir.path / "resolv.conf") << "nameserver " << nsd.server() << "\n";
        vk::testing::TestPki pki = vk::testing::make_test_pki(dir.path);
        std::ofstream(dir.path / "answers.json") << nlohmann::json{
            {"resolve", {{"example.com", {"v=spf1 -all"}}, {"_dmarc.example.com", c.records}}}};
        vk::testing::FakeServices doh(
            {"--answers", (dir.path / "answers.json").string(), "--cert", pki.cert, "--key", pki.key});
        std::filesystem::create_directories(dir.path / "reports");
        std::ofstream(dir.path / "reports" / "r.xml") << REPORT;
        const std::string page_path = (dir.path / "r.html").string(), json_path = (dir.path / "r.json").string();
        // SSL_CERT_FILE makes the test CA the trusted one for the HTTPS lookups, and the two proxy
        // variables keep loopback requests away from a proxy set on the build machine.
        const auto r = vk::testing::run_binary(
            {(dir.path / "reports").string(), "--domain", "example.com", "--no-geo", "--no-rdns", "--output",
             page_path, "--json", json_path},
            {},
            {"VELMORAKIST_DNS_HOST=" + doh.host(), "SSL_CERT_FILE=" + pki.ca,
             "VELMORAKIST_RESOLV_CONF=" + (dir.path / "resolv.conf").string(), "NO_PROXY=127.0.0.1",
             "no_proxy=127.0.0.1"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const std::string& line : c.console) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
        const std::string page = vk::testing::slurp(page_path);
        for (const std::string& text : c.page) EXPECT_NE(page.find(text), std::string::npos) << text;
        for (const std::string& text : c.absent) EXPECT_EQ(page.find(text), std::string::npos) << text;
        std::ifstream json_in(json_path);
        const nlohmann::json j = nlohmann::json::parse(json_in);
        EXPECT_EQ(j["dmarc_record"]["usable"], c.usable);
        if (c.usable) {
            // Tags and addresses keep the order of the record, counted from zero: v, p, pct puts
            // pct at 2, and the two rua addresses come before the ruf one. The address at the
            // record's own domain has no authorisation key at all, which differs from the value
            // "missing".
            EXPECT_EQ(j["dmarc_record"]["tags"][2]["tag"], "pct");
            EXPECT_EQ(j["dmarc_record"]["tags"][2]["historic"], true);
            EXPECT_EQ(j["dmarc_record"]["report_addresses"][1]["authorisation"], "missing");
            EXPECT_EQ(j["dmarc_record"]["report_addresses"][2]["authorisation"], "authorised");
            EXPECT_EQ(j["dmarc_record"]["report_addresses"][0].contains("authorisation"), false);
        }
    }
}

}  // namespace
}  // namespace vk

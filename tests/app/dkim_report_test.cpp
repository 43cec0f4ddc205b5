// The report with the live DKIM key check: NSD on 127.0.0.1 serves the keys the reports' selectors name; the
// console, the health tab, the recommendations and the JSON say what each key is and who signs with it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "enrich/dkim_test_keys.h"
#include "enrich/local_services.h"
#include "enrich/nsd_server.h"
#include "run_binary.h"

namespace vk {
namespace {

using vk::testing::keys;
using vk::testing::txt_line;

// One record from `ip` signed with each (domain, selector) of `sigs`.
std::string record(const std::string& ip, int count, const std::vector<std::pair<std::string, std::string>>& sigs) {
    // Stays empty when sigs is empty, which gives a record with no DKIM results. The strings go in
    // unescaped, so callers must pass text that is already valid inside XML.
    std::string dkim;
    for (const auto& [domain, selector] : sigs)
        dkim += "<dkim><domain>" + domain + "</domain><selector>" + selector + "</selector><result>pass</result></dkim>";
    // The policy result is fixed at DKIM pass and SPF fail whatever sigs holds; only the
    // auth_results part varies with the signatures.
    return "<record><row><source_ip>" + ip + "</source_ip><count>" + std::to_string(count) +
           "</count><policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>fail</spf>"
           "</policy_evaluated></row><identifiers><header_from>example.com</header_from></identifiers><auth_results>" +
           dkim + "<spf><domain>example.com</domain><result>fail</result></spf></auth_results></record>";
}

// Wraps already built record elements in one feedback document. The range runs from 1704067200 to
// 1704153599, 86399 seconds apart, so it covers one day with both ends included.
std::string report(const std::string& records) {
    return "<feedback><report_metadata><org_name>google.com</org_name><report_id>dkim-1</report_id><date_range>"
           "<begin>1704067200</begin><end>1704153599</end></date_range></report_metadata><policy_published>"
           "<domain>example.com</domain><p>none</p></policy_published>" + records + "</feedback>";
}

// What one run left behind. When the exit status is not zero, json stays null and page stays
// empty, so tests assert the status before reading either.
struct Outcome {
    vk::testing::RunResult result;
    nlohmann::json json;
    std::string page;
};

// Runs the real binary over a single report and collects its console text, JSON and HTML page.
// Only the reports subfolder is cleared, because dir also holds the resolver file, certificates
// and answers that SetUp wrote and a second run still needs.
Outcome run_on(const std::filesystem::path& dir, const std::string& xml, const std::string& resolv_conf,
           const std::string& doh_host, const std::string& ca, bool no_dns = false) {
    std::filesystem::remove_all(dir / "reports");
    std::filesystem::create_directories(dir / "reports");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the binary opens it.
    std::ofstream(dir / "reports" / "r.xml") << xml;
    const std::string page_path = (dir / "r.html").string(), json_path = (dir / "r.json").string();
    std::vector<std::string> args{(dir / "reports").string(), "--domain", "example.com", "--no-geo", "--no-rdns",
                                  "--output", page_path, "--json", json_path};
    if (no_dns) args.push_back("--no-dns");
    Outcome r;
    // The child process is pointed at the local servers through its environment. The CA file lets
    // it accept the test certificate, and both spellings of the proxy exception keep loopback
    // requests from going through a proxy set on the machine.
    r.result = vk::testing::run_binary(args, {},
                                       {"VELMORAKIST_DNS_HOST=" + doh_host, "SSL_CERT_FILE=" + ca,
                                        "VELMORAKIST_RESOLV_CONF=" + resolv_conf, "NO_PROXY=127.0.0.1",
                                        "no_proxy=127.0.0.1"});
    // Return before touching the output files: parsing a missing or partial JSON file would throw
    // and hide the console text that the caller prints on failure.
    if (r.result.status != 0) return r;
    std::ifstream json_in(json_path);
    r.json = nlohmann::json::parse(json_in);
    r.page = vk::testing::slurp(page_path);
    return r;
}

class DkimReport : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& k = keys();
        // Record names are relative to their zone, so "ed._domainkey.mail" becomes
        // ed._domainkey.mail.example.com, the key for the subdomain. The empty p= publishes a
        // revoked key, and "absent" is deliberately given no record.
        nsd_ = std::make_unique<vk::testing::NsdServer>(
            dir_.path,
            std::vector<std::pair<std::string, std::string>>{
                {"example.com", "@ TXT \"v=spf1 -all\"\n_dmarc TXT \"v=DMARC1; p=none\"\n" +
                                    txt_line("s2048._domainkey", "v=DKIM1; k=rsa; p=" + k.at("rsa2048")) +
                                    txt_line("old._domainkey", "v=DKIM1; p=" + k.at("rsa1024")) +
                                    txt_line("gone._domainkey", "v=DKIM1; p=") +
                                    txt_line("ed._domainkey.mail", "v=DKIM1; k=ed25519; p=" + k.at("ed25519"))},
                {"google.com", txt_line("20230601._domainkey", "v=DKIM1; p=" + k.at("rsa512"))}});
        std::ofstream(dir_.path / "resolv.conf") << "nameserver " << nsd_->server() << "\n";
        pki_ = vk::testing::make_test_pki(dir_.path);
        // These answers hold just the SPF and DMARC names, no DKIM selector, so a key rated in the
        // report has to come from NSD.
        std::ofstream(dir_.path / "answers.json")
            << R"({"resolve": {"example.com": ["v=spf1 -all"], "_dmarc.example.com": ["v=DMARC1; p=none"]}})";
        doh_ = std::make_unique<vk::testing::FakeServices>(std::vector<std::string>{
            "--answers", (dir_.path / "answers.json").string(), "--cert", pki_.cert, "--key", pki_.key});
    }
    Outcome run(const std::string& xml, bool no_dns = false) {
        return run_on(dir_.path, xml, (dir_.path / "resolv.conf").string(), doh_->host(), pki_.ca, no_dns);
    }

    // Declared first and therefore destroyed last, after the servers that were started with paths
    // inside it.
    vk::testing::TempDir dir_;
    std::unique_ptr<vk::testing::NsdServer> nsd_;
    vk::testing::TestPki pki_;
    std::unique_ptr<vk::testing::FakeServices> doh_;
};

// Each selector at the domain or below it is rated; a gmail.com selector is someone else's key and is never asked
// for, even when it is broken, nor is it looked up at the analysed domain.
TEST_F(DkimReport, EachOwnSelectorRatedWithItsSigners) {
    // Seven signatures, five of them expected to be checked. google.com is unrelated, and
    // example.com.evil.test merely begins with the analysed domain without being below it.
    // Example.COM must match despite its case.
    const Outcome r = run(report(record("198.51.100.5", 40, {{"example.com", "s2048"}, {"google.com", "20230601"}}) +
                             record("198.51.100.6", 9, {{"Example.COM", "old"}}) +
                             record("198.51.100.7", 5, {{"example.com", "gone"}, {"mail.example.com", "ed"}}) +
                             record("198.51.100.8", 3, {{"example.com", "absent"}}) +
                             record("198.51.100.9", 2, {{"example.com.evil.test", "x"}})));
    ASSERT_EQ(r.result.status, 0) << r.result.out << r.result.err;
    // The tally adds up to the five lookups: s2048 and ed are good, old is weak, gone is revoked,
    // absent is missing.
    EXPECT_NE(r.result.out.find("\nChecking 5 DKIM key(s)\u2026\n  DKIM keys: good 2, weak 1, revoked 1, missing 1\n"),
              std::string::npos)
        << r.result.out;
    // One expected entry of dkim_keys. The domain is the lower-case form, even for the record
    // signed as Example.COM, and a revoked key has 0 bits.
    struct Want {
        const char* selector;
        const char* domain;
        const char* status;
        int bits;
        const char* signer;
    };
    const Want want[] = {
        {"s2048", "example.com", "good", 2048, "198.51.100.5"},  {"old", "example.com", "weak", 1024, "198.51.100.6"},
        {"gone", "example.com", "revoked", 0, "198.51.100.7"},   {"ed", "mail.example.com", "good", 256, "198.51.100.7"},
        {"absent", "example.com", "missing", 0, "198.51.100.8"},
    };
    const nlohmann::json& got = r.json["dkim_keys"];
    // The loop below only looks for wanted entries, so this size check is what catches an extra
    // one, such as the google.com selector.
    ASSERT_EQ(got.size(), std::size(want)) << got.dump(1);
    for (const Want& w : want) {
        SCOPED_TRACE(w.selector);
        // Matching by selector leaves the order of the array open; it works because no two wanted
        // entries share a selector.
        auto it = std::find_if(got.begin(), got.end(), [&](const nlohmann::json& k) { return k["selector"] == w.selector; });
        ASSERT_NE(it, got.end());
        EXPECT_EQ((*it)["domain"], w.domain);
        EXPECT_EQ((*it)["status"], w.status);
        // The bits value is left unchecked for a missing key, as there is no record to measure.
        if (std::string_view(w.status) != "missing") {
            EXPECT_EQ((*it)["bits"], w.bits);
        }
        EXPECT_EQ((*it)["signers"], nlohmann::json::array({w.signer}));
    }
    for (const char* text : {"DKIM Keys (live)", "<td><code>old</code></td><td>example.com</td><td>RSA 1024 bits</td>",
                             "<td><code>ed</code></td><td>mail.example.com</td><td>Ed25519</td>",
                             "Publish the missing DKIM key(s)", "absent._domainkey.example.com",
                             "Upgrade the weak DKIM key(s)", "Stop signing with revoked DKIM key(s)"})
        EXPECT_NE(r.page.find(text), std::string::npos) << text;
    // The google.com zone does serve this selector with a 512-bit key, so a lookup would have
    // found something to show.
    EXPECT_EQ(r.page.find("20230601._domainkey"), std::string::npos) << "never looked up";
    EXPECT_EQ(r.page.find("Replace the broken DKIM key(s)"), std::string::npos);
    EXPECT_NE(r.result.out.find("\U0001F534 Publish the missing DKIM key(s)\n"), std::string::npos) << r.result.out;
}

// The reports choose the selectors: past the bound, the rest are counted, not asked for; with --no-dns none are.
TEST_F(DkimReport, SelectorsAreBoundedAndNotAskedWithoutDns) {
    std::string records;
    // Message counts fall from 60 for s0 to 8 for s52, giving a strict order. With 53 selectors
    // and a limit of 50, three are left over.
    for (int i = 0; i < 53; ++i) {
        std::string ip = "198.51.100.", selector = "s";
        ip += std::to_string(i + 1);
        selector += std::to_string(i);
        records += record(ip, 60 - i, {{"example.com", selector}});
    }
    const Outcome r = run(report(records));
    ASSERT_EQ(r.result.status, 0) << r.result.out << r.result.err;
    EXPECT_NE(r.result.out.find("  \u26a0  3 more selector(s) not looked up (at most 50 per run)\n"), std::string::npos)
        << r.result.out;
    // Selectors past the limit are absent from the JSON too, not listed with some other status.
    ASSERT_EQ(r.json["dkim_keys"].size(), 50u);
    EXPECT_EQ(r.json["dkim_keys"][0]["selector"], "s0");  // most messages first

    // The same records again with DNS off; the servers are still running, so the silence must come
    // from the option.
    const Outcome quiet = run(report(records), true);
    ASSERT_EQ(quiet.result.status, 0) << quiet.result.out << quiet.result.err;
    EXPECT_EQ(quiet.result.out.find("DKIM key"), std::string::npos) << quiet.result.out;
    // The member is left out altogether, which differs from an empty array meaning that no keys
    // were found.
    EXPECT_FALSE(quiet.json.contains("dkim_keys"));
}

}  // namespace
}  // namespace vk

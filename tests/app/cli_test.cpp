// Argument parsing, start-up and the command line's texts and exit statuses, through the real binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/cli.h"
#include "app/platform.h"
#include "run_binary.h"

namespace vk {
namespace {

using testing::run_binary;
using testing::TempDir;

std::string banner() {
    std::string s = "VelmoraKIST \u2014 Headless Mode\n";
    for (int i = 0; i < 50; ++i) s += "\u2500";
    return s + "\n";
}

std::string header(const std::string& folder, const std::string& domain, const std::string& output,
                   bool geo_on = false, bool rdns_on = false, bool dns_on = false) {
    std::string sep;
    for (int i = 0; i < 54; ++i) sep += "\u2500";
    return sep + "\n  VelmoraKIST \u2014 DMARC Report Parser\n" + sep + "\n  Folder : " + folder +
           "\n  Domain : " + domain + "\n  Output : " + output + "\n  Geo    : " +
           (geo_on ? "on (127.0.0.1:9)" : "off") + "\n  rDNS   : " + (rdns_on ? "on" : "off") +
           "\n  DNS    : " + (dns_on ? "on (127.0.0.1:9)" : "off") + "\n" + sep + "\n";
}

struct ParseCase {
    std::vector<std::string> args;
    std::string expect;  // "help", "error:<text>", or a summary of the options
};

std::string summarise(const ParseResult& r) {
    if (std::holds_alternative<HelpRequested>(r)) return "help";
    if (auto* e = std::get_if<UsageError>(&r)) return "error:" + e->message;
    const auto& o = std::get<CliOptions>(r);
    std::string s = "folder=" + o.folder;
    if (o.output) s += " output=" + *o.output;
    if (o.domain) s += " domain=" + *o.domain;
    if (o.no_geo) s += " no_geo";
    if (o.no_rdns) s += " no_rdns";
    if (o.no_dns) s += " no_dns";
    if (o.open_report) s += " open";
    if (o.imap) s += " imap=" + *o.imap;
    if (o.imap_password_file) s += " pwfile=" + *o.imap_password_file;
    if (o.imap_since) s += " since=" + *o.imap_since;
    return s;
}

TEST(ParseArgs, FollowsTheUsualConventions) {
    const std::vector<ParseCase> cases = {
        {{"f"}, "folder=f"},
        {{"--out", "x.html", "f"}, "folder=f output=x.html"},
        {{"--output=a", "f", "--output", "b"}, "folder=f output=b"},
        {{"f", "--domain="}, "folder=f domain="},
        {{"--domain", "Example.COM", "f"}, "folder=f domain=Example.COM"},
        {{"--no-g", "--no-r", "--no-d", "--op", "f"}, "folder=f no_geo no_rdns no_dns open"},
        {{"--", "-odd-folder"}, "folder=-odd-folder"},
        {{"f", "-h"}, "help"},
        {{"--he"}, "help"},
        {{"--no", "f"}, "error:ambiguous option: --no could match --no-geo, --no-rdns, --no-dns"},
        {{"--no-", "f"}, "error:ambiguous option: --no- could match --no-geo, --no-rdns, --no-dns"},
        {{"--bogus", "f"}, "error:unrecognized arguments: --bogus"},
        {{"-x", "f"}, "error:unrecognized arguments: -x"},
        {{}, "error:the following arguments are required: folder"},
        {{"a", "b"}, "error:unrecognized arguments: b"},
        {{"f", "--output"}, "error:argument --output: expected one argument"},
        {{"--output", "--no-geo", "f"}, "error:argument --output: expected one argument"},
        {{"--open=yes", "f"}, "error:argument --open: ignored explicit argument 'yes'"},
        // A mailbox in place of the folder: exactly one source.
        {{"--imap", "imaps://u@h/INBOX"}, "folder= imap=imaps://u@h/INBOX"},
        {{"--imap=imap://u@h:1143/X", "--imap-p", "pw", "--imap-s", "2024-02-29"},
         "folder= imap=imap://u@h:1143/X pwfile=pw since=2024-02-29"},
        {{"--ima", "imaps://u@h/"}, "error:ambiguous option: --ima could match --imap, --imap-password-file, --imap-since"},
        {{"f", "--imap", "imaps://u@h/INBOX"}, "error:give a folder or --imap, not both"},
        {{"--imap", "imaps://u:pw@h/INBOX"},
         "error:argument --imap: the password does not belong in the URL; use VELMORAKIST_IMAP_PASSWORD or "
         "--imap-password-file"},
        {{"--imap", "pop3://u@h/"}, "error:argument --imap: an IMAP URL starts with imaps:// or imap://"},
        {{"f", "--imap-since", "2024-01-01"}, "error:--imap-password-file and --imap-since need --imap"},
        {{"--imap", "imaps://u@h/", "--imap-since", "2023-02-29"},
         "error:argument --imap-since: not a day in the form YYYY-MM-DD: 2023-02-29"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(summarise(parse_args(c.args)), c.expect) << "args: " << joined;
    }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
    auto r = run_binary({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: VelmoraKIST", 0), 0u) << r.out;
    for (const char* text : {"VelmoraKIST \u2014 DMARC Report Parser. Run without arguments to open the GUI.",
                             "Path to folder containing DMARC report files", "--output OUTPUT",
                             "--domain DOMAIN", "Disable IP geolocation", "Disable reverse DNS lookup",
                             "Disable live DNS record check", "Open report in browser when done"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatusTwo) {
    for (auto args : std::vector<std::vector<std::string>>{{"--no", "x"}, {"x", "y"}, {"--output"}}) {
        auto r = run_binary(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(usage_text(), 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nVelmoraKIST: error: "), std::string::npos) << r.err;
    }
}

TEST(CommandLine, MissingFolderFailsBeforeTheHeader) {
    TempDir tmp;
    std::string missing = (tmp.path / "nope").string();
    auto r = run_binary({"nope", "--no-geo"}, tmp.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(r.err, "\n\u2717 Error: Folder not found: " + missing + "\n");

    std::ofstream(tmp.path / "file.xml") << "<feedback/>";
    r = run_binary({(tmp.path / "file.xml").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\n\u2717 Error: Folder not found: " + (tmp.path / "file.xml").string() + "\n");
}

TEST(CommandLine, FolderWithoutReportsPrintsHeaderAndLoaderLineOnly) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path / "reports");
    std::ofstream(tmp.path / "reports" / "notes.txt") << "not a report";
    // Prefixes, "=" values and a relative folder resolved from the working directory.
    auto r = run_binary({"--out=x.html", "--no-g", "--no-r", "--no-d", "reports"}, tmp.path);
    std::string folder = (tmp.path / "reports").string();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, banner() + header(folder, "(all)", (tmp.path / "x.html").string()) +
                         "No DMARC files found in " + folder + "\n");
}

TEST(CommandLine, HeaderShowsSwitchesHomeExpansionAndDefaultOutputName) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path / "home" / "dmarc");
    auto r = run_binary({"~/dmarc", "--domain="}, tmp.path,
                        {"HOME=" + (tmp.path / "home").string(), "VELMORAKIST_GEO_HOST=127.0.0.1:9",
                         "VELMORAKIST_DNS_HOST=127.0.0.1:9"});
    std::string folder = (tmp.path / "home" / "dmarc").string();
    EXPECT_EQ(r.status, 1);
    // The default name is stamped with local time; check its shape rather than the minute.
    auto pos = r.out.find("  Output : " + folder + "/dmarc_report_");
    ASSERT_NE(pos, std::string::npos) << r.out;
    std::string name = r.out.substr(pos + 11 + folder.size() + 1, 32);
    EXPECT_EQ(name.substr(0, name.find('\n')).size(), std::string("dmarc_report_20261215_0425.html").size());
    EXPECT_NE(r.out.find("  Folder : " + folder + "\n  Domain : (all)\n"), std::string::npos);
    EXPECT_NE(r.out.find("  Geo    : on (127.0.0.1:9)\n  rDNS   : on\n  DNS    : on (127.0.0.1:9)\n"),
              std::string::npos);
}

TEST(CommandLine, FilterThatMatchesNothingEndsWithNoRecords) {
    TempDir tmp;
    auto r = run_binary({std::string(VK_SOURCE_DIR) + "/samples", "--domain", "nomatch.example", "--no-geo",
                         "--no-rdns", "--no-dns", "--output", (tmp.path / "r.html").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nFiltered to 'nomatch.example': 0 record(s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "\n\u2717 Error: No records found. Check your domain filter and folder.\n");
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "r.html"));
}

TEST(Startup, CaBundleIsTakenFromTheCommandOrFallsBack) {
    unsetenv("SSL_CERT_FILE");
    unsetenv("CURL_CA_BUNDLE");
    prepare_ca_bundle([] { return std::optional<std::string>("  /opt/certs/ca.pem \n"); });
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/opt/certs/ca.pem");
    EXPECT_STREQ(std::getenv("CURL_CA_BUNDLE"), "/opt/certs/ca.pem");

    unsetenv("SSL_CERT_FILE");
    prepare_ca_bundle([] { return std::optional<std::string>(); });
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/etc/ssl/cert.pem");

    setenv("SSL_CERT_FILE", "/kept.pem", 1);
    prepare_ca_bundle([]() -> std::optional<std::string> { throw std::runtime_error("no such command"); });
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/kept.pem");
    prepare_ca_bundle([] { return std::optional<std::string>(" \n"); });
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/kept.pem");
}

TEST(Startup, PlatformFlagsAndPackagedDetection) {
    EXPECT_FALSE(IS_MAC);
    EXPECT_FALSE(IS_WINDOWS);
    EXPECT_TRUE(is_packaged_app("/Applications/VelmoraKIST.app/Contents/MacOS/velmorakist"));
    EXPECT_FALSE(is_packaged_app("/usr/bin/velmorakist"));
}

TEST(Startup, FileUriEncodesWhatAUriCannotHold) {
    EXPECT_EQ(file_uri("/tmp/a b/r#1.html"), "file:///tmp/a%20b/r%231.html");
    EXPECT_EQ(file_uri("/tmp/\xC3\xA9.html"), "file:///tmp/%C3%A9.html");
}

}  // namespace
}  // namespace vk

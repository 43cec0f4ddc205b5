/*
 * Checks how copies of one report are told apart from different reports that claim the same id.
 * Small builders write report XML from a few values, optionally wrapped as zip, gzip or mail. The
 * first tests cover the two pieces such a decision can rest on, the folded organisation name and
 * the digest of the parsed content. The last test writes whole folders, loads them with one and
 * with three workers, and compares the full console text, the message total and the number of
 * reports kept.
 */
#include "ingest/copies.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <sstream>

#include "ingest/load.h"
#include "ingest/parse.h"
#include "mail_builder.h"
#include "test_util.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::message_with;
using testing::write_bytes;

// The values are text because they are pasted into the XML as they stand, unescaped, so they must
// hold no markup characters.
struct Rec {
    std::string ip;
    std::string count;
    std::string dkim = "pass";
};

/// A report from `org` with an id (none when empty), one day from `begin`, and `records`.
std::string report(std::string_view org, std::string_view id, const std::vector<Rec>& records,
                   std::string_view begin = "1700000000", std::string_view domain = "example.com") {
    // An empty id leaves the whole <report_id> element out instead of writing an empty one. The
    // end of the range is fixed at 1700086399, which is 86399 s after the default begin, so a test
    // that passes 1699913600 gets a range one day longer at the front.
    std::string x = "<?xml version=\"1.0\"?>\n<feedback><report_metadata><org_name>" + std::string(org) +
                    "</org_name>" + (id.empty() ? std::string() : "<report_id>" + std::string(id) + "</report_id>") +
                    "<date_range><begin>" + std::string(begin) + "</begin><end>1700086399</end></date_range>"
                    "</report_metadata><policy_published><domain>" + std::string(domain) +
                    "</domain><p>reject</p></policy_published>";
    // The DKIM value goes in twice, as the evaluated verdict and as the raw authentication result,
    // so a case that changes it changes both. The From domain stays example.com even when the
    // policy domain differs.
    for (const Rec& r : records)
        x += "<record><row><source_ip>" + r.ip + "</source_ip><count>" + r.count +
             "</count><policy_evaluated><disposition>none</disposition><dkim>" + r.dkim +
             "</dkim><spf>fail</spf></policy_evaluated></row><identifiers><header_from>example.com</header_from>"
             "</identifiers><auth_results><dkim><domain>example.com</domain><result>" + r.dkim +
             "</result></dkim></auth_results></record>";
    return x + "</feedback>\n";
}

// Goes through a real file: libzip writes the archive to a temporary folder and the bytes are read
// back while `dir` is still in scope.
std::string zip_of(std::string_view name, std::string_view data) {
    testing::TempDir dir;
    const fs::path p = dir.path / "z.zip";
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // With 0 as its last argument zip_source_buffer neither copies nor frees the data, so the view
    // must stay valid until zip_close. The name goes through a std::string because a string_view
    // need not end in a null byte.
    zip_file_add(z, std::string(name).c_str(), zip_source_buffer(z, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
    // The archive is written only here; reading the file any earlier would find no entry in it.
    zip_close(z);
    return testing::read_bytes(p);
}

// Returns the parser's own output in place of a digest when nothing was read, so that the length
// check in the test fails with the reason in its message.
std::string digest_of(std::string_view xml) {
    std::ostringstream out;
    const std::vector<ReportRecord> records = parse_xml(xml, "r.xml", out);
    if (records.empty()) return "no records: " + out.str();
    return report_digest(*records.front().report, records);
}

// White space goes from both ends, tabs and line ends included, but the space inside "Mail
// Provider" stays. A name of nothing but spaces becomes the empty key, the same as no name.
TEST(ReportOrgKey, TrimsAndFoldsCase) {
    const struct {
        std::string_view org;
        std::string_view want;
    } cases[] = {
        {"google.com", "google.com"},     {"Google.com", "google.com"}, {" google.com", "google.com"},
        {"\tGOOGLE.COM \r\n", "google.com"}, {"Mail Provider", "mail provider"}, {"", ""},
        {"  ", ""},                       {"\xc3\x89xample", "\xc3\x89xample"},  // only ASCII letters fold
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, report_org_key(c.org)) << '"' << c.org << '"';
}

TEST(ReportDigest, CoversTheContentNotTheWrapping) {
    const std::string base = report("Org", "r-1", {{"192.0.2.1", "5"}, {"192.0.2.2", "7", "fail"}});
    const std::string d = digest_of(base);
    // An assertion that ends the test, since comparing the variants means nothing if the base
    // report gave no digest.
    ASSERT_EQ(64u, d.size()) << d;
    // Stored with the history: the same report must give the same text on every run, build and machine.
    EXPECT_EQ(d, digest_of(base));
    // A literal catches what comparing two calls cannot: a change in which fields enter the
    // digest, or in their order, alters both calls alike. Editing the text that report() builds
    // can move this value too.
    EXPECT_EQ("6ac3030d494ca389f23093e17dadab47b8660273955e7cf079c3f0abae0229eb", d);

    std::string pretty = base;
    // The insertion is three characters long, so the tag just found now starts at at + 3.
    // Searching from at + 4 steps past its "<" and goes on to the next record; a smaller step
    // would find the same tag again without end.
    for (std::size_t at = pretty.find("<record>"); at != std::string::npos; at = pretty.find("<record>", at + 4))
        pretty.insert(at, "\n  ");
    // Each variant departs from the base in one respect, so a failure names the part that is
    // wrongly covered or wrongly ignored.
    const struct {
        const char* what;
        std::string xml;
        bool same;
    } cases[] = {
        {"white space between elements", pretty, true},
        {"organisation's case and spaces", report(" ORG ", "r-1", {{"192.0.2.1", "5"}, {"192.0.2.2", "7", "fail"}}),
         true},
        {"a count", report("Org", "r-1", {{"192.0.2.1", "5000"}, {"192.0.2.2", "7", "fail"}}), false},
        {"a DKIM result", report("Org", "r-1", {{"192.0.2.1", "5"}, {"192.0.2.2", "7", "pass"}}), false},
        {"an address", report("Org", "r-1", {{"192.0.2.9", "5"}, {"192.0.2.2", "7", "fail"}}), false},
        {"record order", report("Org", "r-1", {{"192.0.2.2", "7", "fail"}, {"192.0.2.1", "5"}}), false},
        {"a record less", report("Org", "r-1", {{"192.0.2.1", "5"}}), false},
        {"the date range",
         report("Org", "r-1", {{"192.0.2.1", "5"}, {"192.0.2.2", "7", "fail"}}, "1699913600"), false},
        {"the policy domain",
         report("Org", "r-1", {{"192.0.2.1", "5"}, {"192.0.2.2", "7", "fail"}}, "1700000000", "example.org"),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.same, digest_of(c.xml) == d) << c.what;
}

// `messages` is the sum of the counts in the records kept, and `reports` is how many reports were
// counted, which may be less than the number of files.
struct CopiesCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name -> bytes, read in name order
    std::string lines;                                        // the console after "Found N file(s)…"
    std::int64_t messages;
    std::size_t reports;
};

TEST(Copies, DecidedByContentNeverByArrivalOrder) {
    // The counts make the total show which copies were taken: 5120 is the real report once, 5121
    // the real and the forged one, 10240 the real content twice, and 1 the forgery alone.
    const std::vector<Rec> real = {{"198.51.100.7", "5000", "fail"}, {"192.0.2.1", "120"}};
    const std::vector<Rec> forged = {{"192.0.2.1", "1"}};
    const std::string real_xml = report("google.com", "1700000000123", real);
    const std::string no_id = report("Org", "", real);
    const CopiesCase cases[] = {
        {"a forged earlier copy with the real organisation and id",
         {{"a.xml", report("Google.com", "1700000000123", forged)}, {"b.xml", real_xml}},
         "  \u2192 a.xml\n     1 record(s)\n"
         "  \u2192 b.xml\n"
         "    \u26a0  conflicts with a.xml (same report id, different records) \u2014 both counted\n"
         "     2 record(s)\n",
         5000 + 120 + 1, 2},
        {"a forged copy, the real one, then the real one again",
         {{"a.xml", report("google.com", "1700000000123", forged)}, {"b.xml", real_xml},
          {"c.xml.gz", testing::gzip_member(real_xml)}},
         "  \u2192 a.xml\n     1 record(s)\n"
         "  \u2192 b.xml\n"
         "    \u26a0  conflicts with a.xml (same report id, different records) \u2014 both counted\n"
         "     2 record(s)\n"
         "  \u2192 c.xml.gz\n    \u26a0  duplicate of b.xml \u2014 not counted\n     0 record(s)\n",
         5000 + 120 + 1, 2},
        {"one report under three spellings of its organisation",
         {{"a.xml", real_xml},
          {"b.xml", report("Google.com", "1700000000123", real)},
          {"c.xml", report(" google.com", "1700000000123", real)}},
         "  \u2192 a.xml\n     2 record(s)\n"
         "  \u2192 b.xml\n    \u26a0  duplicate of a.xml \u2014 not counted\n     0 record(s)\n"
         "  \u2192 c.xml\n    \u26a0  duplicate of a.xml \u2014 not counted\n     0 record(s)\n",
         5000 + 120, 1},
        {"a report without an id saved as a file and left in its mail",
         {{"a.xml", no_id}, {"b.eml", message_with({{"text/xml", "r.xml", no_id}})}},
         "  \u2192 a.xml\n     2 record(s)\n"
         "  \u2192 b.eml\n    \u26a0  duplicate of a.xml \u2014 not counted\n     b.eml \u203a r.xml: 0 record(s)\n",
         5000 + 120, 1},
        {"reports without an id and other content are both counted",
         {{"a.xml", no_id}, {"b.xml", report("Org", "", forged)}},
         "  \u2192 a.xml\n     2 record(s)\n  \u2192 b.xml\n     1 record(s)\n", 5000 + 120 + 1, 2},
        {"a zip and a gzip of one report",
         {{"a.zip", zip_of("r.xml", real_xml)}, {"b.xml.gz", testing::gzip_member(real_xml)}},
         "  \u2192 a.zip\n     2 record(s)\n"
         "  \u2192 b.xml.gz\n    \u26a0  duplicate of a.zip::r.xml \u2014 not counted\n     0 record(s)\n",
         5000 + 120, 1},
        {"the same content under another id is another report",
         {{"a.xml", real_xml}, {"b.xml", report("google.com", "1700000000124", real)}},
         "  \u2192 a.xml\n     2 record(s)\n  \u2192 b.xml\n     2 record(s)\n", 2 * (5000 + 120), 2},
    };
    for (const CopiesCase& c : cases) {
        // Three workers match the largest case, which has three files. The expected text is the
        // same for both values, so the order of the lines must not depend on which thread finishes
        // first.
        for (const unsigned workers : {1u, 3u}) {
            // A fresh folder for each run, or the files of the case before would be loaded as
            // well.
            testing::TempDir dir;
            for (const auto& [name, bytes] : c.files) write_bytes(dir.path / name, bytes);
            std::ostringstream out;
            const LoadResult r = load_folder(dir.path, std::nullopt, out, workers);
            // Compares the entire output, so an extra or missing warning fails too. The heading is
            // built from the number of files, duplicates included.
            EXPECT_EQ("Found " + std::to_string(c.files.size()) + " file(s)\u2026\n" + c.lines, out.str())
                << c.what << ", " << workers << " thread(s)";
            std::int64_t messages = 0;
            for (const ReportRecord& rec : r.records) messages += rec.count;
            EXPECT_EQ(c.messages, messages) << c.what;
            // A duplicate does not add to file_count: the three spellings of one organisation give
            // three files but a count of 1.
            EXPECT_EQ(c.reports, r.file_count) << c.what;
        }
    }
}

}  // namespace
}  // namespace vk

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "ingest/containers.h"
#include "ingest/load.h"
#include "ingest/report_files.h"
#include "test_util.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

/// Counts <record> elements (any prefix) in a document by a plain text scan, independently of the parser.
std::size_t scan_records(const std::string& doc) {
    static const std::regex open_tag(R"(<([A-Za-z_][\w.-]*:)?record[\s>/])");
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(doc.begin(), doc.end(), open_tag),
                                                  std::sregex_iterator()));
}

std::size_t scan_file(const fs::path& p) {
    switch (report_kind(p.filename().string())) {
        case ReportKind::xml:
            return scan_records(read_file(p));
        case ReportKind::gzip:
            return scan_records(gunzip_file(p));
        case ReportKind::zip: {
            std::size_t n = 0;
            read_zip_xml_file(p, [&](std::string_view, std::string_view doc) { n += scan_records(std::string(doc)); });
            return n;
        }
        case ReportKind::none:
        case ReportKind::eml:
        case ReportKind::mbox:
            break;
    }
    return 0;
}

/// The corpus folder; the environment variable VK_CORPUS overrides the built-in place (worktrees sit elsewhere).
fs::path corpus_dir() {
    const char* env = std::getenv("VK_CORPUS");
    return env && *env ? fs::path(env) : fs::path(VK_CORPUS);
}

TEST(Corpus, EveryFileLoadsAndEveryRecordIsRead) {
    const fs::path corpus = corpus_dir();
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;

    std::ostringstream out;
    const LoadResult all = load_folder(corpus, std::nullopt, out);
    EXPECT_EQ(std::string::npos, out.str().find("Error reading")) << out.str();

    // Only the files that are not well-formed give parse-error lines.
    const std::set<std::string> malformed = {"ikea.com!example.de!1538690400!1538776800.xml", "invalid_utf_8.xml",
                                             "invalid_xml.xml"};
    std::set<std::string> errors;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
        const std::string mark = "XML parse error (";
        if (const auto at = line.find(mark); at != std::string::npos)
            errors.insert(line.substr(at + mark.size(), line.find(')', at) - at - mark.size()));
    }
    EXPECT_EQ(malformed, errors);

    std::size_t files = 0, expected_total = 0;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(corpus))
        if (report_kind(entry.path().filename().string()) != ReportKind::none) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end(), path_less);
    // The corpus holds some reports more than once (a .xml beside its .xml.gz): only the first copy counts.
    std::set<std::pair<std::string, std::string>> seen;
    std::size_t copies = 0, copy_records = 0;
    for (const fs::path& p : paths) {
        ++files;
        for (const LoadedReport& doc : read_reports(p).reports) {
            if (doc.records.empty() || doc.records[0].report->report_id.empty()) continue;
            if (!seen.emplace(doc.records[0].report->reporting_org, doc.records[0].report->report_id).second) {
                ++copies;
                copy_records += doc.records.size();
            }
        }
        std::ostringstream file_out;
        const auto recs = load_file(p, file_out);
        const std::string name = p.filename().string();
        if (malformed.count(name)) {
            EXPECT_TRUE(recs.empty()) << name;
            continue;
        }
        EXPECT_EQ("", file_out.str()) << name;
        EXPECT_EQ(scan_file(p), recs.size()) << name;
        EXPECT_GT(recs.size(), 0u) << name;
        expected_total += recs.size();
        for (const ReportRecord& r : recs) EXPECT_FALSE(r.header_from.empty()) << name;
    }
    EXPECT_GT(copies, 0u);
    std::size_t copy_lines = 0;
    for (std::size_t at = 0; (at = out.str().find(" \u2014 not counted\n", at)) != std::string::npos; ++at) ++copy_lines;
    EXPECT_EQ(copies, copy_lines);
    EXPECT_EQ(files - copies, all.file_count);
    EXPECT_EQ(expected_total - copy_records, all.records.size());
}

// Messages of the whole corpus (first copies only) that pass DMARC and that align by SPF and by DKIM: a change in
// how any report is read moves one of these.
TEST(Corpus, PassAndAlignmentFigures) {
    const fs::path corpus = corpus_dir();
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    std::ostringstream out;
    const LoadResult all = load_folder(corpus, std::nullopt, out);
    std::int64_t messages = 0, pass = 0, spf = 0, dkim = 0;
    for (const ReportRecord& r : all.records) {
        messages += r.count;
        if (r.spf_aligned || r.dkim_aligned) pass += r.count;
        if (r.spf_aligned) spf += r.count;
        if (r.dkim_aligned) dkim += r.count;
    }
    EXPECT_EQ(8925, messages);
    // report_with_upper_cased_pass.xml writes its verdicts "Pass": its one message passes and aligns both ways.
    EXPECT_EQ(6611, pass);
    EXPECT_EQ(5715, spf);
    EXPECT_EQ(6607, dkim);
    std::ostringstream upper;
    const auto recs = load_file(corpus / "domainaware__parsedmarc" / "report_with_upper_cased_pass.xml", upper);
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("none", recs[0].disposition);
    EXPECT_TRUE(recs[0].spf_aligned && recs[0].dkim_aligned);
}

TEST(Corpus, QuirksOfRealReports) {
    const fs::path corpus = corpus_dir();
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    std::ostringstream out;
    // Namespaced (dmarc-2.0) reports from GMX and WEB.DE.
    for (const char* name : {"gmxnet.xml", "webde.xml"})
        EXPECT_FALSE(load_file(corpus / "cry-inc__dmarc-report-viewer" / name, out).empty()) << name;
    // AOL's windows-1252 declaration.
    const auto aol = load_file(corpus / "bbustin__dmarc_aggregate_parser" / "dmarc.xml", out);
    ASSERT_FALSE(aol.empty());
    EXPECT_EQ("AOL", aol[0].report->reporting_org);
    // A member stored with a folder path keeps it in the source label.
    const auto zipped = load_file(corpus / "MozaicWorks__DMARCReporting" / "report.xml.zip", out);
    ASSERT_FALSE(zipped.empty());
    EXPECT_EQ("report.xml.zip::samples/report.xml", zipped[0].report->source_file);
    EXPECT_EQ("", out.str());
}

}  // namespace
}  // namespace vk

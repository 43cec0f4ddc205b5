/*
 * Drives report loading from single files up to whole folder trees and compares the narration byte
 * for byte with the expected text. Tests build a temporary tree or take a fixture, pass it to
 * load_file, load_folder or load_folder_each, then check both outputs: the lines written to the
 * stream and the records returned or handed to a sink. The exact strings pin the order of files
 * and of the lines within a file, so a change of wording or order in the loader shows up here.
 * Later tests repeat runs with several worker counts, since threads must not alter what is
 * written, counted or cancelled.
 */
#include "ingest/load.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "common/errors.h"
#include "ingest/report_files.h"
#include "hostile_folder.h"
#include "test_util.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::read_bytes;
using testing::write_bytes;

// The last suffix alone decides, in any letter case: r.xml.zip is a zip and r.xml.txt is nothing.
// A suffix needs a name in front of it, so ".xml" is no report, while "..xml" has the stem "." and
// is one.
TEST(ReportKind, BySuffix) {
    const struct {
        const char* name;
        ReportKind want;
    } cases[] = {
        {"a.xml", ReportKind::xml},      {"A.XML", ReportKind::xml},   {"r.XML.GZ", ReportKind::gzip},
        {"r.gzip", ReportKind::gzip},    {"r.Zip", ReportKind::zip},   {"r.xml.zip", ReportKind::zip},
        {".xml", ReportKind::none},      {"x.xml.", ReportKind::none}, {"notes.txt", ReportKind::none},
        {"xml", ReportKind::none},       {"r.xml.txt", ReportKind::none}, {"..xml", ReportKind::xml},
        {"r.tar.gz", ReportKind::gzip},  {"r.gz2", ReportKind::none},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, report_kind(c.name)) << c.name;
}

// Paths are compared folder by folder, not as whole strings. As plain strings "/f/a-b.xml" would
// come before "/f/a/y/x.xml", because '-' (0x2D) is less than '/' (0x2F); by component "a" is a
// prefix of "a-b.xml", so everything inside folder a goes first. Bytes count as unsigned: 'A'
// (0x41) precedes 'a' (0x61), and the 0xC3 that starts the accented name goes last.
TEST(PathOrder, ComponentsComparedByBytes) {
    std::vector<fs::path> paths = {"/f/a-b.xml", "/f/b.xml",  "/f/a/z.xml",      "/f/A.XML.GZ",
                                   "/f/sub/c.zip", "/f/a/y/x.xml", "/f/\xc3\xa9.xml", "/f/ab.xml"};
    std::sort(paths.begin(), paths.end(), path_less);
    const std::vector<fs::path> want = {"/f/A.XML.GZ", "/f/a/y/x.xml", "/f/a/z.xml", "/f/a-b.xml",
                                        "/f/ab.xml",   "/f/b.xml",     "/f/sub/c.zip", "/f/\xc3\xa9.xml"};
    EXPECT_EQ(want, paths);
    // std::sort needs a strict ordering, so a path must not be less than itself.
    EXPECT_FALSE(path_less("/f/a.xml", "/f/a.xml"));
}

// Overwrites result with the new load and returns the narration, so one LoadResult can serve
// several runs in a test. If load_folder throws, result keeps its earlier value.
std::string run_folder(const fs::path& folder, LoadResult& result, std::optional<std::string> filter = std::nullopt) {
    std::ostringstream out;
    result = load_folder(folder, filter, out);
    return out.str();
}

TEST(LoadFolder, FindsSortsAndNarrates) {
    testing::TempDir dir;
    const std::string good = read_bytes(fixture("good.xml"));
    // Each file its own report (the fixtures share one id): copies of one report are counted once.
    auto with_id = [&](std::string_view id) {
        // Works on a fresh copy for each call, so good stays unchanged and "r-1" can be found
        // again. A fixture without that text would make replace throw std::out_of_range.
        std::string s = good;
        return s.replace(s.find("r-1"), 3, id);
    };
    write_bytes(dir.path / "b.xml", with_id("r-2"));
    write_bytes(dir.path / "A.XML.GZ", testing::gzip_member(with_id("r-0")));
    write_bytes(dir.path / "sub" / "c.zip", read_bytes(fixture("members.zip")));
    write_bytes(dir.path / "notes.txt", good);
    write_bytes(dir.path / ".xml", good);
    write_bytes(dir.path / ".hidden" / "h.xml", testing::report_xml(""));

    LoadResult r;
    // notes.txt and .xml have no report kind, which leaves four files. Hidden folders are entered,
    // and .hidden is listed first because '.' (0x2E) sorts before 'A' (0x41). Lines show the bare
    // file name without its folder.
    const std::string out = run_folder(dir.path, r);
    EXPECT_EQ(
        "Found 4 file(s)\u2026\n"
        "  \u2192 h.xml\n     0 record(s)\n"
        "  \u2192 A.XML.GZ\n     2 record(s)\n"
        "  \u2192 b.xml\n     2 record(s)\n"
        // The zip's two members share an id but not their records: neither may hide the other.
        "  \u2192 c.zip\n"
        "    \u26a0  conflicts with c.zip::a.XML (same report id, different records) \u2014 both counted\n"
        "     2 record(s)\n",
        out);
    EXPECT_EQ(5u, r.file_count);  // reports read: the one without an id counts, and both members
    ASSERT_EQ(6u, r.records.size());
    // h.xml is listed first but holds no records, so index 0 already belongs to A.XML.GZ. Each
    // later source follows two records on: b.xml at 2, the zip's first member at 4.
    EXPECT_EQ("A.XML.GZ", r.records[0].report->source_file);
    EXPECT_EQ("b.xml", r.records[2].report->source_file);
    EXPECT_EQ("c.zip::a.XML", r.records[4].report->source_file);
}

TEST(LoadFolder, NoReportFiles) {
    testing::TempDir dir;
    write_bytes(dir.path / "notes.txt", "x");
    std::ostringstream out;
    // A folder without reports is an exception rather than an empty result, and the explaining
    // line is already in the stream when it is thrown.
    EXPECT_THROW(load_folder(dir.path, std::nullopt, out), NoReportFilesError);
    EXPECT_EQ("No DMARC files found in " + dir.path.string() + "\n", out.str());
}

// A record passes if the report's domain or its own header_from is the wanted domain or a
// subdomain of it, ignoring case and a trailing dot. 3.xml and 4.xml share the report domain
// other.net, so 4.xml gets through on its header_from alone.
TEST(LoadFolder, DomainFilter) {
    testing::TempDir dir;
    write_bytes(dir.path / "1.xml", testing::report_xml(testing::record_xml("192.0.2.1", "1"), "example.com"));
    write_bytes(dir.path / "2.xml", testing::report_xml(testing::record_xml("192.0.2.2", "1"), "Mail.Example.com"));
    write_bytes(dir.path / "3.xml", testing::report_xml(testing::record_xml("192.0.2.3", "1"), "other.net"));
    write_bytes(dir.path / "4.xml",
                testing::report_xml("<record><row/><identifiers><header_from>EXAMPLE.COM.</header_from></identifiers>"
                                 "</record>",
                                 "other.net"));
    // Names that only contain the domain are someone else's.
    write_bytes(dir.path / "5.xml", testing::report_xml(testing::record_xml("192.0.2.5", "1"), "myexample.com"));
    write_bytes(dir.path / "6.xml", testing::report_xml(testing::record_xml("192.0.2.6", "1"), "example.com-6.attacker.test"));
    LoadResult r;
    std::string out = run_folder(dir.path, r, "Example.COM");
    // The count under each file is taken before filtering: 6.xml is last and does not match, yet
    // its line says 1 record. Only the closing line gives the filtered total.
    EXPECT_TRUE(out.ends_with("     1 record(s)\n\nFiltered to 'Example.COM': 3 record(s)\n")) << out;
    ASSERT_EQ(3u, r.records.size());
    EXPECT_EQ("192.0.2.1", r.records[0].source_ip);
    EXPECT_EQ("192.0.2.2", r.records[1].source_ip);
    EXPECT_EQ("EXAMPLE.COM.", r.records[2].header_from);
    // Files whose records were all filtered out still count as read.
    EXPECT_EQ(6u, r.file_count);

    out = run_folder(dir.path, r, "");  // an empty filter is no filter
    EXPECT_EQ(6u, r.records.size());
    EXPECT_EQ(std::string::npos, out.find("Filtered"));

    // A filter that matches nothing gives an empty result, not an error. Its newline is printed as
    // '?', so it cannot break the narration into an extra line.
    out = run_folder(dir.path, r, "nomatch\n");
    EXPECT_TRUE(r.records.empty());
    EXPECT_TRUE(out.ends_with("\nFiltered to 'nomatch?': 0 record(s)\n")) << out;
}

// Replaces whatever records held before, so a vector reused across calls shows only the latest
// file.
std::string load_one(const fs::path& path, std::vector<ReportRecord>* records = nullptr) {
    std::ostringstream out;
    auto got = load_file(path, out);
    if (records) *records = std::move(got);
    return out.str();
}

// load_file reports these failures in the stream and returns normally with no records, which lets
// a folder run carry on with the next file.
TEST(LoadFile, FailuresEndTheFileWithOneLine) {
    std::vector<ReportRecord> recs;
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"count_fraction.xml", "    \u2717 Error reading count_fraction.xml: count is not an integer: '1.5'\n"},
        {"count_overflow.xml",
         "    \u2717 Error reading count_overflow.xml: count out of range: '99999999999999999999'\n"},
        // The good member before the bad count is dropped too.
        {"count_fraction.zip", "    \u2717 Error reading count_fraction.zip: count is not an integer: '1.5'\n"},
        {"truncated.xml.gz", "    \u2717 Error reading truncated.xml.gz: gzip data is truncated\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.line, load_one(fixture(c.name), &recs));
        EXPECT_TRUE(recs.empty()) << c.name;
    }
}

// A report past a cap ends its file like any other failure; inside a zip the line names the member.
TEST(LoadFile, ReportsPastTheRecordCapEndTheirFile) {
    testing::TempDir dir;
    std::string doc = "<feedback>";
    // The <= makes 250,001 records, the smallest number that goes past the cap of 250,000.
    for (std::size_t i = 0; i <= 250000; ++i) doc += "<record><row/></record>";
    doc += "</feedback>";
    write_bytes(dir.path / "big.xml.gz", testing::gzip_member(doc));
    // ok.xml is valid and comes first, so the error line has to pick out r.xml as the member that
    // failed.
    write_bytes(dir.path / "big.zip", testing::zip_of({testing::deflated_member("ok.xml", "<feedback/>"),
                                                        testing::deflated_member("r.xml", doc)}));
    std::vector<ReportRecord> recs;
    EXPECT_EQ("    \u2717 Error reading big.xml.gz: more than 250,000 records in one report\n",
              load_one(dir.path / "big.xml.gz", &recs));
    EXPECT_EQ("    \u2717 Error reading big.zip: r.xml: more than 250,000 records in one report\n",
              load_one(dir.path / "big.zip", &recs));
    EXPECT_TRUE(recs.empty());
}

// A member with broken XML costs only that member, and the good one beside it keeps its records.
// That differs from a bad count, which drops the whole zip. Members are labelled "archive::member"
// both in the error line and in source_file.
TEST(LoadFile, ContainersAndMembers) {
    std::vector<ReportRecord> recs;
    EXPECT_EQ("    \u2717 XML parse error (bad_member.zip::bad.xml): mismatched tag: line 1, column 20\n",
              load_one(fixture("bad_member.zip"), &recs));
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("bad_member.zip::good.xml", recs[0].report->source_file);
    EXPECT_EQ(20, recs[0].count);

    EXPECT_EQ("", load_one(fixture("trailing_crlf.xml.gz"), &recs));
    EXPECT_EQ(2u, recs.size());
    // A gzip file counts as a single source, so source_file is its plain name with no "::" part.
    EXPECT_EQ("", load_one(fixture("padded_members.xml.gz"), &recs));
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(7, recs[0].count);
    EXPECT_EQ("padded_members.xml.gz", recs[0].report->source_file);
}

// Negative counts read as 0; the file gets one warning, after every line of its members and before its
// record count, and a file that fails as a whole gets none.
TEST(LoadFolder, NegativeCountsGiveOneWarningPerFile) {
    testing::TempDir dir;
    fs::copy_file(fixture("count_negative.zip"), dir.path / "a.zip");
    // "-500" becomes 0 but its record stays, so the file still reports 2 records. An explicit plus
    // sign is accepted, and "+7" reads as 7.
    write_bytes(dir.path / "b.xml", testing::report_xml(testing::record_xml("192.0.2.50", "-500") +
                                                     testing::record_xml("192.0.2.50", "+7")));
    // The -1 is read before the 'x' fails the file. Its records go with the failure, and so does
    // the warning it would have caused.
    write_bytes(dir.path / "c.xml", testing::report_xml(testing::record_xml("192.0.2.51", "-1") +
                                                     testing::record_xml("192.0.2.52", "x")));
    // "-0" is simply zero, not a negative count, so no warning is expected.
    write_bytes(dir.path / "d.xml", testing::report_xml(testing::record_xml("192.0.2.53", "-0")));
    std::ostringstream out;
    const LoadResult r = load_folder(dir.path, std::nullopt, out);
    EXPECT_EQ("Found 4 file(s)\u2026\n"
              "  \u2192 a.zip\n"
              "    \u2717 XML parse error (a.zip::b.xml): mismatched tag: line 1, column 20\n"
              "    \u26a0  negative count read as 0 (2 record(s))\n"
              "     3 record(s)\n"
              "  \u2192 b.xml\n"
              "    \u26a0  negative count read as 0 (1 record(s))\n"
              "     2 record(s)\n"
              "  \u2192 c.xml\n"
              "    \u2717 Error reading c.xml: count is not an integer: 'x'\n"
              "     0 record(s)\n"
              "  \u2192 d.xml\n"
              "     1 record(s)\n",
              out.str());
    std::vector<std::int64_t> counts;
    for (const ReportRecord& rec : r.records) counts.push_back(rec.count);
    // In file order: 0, 3, 0 from a.zip, 0, 7 from b.xml, nothing from c.xml, and 0 from d.xml.
    EXPECT_EQ((std::vector<std::int64_t>{0, 3, 0, 0, 7, 0}), counts);
}

TEST(LoadFolder, StopsBeforeTheNextFileOnceCancelled) {
    testing::TempDir dir;
    for (const char* name : {"a.xml", "b.xml", "c.xml"})
        write_bytes(dir.path / name, testing::report_xml(testing::record_xml("192.0.2.1", "1")));
    // One worker and several must stop at the same point in the output, whatever the other workers
    // have read by then.
    for (const unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        std::atomic<bool> cancel{true};
        std::ostringstream out;
        // The flag is already set, so the run ends before the first file, but after the search has
        // written its "Found" line.
        EXPECT_THROW(load_folder(dir.path, std::nullopt, out, workers, &cancel), RunCancelled);
        EXPECT_EQ("Found 3 file(s)\u2026\n", out.str());
        // Raised by the sink after the first file: the second never starts.
        cancel = false;
        std::ostringstream out2;
        EXPECT_THROW(load_folder_each(dir.path, std::nullopt, [&](std::vector<ReportRecord>&) { cancel = true; }, out2,
                                      workers, &cancel),
                     RunCancelled);
        EXPECT_EQ("Found 3 file(s)\u2026\n  \u2192 a.xml\n     1 record(s)\n", out2.str());
    }
}

// Every entry with a report suffix is listed and counted, even when it is a folder or a broken
// link. Each failure takes one line and 0 records, and the run goes on to the next entry.
TEST(LoadFolder, OddEntriesNeverEndTheRun) {
    testing::TempDir dir;
    const fs::path& d = dir.path;
    write_bytes(d / "empty.xml", "");
    write_bytes(d / "empty.gz", "");
    write_bytes(d / "empty.zip", "");
    fs::create_directories(d / "folder.xml" / "inner");
    // good.xml is also written under the bad-byte name below. Without an id of its own this copy
    // would be taken for the same report and not counted.
    std::string other = read_bytes(fixture("good.xml"));
    write_bytes(d / "folder.xml" / "inner" / "deep.xml", other.replace(other.find("r-1"), 3, "r-2"));
    // The link points to itself, so opening it fails with "Too many levels of symbolic links".
    fs::create_symlink("loop.gz", d / "loop.gz");
    fs::create_symlink("missing", d / "dangling.zip");
    fs::create_directories(d / "links");
    // The target is the folder under test, so entering the link would walk the same tree again.
    fs::create_directory_symlink("..", d / "links" / "up.xml");  // a link to a folder: listed, not entered
    // 0xFF is not valid UTF-8 and becomes U+FFFD in both outputs. The escape byte 0x1B is printed
    // as '?' in the narration, where it could otherwise control a terminal, but stays as it is in
    // source_file.
    write_bytes(d / "bad\xff\x1b[31m.xml", read_bytes(fixture("good.xml")));
    write_bytes(d / "z.zip", read_bytes(fixture("count_fraction.zip")));

    LoadResult r;
    const std::string out = run_folder(d, r);
    EXPECT_EQ(
        "Found 10 file(s)\u2026\n"
        "  \u2192 bad\uFFFD?[31m.xml\n     2 record(s)\n"
        "  \u2192 dangling.zip\n    \u2717 Error reading dangling.zip: No such file or directory\n     0 record(s)\n"
        "  \u2192 empty.gz\n    \u2717 Error reading empty.gz: gzip data is truncated\n     0 record(s)\n"
        "  \u2192 empty.xml\n    \u2717 XML parse error (empty.xml): no element found: line 1, column 0\n"
        "     0 record(s)\n"
        "  \u2192 empty.zip\n    \u2717 Error reading empty.zip: Not a zip archive\n     0 record(s)\n"
        "  \u2192 folder.xml\n    \u2717 Error reading folder.xml: Is a directory\n     0 record(s)\n"
        "  \u2192 deep.xml\n     2 record(s)\n"
        "  \u2192 up.xml\n    \u2717 Error reading up.xml: Is a directory\n     0 record(s)\n"
        "  \u2192 loop.gz\n    \u2717 Error reading loop.gz: Too many levels of symbolic links\n     0 record(s)\n"
        "  \u2192 z.zip\n    \u2717 Error reading z.zip: count is not an integer: '1.5'\n     0 record(s)\n",
        out);
    EXPECT_EQ(10u, r.file_count);
    ASSERT_EQ(4u, r.records.size());
    EXPECT_EQ("bad\uFFFD\x1b[31m.xml", r.records[0].report->source_file);  // records keep the name, as valid UTF-8
}

// One line per record with what the later stages read of it.
std::string describe(const std::vector<ReportRecord>& records) {
    std::string out;
    for (const ReportRecord& r : records) {
        out += r.report->source_file + ' ' + r.report->reporting_org + ' ' + r.report->date + ' ' +
               std::string(r.source_ip) + ' ' + std::to_string(r.count) + ' ' + std::string(r.header_from) + ' ' +
               std::string(r.envelope_from) + ' ' + std::string(r.disposition) + (r.spf_aligned ? " spf" : "") +
               (r.dkim_aligned ? " dkim" : "");
        for (const DkimAuthResult& d : r.dkim_details) out += ' ' + std::string(d.selector);
        out += '\n';
    }
    return out;
}

TEST(LoadFolder, ThreadsChangeNeitherTheLinesNorTheRecords) {
    // Good, failing and mixed files several times over, so that fast and slow files overtake each other.
    testing::TempDir dir;
    for (int copy = 0; copy < 4; ++copy) {
        const fs::path sub = dir.path / ("c" + std::to_string(copy));
        fs::create_directories(sub);
        // The four subfolders hold the same reports, so the choice of which copy counts must not
        // depend on which thread finishes first. copy_file fails on a directory, so the fixture
        // folder has to stay flat.
        for (const auto& e : fs::directory_iterator(VK_FIXTURES "/ingest")) fs::copy_file(e.path(), sub / e.path().filename());
    }
    std::vector<std::pair<fs::path, std::optional<std::string>>> runs = {
        {dir.path, std::nullopt}, {dir.path, "EXAMPLE"}, {dir.path, "nothing-matches"}};
    // The corpus is optional: the run is added only where that folder exists.
    if (fs::is_directory(VK_CORPUS)) runs.emplace_back(VK_CORPUS, std::nullopt);
    for (const auto& [folder, filter] : runs) {
        std::ostringstream one_out;
        // The run with one worker is the reference for the larger worker counts. The check that it
        // wrote something keeps two empty outputs from passing as equal.
        const LoadResult one = load_folder(folder, filter, one_out, 1);
        ASSERT_FALSE(one_out.str().empty());
        for (unsigned workers : {2u, 3u, 8u}) {
            std::ostringstream many_out;
            const LoadResult many = load_folder(folder, filter, many_out, workers);
            EXPECT_EQ(one_out.str(), many_out.str()) << folder << ' ' << workers;
            EXPECT_EQ(describe(one.records), describe(many.records)) << folder << ' ' << workers;
            EXPECT_EQ(one.file_count, many.file_count);
        }
    }
}

// The reading threads share a budget of memory held at once, given back as each file's records are handed on: a
// folder whose records add up to more than the whole budget is read to its last file, with any number of readers.
TEST(LoadFolder, TheMemoryBudgetIsHeldAtOnceNeverATotalOfTheRun) {
    testing::TempDir dir;
    std::string block;
    // The remainder keeps the last part of the address between 0 and 249, so each one is a valid
    // IPv4 address.
    for (int i = 0; i < 1000; ++i) block += testing::record_xml("192.0.2." + std::to_string(i % 250), "1");
    // 110,000 records a file, 22 MiB of them held until handed on: 352 MiB for the folder.
    constexpr int files = 16, blocks = 110;
    for (int f = 0; f < files; ++f) {
        // Each file needs its own report_id; with a shared one, fifteen of the sixteen would be
        // dropped as copies.
        std::string doc = "<feedback><report_metadata><org_name>Org</org_name><report_id>" + std::to_string(f) +
                          "</report_id></report_metadata>";
        for (int b = 0; b < blocks; ++b) doc += block;
        write_bytes(dir.path / ("r" + std::to_string(f) + ".xml.gz"), testing::gzip_member(doc + "</feedback>"));
    }
    for (unsigned readers : {1u, 2u, 8u}) {
        std::ostringstream out;
        std::size_t handed = 0;
        const LoadCounts counts = load_folder_each(
            dir.path, std::nullopt, [&](std::vector<ReportRecord>& records) { handed += records.size(); }, out,
            readers);
        // 16 files of 110 blocks of 1,000 records make 1,760,000. A file refused for lack of
        // budget would lower this sum and leave a failure mark in the text.
        EXPECT_EQ(std::size_t{files} * blocks * 1000, handed) << out.str();
        EXPECT_EQ(std::size_t{files}, counts.file_count);
        EXPECT_EQ(std::string::npos, out.str().find("\u2717")) << out.str();
    }
}

TEST(LoadFolder, AFailingSinkStopsTheReadersAndPassesTheFailureOn) {
    testing::TempDir dir;
    // Twenty reports of their own: copies of one report would be counted once and reach the sink once.
    for (int i = 0; i < 20; ++i) {
        std::string report = read_bytes(fixture("good.xml"));
        // Names run from 100.xml to 119.xml, all the same length, so byte order equals number
        // order.
        write_bytes(dir.path / (std::to_string(100 + i) + ".xml"), report.replace(report.find("r-1"), 3, std::to_string(i)));
    }
    int files = 0;
    std::ostringstream out;
    EXPECT_THROW(load_folder_each(
                     dir.path, std::nullopt,
                     [&files](std::vector<ReportRecord>&) {
                         if (++files == 3) throw std::runtime_error("sink failed");
                     },
                     out, 2),
                 std::runtime_error);
    // The sink is not called again once it has thrown, even though a second reader may have more
    // files ready.
    EXPECT_EQ(3, files);
    // Nothing is written for the files after the failure.
    const std::string text = out.str();
    std::size_t lines = 0;
    for (std::size_t at = text.find("record(s)"); at != std::string::npos; at = text.find("record(s)", at + 1)) ++lines;
    // Three lines, not two: the record count of a file is written before its records go to the
    // sink, so the file whose sink call throws still has its line.
    EXPECT_EQ(3u, lines) << text;
}

TEST(LoadFolder, UnreadableFolderIsPassedOver) {
    // Permission bits do not stop root from reading, so the locked folder would be entered and the
    // expected text would not match.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    testing::TempDir dir;
    write_bytes(dir.path / "a.xml", read_bytes(fixture("good.xml")));
    write_bytes(dir.path / "locked" / "b.xml", read_bytes(fixture("good.xml")));
    fs::permissions(dir.path / "locked", fs::perms::none);
    LoadResult r;
    const std::string out = run_folder(dir.path, r);
    // Access is restored before the check so that the tree can be deleted afterwards, whatever the
    // outcome.
    fs::permissions(dir.path / "locked", fs::perms::owner_all);
    // The locked folder leaves no trace in the narration: b.xml is not in the count, and no error
    // line is written for it.
    EXPECT_EQ("Found 1 file(s)\u2026\n  \u2192 a.xml\n     2 record(s)\n", out);
}

}  // namespace
}  // namespace vk

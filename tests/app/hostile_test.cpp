// Hostile and broken report files through the real binary: each file ends with its own error line or loads
// quietly, the run still writes its page, and memory stays bounded whatever the files claim or inflate to.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "enrich/local_services.h"
#include "enrich/nsd_server.h"
#include "enrich/spf.h"
#include "hostile_folder.h"
#include "ingest/load.h"
#include "mail_builder.h"
#include "run_binary.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::run_binary;
using testing::RunResult;
using testing::slurp;
using testing::TempDir;
using testing::deflate_spaces;
using testing::deflated_member;
using testing::Deflated;
using testing::gzip_of;
using testing::Member;
using testing::put;
using testing::zip_of;

const fs::path SAMPLES = fs::path(VK_SOURCE_DIR) / "samples";
const fs::path SAMPLE_XML = SAMPLES / "google.com!example.com!1704067200!1704153599.xml";  // 4 records

/// A report of one record for 192.0.2.1; reports that read alike are copies of one report unless their ids differ.
std::string one_record(std::string_view count, std::string_view id = {}) {
    const std::string meta =
        id.empty() ? std::string() : "<report_metadata><report_id>" + std::string(id) + "</report_id></report_metadata>";
    return "<feedback>" + meta + "<policy_published><domain>hostile.example</domain></policy_published><record><row>"
           "<source_ip>192.0.2.1</source_ip><count>" +
           std::string(count) + "</count></row></record></feedback>";
}

/// What the loader printed for one file: the lines between "  → {name}" and "     {k} record(s)".
struct Block {
    std::vector<std::string> lines;
    long records = -1;
};

std::map<std::string, Block> blocks_of(const std::string& out) {
    std::map<std::string, Block> blocks;
    Block* open = nullptr;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.starts_with("  \u2192 ")) {
            open = &blocks[line.substr(std::string_view("  \u2192 ").size())];
        } else if (open && line.starts_with("     ") && line.ends_with(" record(s)")) {
            open->records = std::stol(line.substr(5));
            open = nullptr;
        } else if (open) {
            open->lines.push_back(line);
        }
    }
    return blocks;
}

enum class Outcome { records, read_error, parse_error };

struct Case {
    std::string name;    // as the console shows it
    Outcome outcome;
    std::string detail;  // records: the count; errors: a part of the line after the name or label
    std::string label = {};  // parse errors inside a zip: the member's source label
    std::string warning = {};  // records: the file's one warning line, if any
};

/// The folder of hostile files, built and run through the binary once.
class Hostile : public ::testing::Test {
protected:
    static inline TempDir* tmp = nullptr;
    static inline RunResult run;
    static inline std::map<std::string, Block> blocks;
    static inline std::vector<std::string> truncated;

    static fs::path folder() { return tmp->path / "reports"; }
    static fs::path page() { return tmp->path / "page.html"; }

    static void SetUpTestSuite() {
        tmp = new TempDir;
        const fs::path d = folder();
        fs::create_directories(d);
        const std::string sample = slurp(SAMPLE_XML);
        // Each good copy is its own report: copies of one report id are counted once.
        auto as_report = [&sample](std::string_view id) {
            std::string s = sample;
            return s.replace(s.find("1702938475120938471"), 19, id);
        };
        put(d / "good.xml", sample);

        // Entity amplification, quadratic and exponential.
        std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE f [\n<!ENTITY l0 \"lol\">\n";
        for (int i = 1; i < 10; ++i) {
            laughs += "<!ENTITY l" + std::to_string(i) + " \"";
            for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
            laughs += "\">\n";
        }
        put(d / "laughs.xml", laughs + "]>\n<feedback><report_metadata><org_name>&l9;</org_name></report_metadata></feedback>\n");
        std::string quadratic = "<?xml version=\"1.0\"?>\n<!DOCTYPE f [<!ENTITY a \"" + std::string(50000, 'A') +
                                "\">]>\n<feedback><report_metadata><org_name>";
        for (int i = 0; i < 50000; ++i) quadratic += "&a;";
        put(d / "quadratic.xml", quadratic + "</org_name></report_metadata></feedback>\n");

        put(d / "xxe.xml",
            "<?xml version=\"1.0\"?>\n<!DOCTYPE f [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<feedback>"
            "<report_metadata><org_name>&x;</org_name></report_metadata><record><row><source_ip>192.0.2.9</source_ip>"
            "<count>1</count></row><identifiers><header_from>&x;</header_from></identifiers></record></feedback>\n");

        // Bombs that inflate past the 1 GiB cap: 1100 MiB of white space inside the root, in about a megabyte.
        const Deflated spaces = deflate_spaces(1100);
        put(d / "gzbomb.xml.gz", gzip_of(spaces));
        Member bomb{"bomb.xml", spaces.data, 8, spaces.crc, static_cast<std::uint32_t>(spaces.data.size()), spaces.size};
        put(d / "zipbomb.zip", zip_of({bomb}));

        // 100,000 nested elements inside a record's row: the record still counts.
        std::string deep = one_record("1");
        const std::size_t at = deep.find("</row>");
        std::string nest;
        for (int i = 0; i < 100000; ++i) nest += "<n>";
        for (int i = 0; i < 100000; ++i) nest += "</n>";
        put(d / "deep.xml", deep.insert(at, nest));

        // Declared sizes that lie: far too large (a reader allocating from it would ask for 4 GiB) and too small.
        // The content is what counts, and its checksum still holds.
        Member big = deflated_member("report.xml", as_report("lies-big"));
        big.usize = 0xFFFFFFF0;
        put(d / "lies-big.zip", zip_of({big}));
        Member small = deflated_member("report.xml", as_report("lies-small"));
        small.usize = 16;
        put(d / "lies-small.zip", zip_of({small}));

        // As many members as an archive may have, 10,000 failing messages in all; one more is refused.
        std::vector<Member> many;
        for (int i = 0; i < 16; ++i)
            many.push_back(deflated_member(std::string("m").append(std::to_string(i)).append(".xml"),
                                           one_record("625", std::to_string(i))));
        put(d / "many.zip", zip_of(many));
        many.push_back(deflated_member("one-more.xml", one_record("1", "16")));
        put(d / "too-many.zip", zip_of(many));

        // Containers under each other's suffix, and empty files of every kind.
        put(d / "really-zip.xml.gz", slurp(SAMPLES / "enterprise.protection.outlook.com!example.org!1704240000!1704326399.zip"));
        put(d / "really-gz.zip", slurp(SAMPLES / "google.com!example.com!1704153600!1704239999.xml.gz"));
        put(d / "zero.xml", "");
        put(d / "zero.xml.gz", "");
        put(d / "zero.zip", "");

        put(d / "count-huge.xml", one_record("99999999999999999999"));
        // A negative count reads as 0, so these read alike: their ids keep them apart.
        put(d / "count-negative.xml", one_record("-7", "negative"));
        // A forged count meant to cancel the 10,000 failures that many.zip holds for the same IP.
        put(d / "count-forged.xml", one_record("-10000", "forged"));
        put(d / "count-negative.zip", zip_of({deflated_member("a.xml", one_record("-1", "a")),
                                              deflated_member("b.xml", one_record("-2", "b"))}));
        put(d / "count-plus.xml", one_record("+3"));
        // Names that a script object literal would take as its prototype rather than as a key.
        put(d / "proto.xml",
            "<feedback><report_metadata><org_name>__proto__</org_name></report_metadata><policy_published><domain>"
            "__proto__</domain></policy_published><record><row><source_ip>192.0.2.1</source_ip><count>2</count></row>"
            "</record></feedback>");
        put(d / "encoding.xml", "<?xml version=\"1.0\" encoding=\"x-klingon\"?>\n" + one_record("1"));

        fs::create_symlink("loop.xml", d / "loop.xml");
        fs::create_directory_symlink(".", d / "back");  // a link to a folder is listed, never entered

        // Names that are not UTF-8 or that carry terminal controls, on disk and inside a zip.
        put(d / "r\xE9sum\xE9.xml", as_report("resume"));
        put(d / "\x1b[31mred\n.xml", "");
        // libzip refuses C0 controls in UTF-8 member names except CR, LF and TAB; C1 controls pass.
        put(d / "members.zip", zip_of({deflated_member("evil\r\n\xC2\x9B" "31m\t.xml", "<feedback>")}));

        // A report id of 17 MiB in a gzip of some 18 KB: copied into every stored row, it once poisoned a store.
        {
            const std::string doc = "<feedback><report_metadata><org_name>long</org_name><report_id>" +
                                    std::string(17 * testing::MIB, '7') + "</report_id></report_metadata>" +
                                    "<record><row><source_ip>192.0.2.1</source_ip><count>1</count></row></record>"
                                    "</feedback>";
            const Deflated packed{testing::raw_deflate(doc),
                                  static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(doc.data()),
                                                                   static_cast<uInt>(doc.size()))),
                                  static_cast<std::uint32_t>(doc.size())};
            put(d / "long-id.xml.gz", gzip_of(packed));
        }

        // A real report of each kind cut after every tenth byte.
        const fs::path cuts = d / "cuts";
        fs::create_directories(cuts);
        for (const fs::path& src : {SAMPLE_XML, SAMPLES / "google.com!example.com!1704153600!1704239999.xml.gz",
                                    SAMPLES / "enterprise.protection.outlook.com!example.org!1704240000!1704326399.zip"}) {
            const std::string whole = slurp(src);
            const std::string kind = src.extension().string();
            for (std::size_t n = 10; n < whole.size(); n += 10) {
                const std::string name = "cut-" + std::to_string(n) + (kind == ".gz" ? ".xml.gz" : kind);
                put(cuts / name, std::string_view(whole).substr(0, n));
                truncated.push_back(name);
            }
        }

        run = run_binary({d.string(), "--output", page().string(), "--no-geo", "--no-rdns", "--no-dns"});
        blocks = blocks_of(run.out);
    }

    static void TearDownTestSuite() {
        delete tmp;
        tmp = nullptr;
    }
};

void check_cases(const RunResult& run, const std::map<std::string, Block>& blocks) {
    const std::vector<Case> cases = {
        {"good.xml", Outcome::records, "4"},
        // The entities expand into the organisation's name, whose limit stops them before expat's own guard.
        {"laughs.xml", Outcome::read_error, "org_name longer than 1024 bytes"},
        {"quadratic.xml", Outcome::read_error, "org_name longer than 1024 bytes"},
        {"xxe.xml", Outcome::records, "1"},
        {"gzbomb.xml.gz", Outcome::read_error, "document size limit exceeded (more than 1 GiB)"},
        {"zipbomb.zip", Outcome::read_error, "bomb.xml: document size limit exceeded (more than 1 GiB)"},
        {"deep.xml", Outcome::records, "1"},
        {"lies-big.zip", Outcome::records, "4"},
        {"lies-small.zip", Outcome::records, "4"},
        {"many.zip", Outcome::records, "16"},
        {"too-many.zip", Outcome::read_error, "more than 16 members in the archive (17)"},
        {"really-zip.xml.gz", Outcome::read_error, "invalid gzip data: incorrect header check"},
        {"really-gz.zip", Outcome::read_error, "Not a zip archive"},
        {"zero.xml", Outcome::parse_error, "no element found: line 1, column 0"},
        {"zero.xml.gz", Outcome::read_error, "gzip data is truncated"},
        {"zero.zip", Outcome::read_error, "Not a zip archive"},
        {"count-huge.xml", Outcome::read_error, "99999999999999999999"},
        {"count-negative.xml", Outcome::records, "1", {}, "    \u26a0  negative count read as 0 (1 record(s))"},
        {"count-forged.xml", Outcome::records, "1", {}, "    \u26a0  negative count read as 0 (1 record(s))"},
        {"count-negative.zip", Outcome::records, "2", {}, "    \u26a0  negative count read as 0 (2 record(s))"},
        {"count-plus.xml", Outcome::records, "1"},
        {"proto.xml", Outcome::records, "1"},
        {"encoding.xml", Outcome::parse_error, "unknown encoding: line 1, column 30"},
        {"loop.xml", Outcome::read_error, "Too many levels of symbolic links"},
        {"r\uFFFDsum\uFFFD.xml", Outcome::records, "4"},
        {"?[31mred?.xml", Outcome::parse_error, "no element found"},
        {"members.zip", Outcome::parse_error, "no element found", "members.zip::evil???31m\t.xml"},
        {"long-id.xml.gz", Outcome::read_error, "report_id longer than 1024 bytes"},
    };
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(blocks.contains(c.name)) << run.out;
        const Block& b = blocks.at(c.name);
        switch (c.outcome) {
            case Outcome::records:
                if (c.warning.empty()) {
                    EXPECT_TRUE(b.lines.empty()) << b.lines.front();
                } else {
                    EXPECT_EQ(b.lines, std::vector<std::string>{c.warning});
                }
                EXPECT_EQ(b.records, std::stol(c.detail));
                break;
            case Outcome::read_error:
                ASSERT_EQ(b.lines.size(), 1u);
                EXPECT_TRUE(b.lines[0].starts_with("    \u2717 Error reading " + c.name + ": ")) << b.lines[0];
                EXPECT_NE(b.lines[0].find(c.detail), std::string::npos) << b.lines[0];
                EXPECT_EQ(b.records, 0);
                break;
            case Outcome::parse_error:
                ASSERT_EQ(b.lines.size(), 1u);
                EXPECT_TRUE(b.lines[0].starts_with("    \u2717 XML parse error (" + (c.label.empty() ? c.name : c.label) + "): "))
                    << b.lines[0];
                EXPECT_NE(b.lines[0].find(c.detail), std::string::npos) << b.lines[0];
                EXPECT_EQ(b.records, 0);
                break;
        }
    }
}

void check_run(const RunResult& run, const std::map<std::string, Block>& blocks, const fs::path& page) {
    ASSERT_EQ(run.status, 0) << run.err;
    long total = 0;
    for (const auto& [name, b] : blocks) {
        SCOPED_TRACE(name);
        EXPECT_GE(b.records, 0) << "no record line";
        total += b.records;
    }
    // Every selected file is reported once; the link to the folder itself is never entered.
    EXPECT_NE(run.out.find("Found " + std::to_string(blocks.size()) + " file(s)\u2026\n"), std::string::npos);
    EXPECT_NE(run.out.find("\nAggregating " + std::to_string(total) + " records\u2026\n"), std::string::npos);
    EXPECT_NE(run.out.find("\u2713 Done! ("), std::string::npos);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "a name reached the terminal with its control characters";
    // The forged negative count cancels none of the real failures.
    const std::size_t fail_at = run.out.find("   Fail: ");
    ASSERT_NE(fail_at, std::string::npos);
    std::string fail_text = run.out.substr(fail_at + 9, run.out.find('\n', fail_at) - fail_at - 9);
    std::erase(fail_text, ',');
    EXPECT_GE(std::stol(fail_text), 10000) << run.out.substr(fail_at, 40);

    const std::string html = slurp(page);
    ASSERT_FALSE(html.empty());
    EXPECT_NE(html.find("192.0.2.1"), std::string::npos);
    // The chart data reaches the page as a JSON string, where "__proto__" is an ordinary key.
    const std::string data_at = "const DATA = JSON.parse(";
    const std::size_t from = html.find(data_at);
    ASSERT_NE(from, std::string::npos);
    const std::size_t to = html.find(");\n", from);
    const auto data = nlohmann::json::parse(
        nlohmann::json::parse(html.substr(from + data_at.size(), to - from - data_at.size())).get<std::string>());
    EXPECT_EQ(2, data.at("by_org").at("__proto__").at("count"));
    EXPECT_EQ(2, data.at("by_domain").at("__proto__").at("count"));
    const std::string passwd = slurp("/etc/passwd");
    const std::string first = passwd.substr(0, passwd.find('\n'));
    if (!first.empty()) {
        EXPECT_EQ(html.find(first), std::string::npos) << "an external entity was read";
    }
}

void check_truncated(const std::map<std::string, Block>& blocks, const std::vector<std::string>& truncated) {
    ASSERT_FALSE(truncated.empty());
    for (const std::string& name : truncated) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(blocks.contains(name));
        const Block& b = blocks.at(name);
        if (b.lines.empty()) {
            EXPECT_LE(b.records, 4);
            continue;
        }
        ASSERT_EQ(b.lines.size(), 1u);
        EXPECT_TRUE(b.lines[0].starts_with("    \u2717 Error reading " + name + ": ") ||
                    b.lines[0].starts_with("    \u2717 XML parse error (" + name))
            << b.lines[0];
        EXPECT_EQ(b.records, 0);
    }
}

// One run for all: ctest starts every test in a process of its own, and each would inflate the bombs again.
TEST_F(Hostile, EveryFileEndsWithItsLineAndTheRunWritesItsPage) {
    {
        SCOPED_TRACE("cases");
        check_cases(run, blocks);
    }
    {
        SCOPED_TRACE("run");
        check_run(run, blocks, page());
    }
    {
        SCOPED_TRACE("truncated");
        check_truncated(blocks, truncated);
    }
    // Documents are parsed while they inflate: the bombs cost time up to the cap, never memory.
    EXPECT_GT(run.max_rss_kib, 0);
    EXPECT_LT(run.max_rss_kib, 512L * 1024) << "peak RSS " << run.max_rss_kib / 1024 << " MiB";
    std::cout << "[ hostile  ] peak RSS of the run " << run.max_rss_kib / 1024 << " MiB\n";
}

// Folders and files the run may not read: as root permissions are not enforced, so the binary runs as nobody.
TEST(HostilePermissions, UnreadableFolderIsPassedOverAndUnreadableFileGivesItsLine) {
    TempDir tmp;
    const fs::path d = tmp.path / "reports";
    const fs::path out_dir = tmp.path / "out";
    fs::create_directories(d / "locked");
    fs::create_directories(out_dir);
    const std::string sample = slurp(SAMPLE_XML);
    put(d / "open.xml", sample);
    put(d / "secret.xml", sample);
    put(d / "locked" / "hidden.xml", sample);
    fs::permissions(d / "secret.xml", fs::perms::none);
    fs::permissions(d / "locked", fs::perms::none);
    fs::permissions(out_dir, fs::perms::all);

    std::optional<uid_t> as;
    fs::path binary = VK_BINARY;
    if (::geteuid() == 0) {
        as = 65534;  // nobody; the binary is copied where that user can reach it
        binary = tmp.path / "velmorakist";
        fs::copy_file(VK_BINARY, binary);
        fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }
    const RunResult r = run_binary({d.string(), "--output", (out_dir / "page.html").string(), "--no-geo", "--no-rdns",
                                    "--no-dns"},
                                   tmp.path, {}, as, binary);
    fs::permissions(d / "locked", fs::perms::owner_all);  // so that the folder can be removed
    if (r.status == 125) GTEST_SKIP() << "could not drop to the user nobody";

    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Found 2 file(s)\u2026\n  \u2192 open.xml\n     4 record(s)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \u2192 secret.xml\n    \u2717 Error reading secret.xml: Permission denied\n     0 record(s)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("hidden.xml"), std::string::npos);
}

/// The lines under each "  → {name}" line of a run, for mail files (which have no closing count line).
std::map<std::string, std::vector<std::string>> mail_blocks(const std::string& out) {
    std::map<std::string, std::vector<std::string>> blocks;
    std::vector<std::string>* open = nullptr;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.starts_with("  \u2192 ")) {
            open = &blocks[line.substr(std::string_view("  \u2192 ").size())];
        } else if (line.empty()) {
            open = nullptr;
        } else if (open) {
            open->push_back(line);
        }
    }
    return blocks;
}

// Hostile mail: each file ends with its own line (or lines), the good mail after them still counts, and the run
// writes its page.
TEST(HostileMail, EachMailFailsAloneAndTheRunGoesOn) {
    using testing::message_with;
    using testing::Part;
    TempDir tmp;
    const fs::path d = tmp.path / "mail";
    fs::create_directories(d);
    const std::string sample = slurp(SAMPLE_XML);

    // 10,000 parts, the report last: past the 1,000 parts a message may have. 998 parts and the report are read.
    {
        std::vector<Part> parts(10000, Part{"text/plain", "", "filler", false});
        parts.push_back({"text/xml", "last.xml", sample});
        put(d / "many-parts.eml", message_with(parts));
        parts.erase(parts.begin(), parts.begin() + 10000 - 997);
        put(d / "most-parts.eml", message_with(parts));
    }
    // Multiparts nested 1,000 deep, a report at the bottom.
    {
        std::string m = "From: a@example.net\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
        for (int i = 0; i < 1000; ++i)
            m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
        m += "Content-Type: text/xml\r\n\r\n" + sample + "\r\n";
        for (int i = 999; i >= 0; --i) m += "--b" + std::to_string(i) + "--\r\n";
        put(d / "deep.eml", m);
    }
    // A base64 attachment that inflates past the cap.
    put(d / "bomb.eml", message_with({{"application/gzip", "bomb.xml.gz", gzip_of(deflate_spaces(1100))}}));
    // Boundaries that never close, one that is cut mid-line, and base64 cut short.
    put(d / "broken-boundary.eml",
        "From: a@example.net\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
        "--outer\r\nContent-Type: multipart/mixed; boundary=\"inner\"\r\n\r\n--inn\r\n"
        "--inner\r\nContent-Type: application/zip; name=\"r.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "UEsDBBQAAAAIA");
    // An mbox of one message that never ends: no closing boundary, no final line end.
    put(d / "unterminated.mbox",
        "From a@example.net Fri Jan  5 00:12:31 2024\nFrom: a@example.net\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"x\"\n\n--x\nContent-Type: text/xml; name=\"u.xml\"\n\n" +
            sample.substr(0, sample.size() / 2));
    // NUL bytes in header names and values, the report still attached.
    put(d / "nul-headers.eml", std::string("From: a@exa\0mple.net\r\nSub\0ject: x\0y\r\n", 38) +
                                   message_with({{"application/gzip", "nul.xml.gz", testing::slurp(SAMPLES / "google.com!example.com!1704153600!1704239999.xml.gz")}}));
    // Attachment names in raw 8-bit Latin-1 and with terminal controls.
    put(d / "names.eml", message_with({{"text/xml", "r\xE9sum\xE9.xml", one_record("3")},
                                       {"text/xml", "\x1b[31mred.xml", one_record("1")}}));
    put(d / "zz-good.eml", message_with({{"text/xml", "good.xml", one_record("2")}}));

    const RunResult run = run_binary({d.string(), "--output", (tmp.path / "page.html").string(), "--no-geo",
                                      "--no-rdns", "--no-dns"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "a name reached the terminal with its control characters";
    EXPECT_NE(run.out.find("\u2713 Done! ("), std::string::npos);
    const auto blocks = mail_blocks(run.out);

    struct Case {
        std::string name;
        std::string line;  // a line of the block, whole, or its start when it ends in "…"
    };
    const std::vector<Case> cases = {
        {"many-parts.eml", "    \u2717 Error reading many-parts.eml: more than 1,000 MIME parts in the message"},
        {"most-parts.eml", "     most-parts.eml \u203a last.xml: 4 record(s)"},
        {"deep.eml", "    \u2717 Error reading deep.eml: parts nested deeper than 64 levels"},
        {"bomb.eml", "    \u2717 Error reading bomb.eml \u203a bomb.xml.gz: document size limit exceeded (more than 1 GiB)"},
        {"broken-boundary.eml", "    \u2717 Error reading broken-boundary.eml \u203a r.zip: \u2026"},
        {"unterminated.mbox", "    \u2717 XML parse error (unterminated.mbox \u203a #1 \u203a u.xml): \u2026"},
        {"nul-headers.eml", "     nul-headers.eml \u203a nul.xml.gz: 4 record(s)"},
        {"names.eml", "     names.eml \u203a ?[31mred.xml: 1 record(s)"},
        {"zz-good.eml", "     zz-good.eml \u203a good.xml: 1 record(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(blocks.contains(c.name)) << run.out;
        const std::vector<std::string>& lines = blocks.at(c.name);
        bool found = false;
        for (const std::string& l : lines) {
            const bool prefix = c.line.ends_with("\u2026");
            const std::string want = prefix ? c.line.substr(0, c.line.size() - std::string("\u2026").size()) : c.line;
            found = found || (prefix ? l.starts_with(want) : l == want);
            EXPECT_TRUE(l.starts_with("    ")) << l;
        }
        EXPECT_TRUE(found) << run.out;
    }
    // The Latin-1 name reaches the console as valid UTF-8.
    const auto& names = blocks.at("names.eml");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with("     names.eml \u203a r")) << names[0];
    EXPECT_TRUE(names[0].ends_with(".xml: 1 record(s)")) << names[0];
    EXPECT_EQ(valid_utf8(names[0]), names[0]) << "a raw Latin-1 byte reached the console";
    std::cout << "[ hostile  ] peak RSS of the mail run " << run.max_rss_kib / 1024 << " MiB\n";
    EXPECT_LT(run.max_rss_kib, 512L * 1024);
}

// The folder an attacker can mail: every bad file fails alone with its own line and the good report is read, with
// one reader or several. Memory and time of the same folder are measured by bench/hostile_bench.cpp.
TEST(HostileFolder, EveryBadFileFailsAloneWhateverTheNumberOfReaders) {
    TempDir tmp;
    const fs::path d = tmp.path / "reports";
    // One bomb that inflates to the cap is enough here; the benchmark reads four.
    const std::vector<testing::HostileFile> bad = testing::write_hostile_folder(d, slurp(SAMPLE_XML), 1);
    for (const unsigned readers : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::to_string(readers) + " reader(s)");
        std::ostringstream out;
        const LoadResult r = load_folder(d, std::nullopt, out, readers);
        const std::string text = out.str();
        EXPECT_EQ(4u, r.records.size()) << text;
        EXPECT_NE(text.find("  \u2192 good.xml\n     4 record(s)\n"), std::string::npos) << text;
        for (const testing::HostileFile& f : bad) {
            const std::string line = "  \u2192 " + f.name + "\n" + f.line;
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
    }
}


// Forged reports aimed at the changes: a look-alike reporter with a huge passing count must neither hide a fall
// of the pass rate nor stand in for a reporter gone quiet, and a mail of reports for look-alike domains must
// neither count as the watched domain nor flood the alerts.
std::string forged_record(std::string_view domain, std::string_view ip, std::int64_t count, bool pass) {
    const std::string result = pass ? "pass" : "fail";
    return "<record><row><source_ip>" + std::string(ip) + "</source_ip><count>" + std::to_string(count) +
           "</count><policy_evaluated><disposition>none</disposition><dkim>" + result + "</dkim><spf>" + result +
           "</spf></policy_evaluated></row><identifiers><header_from>" + std::string(domain) +
           "</header_from></identifiers><auth_results><dkim><domain>" + std::string(domain) + "</domain><result>" +
           result + "</result></dkim></auth_results></record>";
}

std::string forged_xml(std::string_view org, std::string_view email, std::string_view domain, std::string_view id,
                       std::int64_t begin, const std::string& records) {
    return "<?xml version=\"1.0\"?><feedback><report_metadata><org_name>" + std::string(org) + "</org_name><email>" +
           std::string(email) + "</email><report_id>" + std::string(id) + "</report_id><date_range><begin>" +
           std::to_string(begin) + "</begin><end>" + std::to_string(begin + 3599) +
           "</end></date_range></report_metadata><policy_published><domain>" + std::string(domain) +
           "</domain><p>none</p></policy_published>" + records + "</feedback>";
}

std::int64_t today_start() {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now / 86400 * 86400;
}

// Forty days of google.com reports, the last four days none, and in its last three a failing sender.
void quiet_google(const fs::path& folder) {
    fs::create_directories(folder);
    const std::int64_t today = today_start();
    for (int back = 4; back <= 40; ++back) {
        std::string records = forged_record("example.com", "192.0.2.1", 100, true);
        if (back <= 6) records += forged_record("example.com", "198.51.100.7", 60, false);
        const std::string n = std::to_string(back);
        put(folder / ("google-" + n + ".xml"), forged_xml("google.com", "noreply-dmarc-support@google.com",
                                                          "example.com", "g" + n, today - back * 86400, records));
    }
}

TEST(HostileChanges, ForgedReporterHidesNeitherTheFallNorTheSilence) {
    TempDir dir;
    quiet_google(dir.path / "in");
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    put(dir.path / "in" / "forged.xml", forged_xml(" Google.COM ", "dmarc@attacker.test", "example.com", "forged",
                                                   now - 3600, forged_record("example.com", "203.0.113.9", 1000000, true)));
    const RunResult r = run_binary({(dir.path / "in").string(), "--output", (dir.path / "p.html").string(),
                                    "--no-geo", "--no-rdns", "--no-dns", "--alert-exit"});
    EXPECT_EQ(3, r.status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("Nothing changed")) << r.out;
    // 480 real messages at 62.5 %; the forged million counts as those 480 and no more.
    EXPECT_NE(std::string::npos, r.out.find("DMARC pass rate of example.com fell to 81.2% in the last 7 days, from "
                                            "100.0% in the 28 days before (960 messages against 2,800)\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  \u2691  google.com stopped reporting for example.com")) << r.out;
}

TEST(HostileChanges, AMailOfLookAlikeDomainsNeitherCountsNorFloods) {
    TempDir dir;
    quiet_google(dir.path / "in");
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<testing::Part> parts;
    for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(i);
        parts.push_back({"text/xml", "r" + n + ".xml",
                         forged_xml("attacker", "a@attacker.test", "example.com-" + n + ".attacker.test", "f" + n,
                                    now - 3600,
                                    forged_record("example.com-" + n + ".attacker.test",
                                                  "203.0.113." + std::to_string(i % 250), 10, false))});
    }
    put(dir.path / "in" / "flood.eml", testing::message_with(parts));
    vk::testing::LocalHttpServer hook([](const vk::testing::Request&) { return vk::testing::Reply{200, "ok"}; });
    auto flags = [&](const RunResult& r) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = r.out.find("  \u2691  ", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Watching example.com: the look-alikes are other domains.
    const RunResult watched = run_binary({(dir.path / "in").string(), "--output", (dir.path / "p.html").string(),
                                          "--no-geo", "--no-rdns", "--no-dns", "--domain", "example.com",
                                          "--webhook", "http://" + hook.host() + "/hook"});
    ASSERT_EQ(0, watched.status) << watched.out << watched.err;
    const std::string told = watched.out.substr(watched.out.find("What changed"));
    EXPECT_EQ(std::string::npos, told.find("attacker.test")) << told;
    EXPECT_EQ(3u, flags(watched)) << told;  // the failing sender, the fall and the silence
    // Every domain: at most 20 new sources are told, and one line for the rest, in every output alike.
    const RunResult all = run_binary({(dir.path / "in").string(), "--output", (dir.path / "p.html").string(),
                                      "--no-geo", "--no-rdns", "--no-dns", "--webhook",
                                      "http://" + hook.host() + "/hook"});
    ASSERT_EQ(0, all.status) << all.out << all.err;
    EXPECT_NE(std::string::npos, all.out.find("  \u2691  \u2026 and 481 more new sources (481 IPs)\n")) << all.out;
    const std::string page = slurp(dir.path / "p.html");
    EXPECT_NE(std::string::npos, page.find("\u2026 and 481 more new sources (481 IPs)"));
    const auto doc = nlohmann::json::parse(hook.requests().back().body);
    std::size_t news = 0;
    for (const auto& c : doc.at("changes")) news += c.at("kind") == "new_source";
    EXPECT_EQ(21u, news);
}

// ---- Hostile SPF records behind the reported senders ---------------------------------------------------------

// Thousands of failing IPs whose envelope-from domains publish hostile records: one that spells ten questions per
// IP under names of its own (its owner sees each run), and a 50 KB broken one under the analysed domain itself,
// which every IP's path and problem would repeat. The checks stay within their budget and the outputs stay small.
#ifdef __SANITIZE_ADDRESS__
constexpr long RSS_FACTOR = 5;  // AddressSanitizer's shadow memory and quarantine
#else
constexpr long RSS_FACTOR = 1;
#endif

TEST(HostileSpf, PerIpNamesAndHugeRecordsStayBounded) {
    constexpr int PER_DOMAIN = 2000;
    std::string evil_record = "v=spf1";
    for (int i = 0; i < 10; ++i) evil_record += " mx:%{i}.m" + std::to_string(i) + ".evil.test";
    std::string evil_zone = "evil.test. TXT \"" + evil_record + " -all\"\nmx.evil.test. A 192.0.2.1\n";
    for (int i = 0; i < 10; ++i) evil_zone += "*.m" + std::to_string(i) + ".evil.test. MX 10 mx.evil.test.\n";
    std::string broken = "v=spf1 foo:" + std::string(50000, 'x') + " -all", broken_txt;
    for (std::size_t i = 0; i < broken.size(); i += 250) broken_txt += " \"" + broken.substr(i, 250) + "\"";

    TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {{"example.com", "@ TXT \"v=spf1 -all\"\nbounce TXT" + broken_txt + "\n"},
                                     {"test", evil_zone}});
    put(dir.path / "resolv.conf", "nameserver " + nsd.server() + "\n");
    vk::testing::TestPki pki = vk::testing::make_test_pki(dir.path);
    put(dir.path / "answers.json", R"({"resolve": {"example.com": ["v=spf1 -all"]}})");
    vk::testing::FakeServices doh({"--answers", (dir.path / "answers.json").string(), "--cert", pki.cert, "--key", pki.key});
    std::string records;
    for (int i = 0; i < 2 * PER_DOMAIN; ++i) {
        const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                               std::to_string(i % 256);
        records += "<record><row><source_ip>" + ip + "</source_ip><count>1</count><policy_evaluated><disposition>"
                   "none</disposition><dkim>fail</dkim><spf>fail</spf></policy_evaluated></row><identifiers>"
                   "<header_from>example.com</header_from><envelope_from>" +
                   (i % 2 ? std::string("evil.test") : std::string("bounce.example.com")) +
                   "</envelope_from></identifiers><auth_results><spf><domain>x</domain><result>fail</result></spf>"
                   "</auth_results></record>";
    }
    fs::create_directories(dir.path / "reports");
    put(dir.path / "reports" / "r.xml",
        "<feedback><report_metadata><org_name>x.example</org_name><report_id>spf-1</report_id><date_range><begin>"
        "1704067200</begin><end>1704153599</end></date_range></report_metadata><policy_published><domain>"
        "example.com</domain><p>none</p></policy_published>" + records + "</feedback>");

    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "--spf-all-senders" : "default");
        const fs::path json_path = dir.path / "r.json";
        std::vector<std::string> args{(dir.path / "reports").string(), "--domain", "example.com", "--no-geo",
                                      "--no-rdns", "--output", (dir.path / "r.html").string(), "--json",
                                      json_path.string()};
        if (all) args.push_back("--spf-all-senders");
        const RunResult r = run_binary(args, {},
                                       {"VELMORAKIST_DNS_HOST=" + doh.host(), "SSL_CERT_FILE=" + pki.ca,
                                        "VELMORAKIST_RESOLV_CONF=" + (dir.path / "resolv.conf").string(),
                                        "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::uintmax_t json_bytes = fs::file_size(json_path), page_bytes = fs::file_size(dir.path / "r.html");
        std::cout << "[ hostile  ] SPF " << (all ? "all senders" : "default") << ": JSON " << json_bytes / 1024
                  << " KiB, page " << page_bytes / 1024 << " KiB, peak RSS " << r.max_rss_kib / 1024 << " MiB\n";
        // Uncut, each broken-record IP would carry the record twice: 200 MB of JSON.
        EXPECT_LT(json_bytes, 8u << 20);
        EXPECT_LT(page_bytes, 16u << 20);
        EXPECT_LT(r.max_rss_kib, 160L * 1024 * RSS_FACTOR);

        std::ifstream json_in(json_path);
        const nlohmann::json j = nlohmann::json::parse(json_in);
        std::size_t unchecked = 0, evil_checked = 0;
        for (const auto& [ip, row] : j["by_ip"].items()) {
            if (!row.contains("spf_live")) continue;
            const nlohmann::json& live = row["spf_live"];
            if (live["domain"] == "bounce.example.com") {
                EXPECT_EQ(live["result"], "permerror");
                EXPECT_EQ(live["problem"], "SPF record of bounce.example.com: unknown mechanism: foo:" +
                                               std::string(196, 'x') + "\u2026");
                continue;
            }
            ++evil_checked;
            if (live["problem"] == SPF_BUDGET_SPENT) ++unchecked;
        }
        if (!all) {
            EXPECT_EQ(evil_checked, 0u);
            EXPECT_NE(r.out.find("  2000 IP(s) sending for another domain's envelope-from not checked"),
                      std::string::npos) << r.out;
            continue;
        }
        // Ten questions per IP and 10,000 per domain: most of the hostile domain's IPs are left unchecked.
        EXPECT_EQ(evil_checked, static_cast<std::size_t>(PER_DOMAIN));
        EXPECT_GT(unchecked, static_cast<std::size_t>(PER_DOMAIN) / 2);
        EXPECT_NE(r.out.find("  \u26a0  Lookup budget spent: " + std::to_string(unchecked) +
                             " IP(s) not checked (at most 20,000 DNS queries and 32 MiB of answers per run, 10,000 "
                             "and 8 MiB per envelope-from domain)\n"),
                  std::string::npos)
            << r.out;
    }
}

}  // namespace
}  // namespace vk

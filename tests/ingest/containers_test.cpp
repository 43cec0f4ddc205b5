#include "ingest/containers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "hostile_folder.h"
#include "test_util.h"

namespace vk {
namespace {

using testing::fixture;
using testing::gzip_member;
using testing::read_bytes;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ContainerError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Gunzip, MembersPaddingAndTrailingBytes) {
    const std::string good = read_bytes(fixture("good.xml"));
    EXPECT_EQ(good, gunzip(read_bytes(fixture("good.xml.gz"))));
    // Mimecast ends its gzip files with CRLF.
    EXPECT_EQ(good, gunzip(read_bytes(fixture("trailing_crlf.xml.gz"))));
    // Two members with NUL padding between them, then garbage: both members, garbage ignored.
    const std::string padded = gunzip(read_bytes(fixture("padded_members.xml.gz")));
    EXPECT_NE(std::string::npos, padded.find("<source_ip>192.0.2.7</source_ip>"));
    EXPECT_TRUE(padded.ends_with("</feedback>\n"));

    const struct {
        std::string bytes;
        std::string want;
    } cases[] = {
        {gzip_member("a") + gzip_member("b") + gzip_member(""), "ab"},
        {gzip_member("a") + std::string(3, '\0'), "a"},
        {gzip_member("a") + "\x1f", "a"},             // one byte cannot start a header
        {gzip_member("a") + "\x1f\x8a rest", "a"},    // not the gzip magic
        {gzip_member("a") + "\r\n" + gzip_member("b"), "a"},  // everything after garbage is ignored
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, gunzip(c.bytes));
}

TEST(Gunzip, Failures) {
    const std::string whole = gzip_member("<feedback/>");
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {read_bytes(fixture("truncated.xml.gz")), "gzip data is truncated"},
        {whole.substr(0, 5), "gzip data is truncated"},
        {"", "gzip data is truncated"},
        {"<feedback/>", "invalid gzip data: incorrect header check"},
        // A second member that starts like gzip but is cut off is still an error.
        {whole + whole.substr(0, whole.size() - 3), "gzip data is truncated"},
        {whole + "\x1f\x8b\x09rest", "invalid gzip data: unknown compression method"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, error_of([&] { gunzip(c.bytes); }));
}

TEST(Gunzip, SizeCap) {
    const std::string big(100000, 'x');
    const std::string gz = gzip_member(big);
    EXPECT_EQ(big, gunzip(gz, big.size()));
    EXPECT_EQ("document size limit exceeded (more than 99999 bytes)", error_of([&] { gunzip(gz, big.size() - 1); }));
    EXPECT_EQ("document size limit exceeded (more than 150000 bytes)", error_of([&] { gunzip(gz + gz, 150000); }));
}

TEST(Gunzip, FileReadInChunksMatchesMemory) {
    // Members larger than the read chunk, padding that crosses chunk edges, a header split over two reads.
    std::string content1(200000, 'a'), content2(150000, 'b');
    for (std::size_t i = 0; i < content1.size(); i += 7) content1[i] = static_cast<char>('a' + i % 26);
    std::string bytes = gzip_member(content1);
    bytes += std::string(65536 * 2 - bytes.size() % 65536 - 1, '\0');  // the next member starts at a chunk's last byte
    bytes += gzip_member(content2) + "\r\n";
    testing::TempDir dir;
    testing::write_bytes(dir.path / "r.gz", bytes);
    EXPECT_EQ(content1 + content2, gunzip(bytes));
    EXPECT_EQ(content1 + content2, gunzip_file(dir.path / "r.gz"));
    EXPECT_EQ("No such file or directory", error_of([&] { gunzip_file(dir.path / "missing.gz"); }));
    EXPECT_EQ("Is a directory", error_of([&] { gunzip_file(dir.path); }));
}

std::vector<std::pair<std::string, std::string>> members_of(std::string_view zip, std::size_t limit = MAX_DOCUMENT_BYTES) {
    std::vector<std::pair<std::string, std::string>> got;
    read_zip_xml(
        zip, [&](std::string_view name, std::string_view content) { got.emplace_back(name, content); }, limit);
    return got;
}

TEST(ZipReader, XmlMembersInArchiveOrder) {
    const std::string zip = read_bytes(fixture("members.zip"));
    const auto got = members_of(zip);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("a.XML", got[0].first);
    EXPECT_EQ("inner/b.xml", got[1].first);
    EXPECT_NE(std::string::npos, got[1].second.find("192.0.2.11"));

    std::vector<std::string> from_file;
    read_zip_xml_file(fixture("members.zip"), [&](std::string_view name, std::string_view) { from_file.emplace_back(name); });
    EXPECT_EQ((std::vector<std::string>{"a.XML", "inner/b.xml"}), from_file);
}

TEST(ZipReader, Failures) {
    const std::string zip = read_bytes(fixture("bad_member.zip"));
    // Flip a byte inside the first member's stored data: its CRC no longer matches.
    std::string corrupt = zip;
    const std::size_t at = corrupt.find("<feedback><record>");
    ASSERT_NE(std::string::npos, at);
    corrupt[at + 3] = 'X';
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "Not a zip archive"},
        {"PK\x03\x04 not really", "Not a zip archive"},
        {read_bytes(fixture("good.xml.gz")), "Not a zip archive"},
        {corrupt, "bad.xml: CRC error"},
        {zip.substr(0, zip.size() - 30), "Not a zip archive"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, error_of([&] { members_of(c.bytes); }));

    EXPECT_EQ("good.xml: document size limit exceeded (more than 100 bytes)",
              error_of([&] { members_of(zip, 100); }));

    testing::TempDir dir;
    testing::write_bytes(dir.path / "empty.zip", "");
    EXPECT_EQ("Not a zip archive", error_of([&] { read_zip_xml_file(dir.path / "empty.zip", {}); }));
    EXPECT_EQ("Is a directory", error_of([&] { read_zip_xml_file(dir.path, {}); }));
}

// Zips written by streaming tools: a data descriptor after the data (the local header knows only the plain size)
// and Info-ZIP extra fields that say more locally than centrally. unzip reads both, and so must we.
TEST(ZipReader, StreamedArchivesAndDifferingExtraFieldsAreRead) {
    const struct {
        const char* fixture;
        std::string member;
        std::string ip;
    } cases[] = {
        {"streamed_descriptor.zip", "google.com!example.com!1700000000!1700086399.xml", "192.0.2.50"},
        {"differing_extras.zip", "extras.xml", "192.0.2.51"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::vector<std::pair<std::string, std::string>> got;
        EXPECT_EQ("(no error)", error_of([&] { got = members_of(read_bytes(fixture(c.fixture))); }));
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.member, got[0].first);
        EXPECT_TRUE(got[0].second.ends_with("</feedback>\n"));
        EXPECT_NE(std::string::npos, got[0].second.find("<source_ip>" + c.ip + "</source_ip>"));
        std::size_t from_file = 0;
        EXPECT_EQ("(no error)", error_of([&] {
            read_zip_xml_file(fixture(c.fixture), [&](std::string_view, std::string_view content) {
                EXPECT_EQ(got[0].second, content);
                ++from_file;
            });
        }));
        EXPECT_EQ(1u, from_file);
    }
}

// Archives that make one stream count many times, or hold more members than a report ever does, are refused
// before anything is inflated.
TEST(ZipReader, OverlappingAndTooManyMembersAreRefused) {
    using testing::deflated_member;
    using testing::Member;
    using testing::zip_of;
    const Member one = deflated_member("a.xml", "<feedback>" + std::string(5000, ' ') + "</feedback>");
    // A second directory entry that points at the first member's header: libzip finds the names inconsistent.
    Member renamed = one;
    renamed.name = "b.xml";
    renamed.at = 0;
    // The same entry twice: the header agrees with both, and only the spans show the bytes are read twice.
    Member again = one;
    again.at = 0;
    // An entry that points into another member's data rather than at a header of its own.
    Member astray = one;
    astray.name = "c.xml";
    astray.at = 40;
    // A stored member whose data holds the whole of the next member, header and all: each header agrees with the
    // directory, and only the members' spans show that the archive reads the same bytes twice.
    Member inner = deflated_member("b.xml", "<feedback/>");
    const std::string inner_zip = zip_of({inner});
    const std::string inner_record = inner_zip.substr(0, 30 + inner.name.size() + inner.data.size());
    Member outer{"a.xml", inner_record, 0};
    outer.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(inner_record.data()), static_cast<uInt>(inner_record.size())));
    outer.csize = outer.usize = static_cast<std::uint32_t>(inner_record.size());
    inner.at = static_cast<std::uint32_t>(30 + outer.name.size());
    std::vector<Member> fifteen, seventeen;
    for (int i = 0; i < 17; ++i) (i < 16 ? fifteen : seventeen).push_back(deflated_member(std::to_string(i) + ".xml", "<f/>"));
    seventeen.insert(seventeen.begin(), fifteen.begin(), fifteen.end());

    const struct {
        std::string zip;
        std::string error;
    } cases[] = {
        {zip_of({outer, inner}), "zip members overlap (an archive that reuses its bytes)"},
        {zip_of({one, renamed}), "Zip archive inconsistent"},
        {zip_of({one, again}), "zip members overlap (an archive that reuses its bytes)"},
        {zip_of({one, astray}), "Zip archive inconsistent"},
        {zip_of(fifteen), "(no error)"},
        {zip_of(seventeen), "more than 16 members in the archive (17)"},
    };
    for (const auto& c : cases) {
        std::size_t members = 0;
        EXPECT_EQ(c.error, error_of([&] {
            read_zip_xml(c.zip, [&](std::string_view, std::string_view) { ++members; });
        }));
        if (c.error == "(no error)") {
            EXPECT_GT(members, 0u);
        }
    }
}

// The decompressed bytes of a file are counted once for all of its members, whatever each member is.
TEST(ZipReader, OneAllowanceForTheWholeArchive) {
    const std::string doc(60000, 'x');
    const std::string zip = testing::zip_of({testing::deflated_member("a.xml", doc),
                                             testing::deflated_member("b.xml", doc)});
    EXPECT_EQ("(no error)", error_of([&] { read_zip_xml(zip, [](std::string_view, std::string_view) {}, 120000); }));
    EXPECT_EQ("b.xml: document size limit exceeded (more than 119999 bytes)",
              error_of([&] { read_zip_xml(zip, [](std::string_view, std::string_view) {}, 119999); }));
}

// The readers hand a document on in pieces and stop when the reader wants no more: nothing is inflated after.
TEST(Pieces, StreamsStopWhenTheReaderHasEnough) {
    std::string doc;
    for (int i = 0; i < 20000; ++i) doc += "<r>" + std::to_string(i) + "</r>";
    const std::string gz = testing::gzip_member(doc);
    for (std::size_t stop_after : {1u, 3u}) {
        InflateAllowance allowance;
        std::size_t pieces = 0;
        std::string got;
        gunzip_pieces(gz, [&](std::string_view p) {
            got.append(p);
            return ++pieces < stop_after;
        }, allowance);
        EXPECT_EQ(stop_after, pieces);
        EXPECT_EQ(allowance.used, got.size());
        EXPECT_LT(got.size(), doc.size());
        EXPECT_TRUE(doc.starts_with(got));
    }
    InflateAllowance all;
    std::string whole;
    gunzip_pieces(gz, [&](std::string_view p) {
        whole.append(p);
        return true;
    }, all);
    EXPECT_EQ(doc, whole);
}

TEST(ReadBudget, AFileAloneNeverHoldsMoreThanTheWholeBudget) {
    ReadBudget budget;
    budget.limit = 10 << 20;
    {
        BudgetClaim a(&budget, 0);
        claim_more(a, 6 << 20);
        EXPECT_EQ("needs more memory than the reading budget of 10 MiB", error_of([&] { claim_more(a, 5 << 20); }));
        claim_more(a, 4 << 20);
        EXPECT_EQ(std::size_t{10} << 20, budget.held);
        claim_less(a, 3 << 20);
        EXPECT_EQ(std::size_t{7} << 20, budget.held);
    }
    EXPECT_EQ(0u, budget.held);  // given back when the claim ends
}

// A later file waits for room; the oldest file never does, since everything after it waits for its results.
TEST(ReadBudget, LaterFilesWaitAndTheOldestGoesOn) {
    ReadBudget budget;
    budget.limit = 10 << 20;
    BudgetClaim later(&budget, 1);
    claim_more(later, 8 << 20);
    std::atomic<bool> got{false};
    std::thread waiting([&] {
        BudgetClaim next(&budget, 2);
        claim_more(next, 4 << 20);
        got = true;
    });
    BudgetClaim oldest(&budget, 0);
    claim_more(oldest, 6 << 20);  // past the limit, and no wait
    EXPECT_EQ(std::size_t{14} << 20, budget.held);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    claim_less(oldest, 6 << 20);
    claim_less(later, 8 << 20);
    waiting.join();
    EXPECT_TRUE(got);

    // A run that stops wakes a waiting reader with a failure instead of leaving it waiting.
    claim_more(later, 9 << 20);
    std::string error;
    std::thread stopped([&] {
        BudgetClaim next(&budget, 3);
        error = error_of([&] { claim_more(next, 4 << 20); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    budget_stop(budget);
    stopped.join();
    EXPECT_EQ("the run was stopped", error);
}

TEST(ReadFile, WholeFileAndErrors) {
    EXPECT_EQ(read_bytes(fixture("good.xml")), read_file(fixture("good.xml")));
    testing::TempDir dir;
    std::filesystem::create_symlink("loop.xml", dir.path / "loop.xml");
    EXPECT_EQ("Too many levels of symbolic links", error_of([&] { read_file(dir.path / "loop.xml"); }));
    ASSERT_EQ(0, mkfifo((dir.path / "fifo.xml").c_str(), 0600));
    EXPECT_EQ("not a regular file", error_of([&] { read_file(dir.path / "fifo.xml"); }));
}

}  // namespace
}  // namespace vk

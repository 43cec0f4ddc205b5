/*
 * Checks how aggregate reports are found in mail and read, from raw message bytes to the printed
 * text and the kept records. The folder tests build messages in memory, write them to a temporary
 * folder and run load_folder through run_folder; comparing the printed text makes the order of
 * files, parts and warnings part of what is checked. The tests of message caps and of the reading
 * budget also call read_message_reports and read_reports directly, since the failure text and the
 * memory claim are visible on their results. Later tests cover duplicate reports across containers
 * and the choice of a report kind from the first bytes.
 */
#include "ingest/mail.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <sstream>

#include "ingest/load.h"
#include "mail_builder.h"
#include "test_util.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::base64;
using testing::mbox_of;
using testing::message_with;
using testing::Part;
using testing::write_bytes;

/// A report with an organisation, an id (none when empty) and one record of `count` messages.
std::string report(std::string_view id, std::string_view count = "5", std::string_view org = "Mail Provider") {
    // The text depends on the three arguments alone, so two calls with the same arguments give
    // identical bytes. The duplicate tests build on that, above all for reports without an id. No
    // date_range is written.
    return "<?xml version=\"1.0\"?>\n<feedback><report_metadata><org_name>" + std::string(org) + "</org_name>" +
           (id.empty() ? std::string() : "<report_id>" + std::string(id) + "</report_id>") +
           "</report_metadata><policy_published><domain>example.com</domain></policy_published>" +
           testing::record_xml("192.0.2.1", count) + "</feedback>\n";
}

// The archive is built at a path because zip_open works on files, then returned as bytes so that
// it can be attached to a message or written under another name.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
    testing::TempDir dir;
    const fs::path p = dir.path / "z.zip";
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // With 0 as its last argument zip_source_buffer neither copies nor frees the data, and libzip
    // reads it as late as zip_close. The loop must therefore bind references into members; a copy
    // made per turn would be gone before the archive is written.
    for (const auto& [name, data] : members)
        zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
    // Closing is what writes the archive, so the file can be read back only after this call.
    zip_close(z);
    return testing::read_bytes(p);
}

// Returns the printed text and replaces whatever result held, so a test can compare both sides of
// one run.
std::string run_folder(const fs::path& folder, LoadResult& result) {
    std::ostringstream out;
    result = load_folder(folder, std::nullopt, out);
    return out.str();
}

// Eight attachments go in. The PDF and the JPEG leave no line at all, while the broken zip leaves
// an error line and does not stop the parts around it.
TEST(Mail, AttachmentsAreJudgedByTypeNameAndFirstBytes) {
    testing::TempDir dir;
    const std::string gz = testing::gzip_member(report("r1", "3"));
    // The three members cover a suffix in upper case, a member inside a folder, whose path stays
    // in the label, and a .txt member that is passed over without a line.
    const std::string zip = zip_of({{"a.XML", report("z1", "1")}, {"inner/b.xml", report("z2", "1")}, {"c.txt", "x"}});
    write_bytes(dir.path / "m.eml",
                message_with({
                    {"application/gzip", "r1.xml.gz", gz},
                    {"application/octet-stream", "r2.zip", zip},
                    {"text/xml", "", report("r3", "4")},
                    {"application/pdf", "invoice.pdf", "%PDF-1.4"},
                    {"application/octet-stream", "photo.jpg", "\xFF\xD8\xFF\xE0"},
                    // Named .zip, sent as gzip: the bytes decide.
                    {"application/zip", "r4.zip", testing::gzip_member(report("r4", "1"))},
                    {"application/octet-stream", "", testing::gzip_member(report("r5", "2"))},
                    {"application/zip", "broken.zip", "not a zip at all"},
                }));
    LoadResult r;
    const std::string out = run_folder(dir.path, r);
    // Lines follow the order of the parts in the message. Both parts without a name get the same
    // label, so their position is what tells r3 from r5 here.
    EXPECT_EQ("Found 1 file(s)\u2026\n"
              "  \u2192 m.eml\n"
              "     m.eml \u203a r1.xml.gz: 1 record(s)\n"
              "     m.eml \u203a r2.zip::a.XML: 1 record(s)\n"
              "     m.eml \u203a r2.zip::inner/b.xml: 1 record(s)\n"
              "     m.eml \u203a (unnamed part): 1 record(s)\n"
              "     m.eml \u203a r4.zip: 1 record(s)\n"
              "     m.eml \u203a (unnamed part): 1 record(s)\n"
              "    \u2717 Error reading m.eml \u203a broken.zip: Not a zip archive\n",
              out);
    // An assertion, since the lines below index the list. The gzip gives record 0, the two zip
    // members give 1 and 2, and the unnamed text/xml part with its count of 4 gives 3.
    ASSERT_EQ(6u, r.records.size());
    EXPECT_EQ(3, r.records[0].count);
    EXPECT_EQ("m.eml \u203a r1.xml.gz", r.records[0].report->source_file);
    EXPECT_EQ("m.eml \u203a r2.zip::inner/b.xml", r.records[2].report->source_file);
    EXPECT_EQ(4, r.records[3].count);
    EXPECT_EQ(7u, r.file_count);  // reports read, the broken one included
}

TEST(Mail, OtherReportsAndMessagesWithoutReportsArePassedOverWithALine) {
    testing::TempDir dir;
    // Written out by hand because the outer header matters here: multipart/report with
    // report-type=feedback-report, holding a text part, the feedback part and the headers of the
    // failed message.
    const std::string failure =
        "From: a@mail.example.net\r\nSubject: failure\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=feedback-report; boundary=\"fb\"\r\n\r\n"
        "--fb\r\nContent-Type: text/plain\r\n\r\nA failure report.\r\n"
        "--fb\r\nContent-Type: message/feedback-report\r\n\r\nFeedback-Type: auth-failure\r\n\r\n"
        "--fb\r\nContent-Type: text/rfc822-headers\r\n\r\nFrom: x@example.com\r\n\r\n--fb--\r\n";
    // A TLS report's gzip must not be read as an aggregate report.
    const std::string tls = message_with({{"application/tlsrpt+gzip", "tls.json.gz", testing::gzip_member("{}")}});
    // A bare feedback-report part, not inside multipart/report.
    const std::string bare = message_with({{"message/feedback-report", "", "Feedback-Type: auth-failure", false}});
    // The leading letters fix the order in which the files are read, which the single expected
    // string relies on.
    write_bytes(dir.path / "a-failure.eml", failure);
    write_bytes(dir.path / "b-tls.eml", tls);
    write_bytes(dir.path / "c-plain.eml", message_with({}));
    write_bytes(dir.path / "d-bare.eml", bare);
    // A forwarded report: the report is inside an attached message.
    write_bytes(dir.path / "e-forward.eml",
                message_with({{"message/rfc822", "", message_with({{"application/gzip", "fw.xml.gz",
                                                                      testing::gzip_member(report("fw"))}}),
                               false}}));
    LoadResult r;
    const std::string out = run_folder(dir.path, r);
    EXPECT_EQ("Found 5 file(s)\u2026\n"
              "  \u2192 a-failure.eml\n"
              "     a-failure.eml: failure report, not an aggregate report \u2014 passed over\n"
              "  \u2192 b-tls.eml\n"
              "     b-tls.eml: SMTP TLS report, not an aggregate report \u2014 passed over\n"
              "  \u2192 c-plain.eml\n"
              "     c-plain.eml: no aggregate report in this message\n"
              "  \u2192 d-bare.eml\n"
              "     d-bare.eml: failure report, not an aggregate report \u2014 passed over\n"
              "  \u2192 e-forward.eml\n"
              "     e-forward.eml \u203a fw.xml.gz: 1 record(s)\n",
              out);
    // Of the five files listed, the forwarded one alone holds an aggregate report. Messages that
    // are passed over add neither a record nor to file_count.
    EXPECT_EQ(1u, r.records.size());
    EXPECT_EQ(1u, r.file_count);
}

TEST(Mail, MboxMessagesAreNamedByNumberAndMaildirMessagesAreFound) {
    testing::TempDir dir;
    // The counts 2, 3, 7 and 8 differ, so a record shows which message it came from.
    const std::string gz1 = testing::gzip_member(report("m1", "2"));
    const std::string gz3 = testing::gzip_member(report("m3", "3"));
    write_bytes(dir.path / "box.mbox",
                mbox_of({message_with({{"application/gzip", "one.xml.gz", gz1}}),
                         message_with({}, "From here on, no report"),
                         message_with({{"application/gzip", "three.xml.gz", gz3}})}));
    // The suffix makes this a file to read, but without a "From " line it is an error for that
    // file and not an empty mailbox.
    write_bytes(dir.path / "empty.mbox", "no From line here\n");
    const fs::path md = dir.path / "Maildir";
    // A folder has to hold tmp beside cur and new to be taken for a Maildir, so it is made here
    // even though nothing in it is to be read.
    fs::create_directories(md / "tmp");
    write_bytes(md / "cur" / "1700000001.M1.host:2,S", message_with({{"text/xml", "c.xml", report("c1", "7")}}));
    write_bytes(md / "new" / "1700000002.M2.host", message_with({{"text/xml", "n.xml", report("n1", "8")}}));
    // Neither this dot file nor the message in tmp may be read. In a Maildir, tmp holds deliveries
    // that are still being written.
    write_bytes(md / "new" / ".hidden", message_with({{"text/xml", "h.xml", report("h1")}}));
    write_bytes(md / "tmp" / "1700000003.M3.host", message_with({{"text/xml", "t.xml", report("t1")}}));
    // cur and new without tmp: not a Maildir, so only report suffixes count there.
    write_bytes(dir.path / "plain" / "cur" / "x", message_with({{"text/xml", "x.xml", report("x1")}}));
    // With new present as well, tmp is the one folder missing from plain, so that alone decides
    // the case.
    fs::create_directories(dir.path / "plain" / "new");

    LoadResult r;
    const std::string out = run_folder(dir.path, r);
    // Capital M sorts before b, so the Maildir messages come ahead of box.mbox. The message
    // without a report still uses up its number, which is why the third one is #3.
    EXPECT_EQ("Found 4 file(s)\u2026\n"
              "  \u2192 1700000001.M1.host:2,S\n"
              "     1700000001.M1.host:2,S \u203a c.xml: 1 record(s)\n"
              "  \u2192 1700000002.M2.host\n"
              "     1700000002.M2.host \u203a n.xml: 1 record(s)\n"
              "  \u2192 box.mbox\n"
              "     box.mbox \u203a #1 \u203a one.xml.gz: 1 record(s)\n"
              "     box.mbox \u203a #2: no aggregate report in this message\n"
              "     box.mbox \u203a #3 \u203a three.xml.gz: 1 record(s)\n"
              "  \u2192 empty.mbox\n"
              "    \u2717 Error reading empty.mbox: not an mbox file (no \"From \" line)\n",
              out);
    // Records follow the file order: 7 and 8 from the Maildir, then 2 and 3 from the mbox, so the
    // last index holds the 3.
    ASSERT_EQ(4u, r.records.size());
    EXPECT_EQ(7, r.records[0].count);
    EXPECT_EQ(3, r.records[3].count);
}

// A Maildir message may be named anything, so a link there could make any file of the system a message (as root,
// /etc/shadow): links that lead out of the folder are not followed, links inside it are.
TEST(Mail, MaildirLinksOutOfTheFolderAreNotFollowed) {
    testing::TempDir dir;
    // The folder that is loaded lies one level below the temporary one, so that outside.eml can
    // stand next to it and be outside.
    const fs::path root = dir.path / "reports";
    const fs::path md = root / "Maildir";
    fs::create_directories(md / "tmp");
    write_bytes(md / "cur" / "1.M1.host:2,S", message_with({{"text/xml", "c.xml", report("c1", "7")}}));
    // The .txt suffix keeps this file from being picked up by its own name, so its record can come
    // in through the link alone.
    write_bytes(root / "kept" / "inside.eml.txt", message_with({{"text/xml", "i.xml", report("i1", "2")}}));
    write_bytes(dir.path / "outside.eml", message_with({{"text/xml", "o.xml", report("o1", "9")}}));
    fs::create_directories(md / "new");
    // A relative target is resolved from the folder of the link: up from new and from Maildir it
    // arrives in reports, and then in kept. One more ".." leaves reports, as the link 4.M4.host
    // does.
    fs::create_symlink("../../kept/inside.eml.txt", md / "new" / "2.M2.host");
    fs::create_symlink(dir.path / "outside.eml", md / "new" / "3.M3.host");
    fs::create_symlink("../../../outside.eml", md / "new" / "4.M4.host");
    fs::create_symlink("/etc/passwd", md / "new" / "5.M5.host");
    fs::create_symlink("../cur", md / "new" / "6.M6.host");  // a link to a folder inside: read, and fails alone

    LoadResult r;
    const std::string out = run_folder(root, r);
    // The warnings come before the "Found" line because links are judged while the folder is
    // listed. They give the path below the folder, the later lines just the file name. The three
    // refused links are not among the three files found.
    EXPECT_EQ("  \u26a0  Maildir/new/3.M3.host: a link to a file outside the folder \u2014 not followed\n"
              "  \u26a0  Maildir/new/4.M4.host: a link to a file outside the folder \u2014 not followed\n"
              "  \u26a0  Maildir/new/5.M5.host: a link to a file outside the folder \u2014 not followed\n"
              "Found 3 file(s)\u2026\n"
              "  \u2192 1.M1.host:2,S\n"
              "     1.M1.host:2,S \u203a c.xml: 1 record(s)\n"
              "  \u2192 2.M2.host\n"
              "     2.M2.host \u203a i.xml: 1 record(s)\n"
              "  \u2192 6.M6.host\n"
              "    \u2717 Error reading 6.M6.host: Is a directory\n",
              out);
    ASSERT_EQ(2u, r.records.size());
    EXPECT_EQ(2, r.records[1].count);
}

// Caps on one message: each message past them fails alone with its line, before GMime builds its parts.
TEST(Mail, PartsAndSizeOfAMessageAreCapped) {
    // Messages exactly at a cap and just past it are paired, and the mbox files put a failing
    // message between two good ones to show that the reading goes on after it.
    testing::TempDir dir;
    const auto with_parts = [](std::size_t fillers) {
        // The multipart, its text body, the fillers and the report: fillers + 3 parts.
        std::vector<Part> parts(fillers, Part{"text/plain", "", "x", false});
        // The number of fillers also serves as the report id. It keeps the reports that are read
        // here from being duplicates of each other, which would change the record counts.
        parts.push_back({"text/xml", "r.xml", report(std::to_string(fillers))});
        return message_with(parts);
    };
    // Each boundary line followed by a blank line opens a part with no header and no body, so
    // 3,000 parts cost very few bytes.
    const std::string empty_parts = [] {
        std::string m = "From: a@example.net\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
        for (int i = 0; i < 3000; ++i) m += "--b\r\n\r\n";
        return m + "--b--\r\n";
    }();
    // 997 fillers and 3 further parts make exactly 1,000, which is still read; 998 make 1,001 and
    // fail.
    write_bytes(dir.path / "a-997.eml", with_parts(997));
    write_bytes(dir.path / "b-998.eml", with_parts(998));
    write_bytes(dir.path / "c-empty.eml", empty_parts);
    // In an mbox the message past a cap fails alone, whether GMime or the count before it finds it.
    write_bytes(dir.path / "d.mbox", mbox_of({with_parts(1), with_parts(998), with_parts(2)}));
    write_bytes(dir.path / "f.mbox", mbox_of({with_parts(3), empty_parts, with_parts(4)}));
    std::string big = with_parts(1);
    // Adding as many bytes as the cap allows puts the message past it by its own former length,
    // whatever that was.
    big.insert(big.size() - 8, std::string(MAX_MESSAGE_BYTES, 'x'));
    write_bytes(dir.path / "e-big.eml", big);
    // Header fields cost GMime an object each: a flood of them in a small message.
    std::string fields = "From: a@example.net\r\n";
    // The From line and 20,001 fields of five bytes make 20,002 header lines in about 100 kB, far
    // below the size cap, so the line cap is what stops it.
    for (int i = 0; i < 20001; ++i) fields += "X:y\r\n";
    write_bytes(dir.path / "g-headers.eml", fields + "\r\nbody\r\n");

    LoadResult r;
    const std::string out = run_folder(dir.path, r);
    const char* lines[] = {
        "  \u2192 a-997.eml\n     a-997.eml \u203a r.xml: 1 record(s)\n",
        "  \u2192 b-998.eml\n    \u2717 Error reading b-998.eml: more than 1,000 MIME parts in the message\n",
        "  \u2192 c-empty.eml\n    \u2717 Error reading c-empty.eml: more than 1,000 MIME parts in the message\n",
        "  \u2192 d.mbox\n     d.mbox \u203a #1 \u203a r.xml: 1 record(s)\n"
        "    \u2717 Error reading d.mbox \u203a #2: more than 1,000 MIME parts in the message\n"
        "     d.mbox \u203a #3 \u203a r.xml: 1 record(s)\n",
        "  \u2192 f.mbox\n     f.mbox \u203a #1 \u203a r.xml: 1 record(s)\n"
        "    \u2717 Error reading f.mbox \u203a #2: more than 1,000 MIME parts in the message\n"
        "     f.mbox \u203a #3 \u203a r.xml: 1 record(s)\n",
        "  \u2192 e-big.eml\n    \u2717 Error reading e-big.eml: message larger than 64 MiB\n",
        "  \u2192 g-headers.eml\n    \u2717 Error reading g-headers.eml: more than 20,000 header lines in the message\n",
    };
    // Each block is searched for on its own, so a failure names the file concerned. A block still
    // has to match without gaps.
    for (const char* line : lines) EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
    // One record from a-997.eml and two from each mbox.
    EXPECT_EQ(5u, r.records.size());

    // A message given as bytes (from IMAP) holds to the same caps.
    for (const std::string& m : {with_parts(998), empty_parts, big, fields}) {
        // The second argument takes the place of the file name in the error line.
        const FileReports f = read_message_reports(m, "uid 1");
        ASSERT_EQ(0u, f.reports.size());
        // Both possible messages, "more than ..." and "message larger ...", begin with an m, so
        // one prefix covers all four inputs.
        EXPECT_TRUE(f.tail.starts_with("    \u2717 Error reading uid 1: m")) << f.tail;
    }
}

// Decoding a message holds its attachments: its size is claimed from the reading budget before anything is decoded,
// and given back when it is read.
TEST(Mail, AMessageClaimsItsSizeWhileItIsRead) {
    testing::TempDir dir;
    const std::string small = message_with({{"text/xml", "r.xml", report("s1")}});
    // The padding alone is 2 MiB, twice the limit set below, so this message cannot fit even when
    // nothing else is held.
    const std::string large = message_with({{"text/plain", "pad.txt", std::string(2 << 20, 'x')},
                                            {"text/xml", "r.xml", report("l1")}});
    write_bytes(dir.path / "small.eml", small);
    write_bytes(dir.path / "large.eml", large);
    ReadBudget budget;
    budget.limit = 1 << 20;
    {
        // The result owns the claim, and the inner block ends its life. After it, the budget must
        // be back at zero, with nothing left over from the failed read either.
        const FileReports ok = read_reports(dir.path / "small.eml", &budget, 0);
        ASSERT_EQ(1u, ok.reports.size());
        EXPECT_EQ(1u, ok.reports[0].records.size());
        EXPECT_LT(ok.claim.held, small.size());  // the message is given back, its records stay claimed
        const FileReports failed = read_reports(dir.path / "large.eml", &budget, 1);
        EXPECT_TRUE(failed.reports.empty());
        EXPECT_EQ("    \u2717 Error reading large.eml: needs more memory than the reading budget of 1 MiB\n", failed.tail);
    }
    EXPECT_EQ(0u, budget.held);
}

TEST(Duplicates, TheFirstCopyInPathOrderCountsAndLaterOnesAreNamed) {
    testing::TempDir dir;
    // The same report is stored plain, as gzip and inside a mail, so the comparison cannot rest on
    // the bytes of the file.
    const std::string same = report("dup-1", "10");
    write_bytes(dir.path / "a.xml", same);
    write_bytes(dir.path / "b.xml.gz", testing::gzip_member(same));
    // The second attachment repeats the id dup-1 under another organisation and must count: an id
    // identifies a report only together with its sender.
    write_bytes(dir.path / "c.eml", message_with({{"application/gzip", "r.xml.gz", testing::gzip_member(same)},
                                                   {"application/gzip", "other.xml.gz",
                                                    testing::gzip_member(report("dup-1", "1", "Another Org"))}}));
    // The same id twice in one mail, and reports without an id, which are copies only by their content.
    write_bytes(dir.path / "d.eml", message_with({{"text/xml", "x.xml", report("x-2", "1")},
                                                   {"text/xml", "y.xml", report("x-2", "1")}}));
    write_bytes(dir.path / "e.xml", report("", "4"));
    write_bytes(dir.path / "f.xml", report("", "4"));
    LoadResult r;
    const std::string out = run_folder(dir.path, r);
    // A duplicate still gets its usual line, with 0 records, and the warning stands before it. The
    // copy it names may be in another file or earlier in the same mail.
    EXPECT_EQ("Found 6 file(s)\u2026\n"
              "  \u2192 a.xml\n     1 record(s)\n"
              "  \u2192 b.xml.gz\n    \u26a0  duplicate of a.xml \u2014 not counted\n     0 record(s)\n"
              "  \u2192 c.eml\n"
              "    \u26a0  duplicate of a.xml \u2014 not counted\n"
              "     c.eml \u203a r.xml.gz: 0 record(s)\n"
              "     c.eml \u203a other.xml.gz: 1 record(s)\n"
              "  \u2192 d.eml\n"
              "     d.eml \u203a x.xml: 1 record(s)\n"
              "    \u26a0  duplicate of d.eml \u203a x.xml \u2014 not counted\n"
              "     d.eml \u203a y.xml: 0 record(s)\n"
              "  \u2192 e.xml\n     1 record(s)\n"
              "  \u2192 f.xml\n    \u26a0  duplicate of e.xml \u2014 not counted\n     0 record(s)\n",
              out);
    ASSERT_EQ(4u, r.records.size());
    std::int64_t messages = 0;
    for (const ReportRecord& rec : r.records) messages += rec.count;
    // One term for each report kept: a.xml, other.xml.gz, x.xml and e.xml. Counting a copy would
    // raise the sum.
    EXPECT_EQ(10 + 1 + 1 + 4, messages);
    // Eight reports are read, but the four copies are left out of this number as well.
    EXPECT_EQ(4u, r.file_count);
}

// The members of a zip on disk share one summary line, unlike those in a mail, so the warning
// about b.xml is where the name of the single member shows.
TEST(Duplicates, AZipMemberIsNamedByItsLabel) {
    testing::TempDir dir;
    const std::string first = report("z-1", "6");
    write_bytes(dir.path / "a.zip", zip_of({{"one.xml", first}, {"two.xml", report("z-2", "1")}}));
    write_bytes(dir.path / "b.xml", first);
    LoadResult r;
    const std::string out = run_folder(dir.path, r);
    EXPECT_EQ("Found 2 file(s)\u2026\n"
              "  \u2192 a.zip\n     2 record(s)\n"
              "  \u2192 b.xml\n    \u26a0  duplicate of a.zip::one.xml \u2014 not counted\n     0 record(s)\n",
              out);
    EXPECT_EQ(2u, r.records.size());
    // Counted per report: two members of a.zip, and nothing for the duplicate.
    EXPECT_EQ(2u, r.file_count);
}

TEST(Sniff, FirstBytes) {
    // The second case is how an archive without members begins. It is given with its length, since
    // a view made from a plain literal would end at the first zero byte.
    const struct {
        std::string_view bytes;
        ReportKind want;
    } cases[] = {
        {"PK\x03\x04rest", ReportKind::zip},
        {std::string_view("PK\x05\x06\0\0", 6), ReportKind::zip},
        {"\x1f\x8b\x08", ReportKind::gzip},
        {"<?xml version='1.0'?>", ReportKind::xml},
        {"\xEF\xBB\xBF  \r\n<feedback>", ReportKind::xml},
        {"\xFF\xFE<\0", ReportKind::xml},
        {"%PDF-1.4", ReportKind::none},
        {"", ReportKind::none},
        {"   ", ReportKind::none},
    };
    // A byte order mark and white space before the first "<" are skipped, but white space alone is
    // no sign of XML.
    for (const auto& c : cases) EXPECT_EQ(c.want, sniff_report_kind(c.bytes)) << c.bytes;
}

}  // namespace
}  // namespace vk

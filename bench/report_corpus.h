// Synthetic DMARC report folders for the benchmarks, and the bare expat pass that is their parsing floor.
#pragma once

#include <expat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/containers.h"
#include "ingest/report_files.h"

namespace vk::bench {

namespace fs = std::filesystem;

inline std::string gzip_bytes(const std::string& text) {
    z_stream zs{};
    // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer instead of the
    // zlib wrapper, which is what a .gz file needs.
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is an upper limit for compressing the whole input in one call, so the single
    // deflate with Z_FINISH below needs no loop for more output space.
    std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 64, '\0');
    // The cast only satisfies zlib's non-const pointer type; deflate reads the input and does not
    // write to it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // The buffer was sized for the worst case; without this cut, padding zeros would follow the
    // gzip trailer.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline void write_zip(const fs::path& path, const std::string& member, const std::string& text) {
    int err = 0;
    // ZIP_TRUNCATE drops the contents of an archive already at this path, so a repeated write
    // leaves one member, not two.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // The final 0 leaves ownership of the buffer with the caller: libzip neither copies nor frees
    // it.
    zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
    zip_file_add(za, member.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_close(za);  // compresses and writes while `text` is still alive
}

// make_report and generate pick entries with % 10, so the list must keep at least ten. The first
// six characters also go into file names, so they must be valid there.
inline const char* const ORGS[] = {"google.com", "Yahoo! Inc.", "Outlook.com", "Mail.Ru", "GMX", "AOL", "Fastmail Pty Ltd",
                            "Amazon SES", "Zoho", "Mimecast"};
// Indexed with % 4 in make_report and generate; change the length and both places must follow.
inline const char* const DOMAINS[] = {"example.com", "example.org", "shop.example.co.uk", "news.example.net"};

/// One report of about `records` records, in the shape real reporters send; `ip_pool` IPs when not 0, else random.
inline std::string make_report(std::mt19937& rng, int index, int records, bool namespaced, unsigned ip_pool = 0) {
    std::ostringstream x;
    const char* org = ORGS[index % 10];
    const char* domain = DOMAINS[index % 4];
    // Each index moves the report one day on and wraps after 365: index 1 begins at 1700086400,
    // and index 365 shares its day with index 0. The end is 86399 seconds later, just before the
    // next day's begin.
    const long begin = 1700000000L + 86400L * (index % 365);
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feedback"
      << (namespaced ? " xmlns=\"urn:ietf:params:xml:ns:dmarc-2.0\"" : "") << ">\n"
      << "  <version>1.0</version>\n  <report_metadata>\n    <org_name>" << org << "</org_name>\n"
      << "    <email>noreply-dmarc-support@" << domain << "</email>\n"
      << "    <extra_contact_info>https://support.example/dmarc</extra_contact_info>\n"
      << "    <report_id>" << 10000000000000000ULL + static_cast<unsigned long long>(rng()) << "</report_id>\n"
      << "    <date_range>\n      <begin>" << begin << "</begin>\n      <end>" << begin + 86399 << "</end>\n"
      << "    </date_range>\n  </report_metadata>\n  <policy_published>\n    <domain>" << domain << "</domain>\n"
      << "    <adkim>r</adkim>\n    <aspf>r</aspf>\n    <p>quarantine</p>\n    <sp>none</sp>\n    <pct>100</pct>\n"
      << "  </policy_published>\n";
    // Each record draws from rng in a fixed order: address, pass or fail, then count. Adding or
    // moving a draw changes all the data that follows, and figures can no longer be compared with
    // earlier ones.
    for (int r = 0; r < records; ++r) {
        // With a pool, source IPs repeat across reports as they do for a real domain's senders.
        const unsigned ip = ip_pool ? 0xC6120000u + rng() % ip_pool : static_cast<unsigned>(rng());
        // About three records in four pass. This one flag sets the disposition, the evaluated
        // results and the domain's own DKIM and SPF results, so they agree within a record.
        const bool pass = rng() % 4 != 0;
        x << "  <record>\n    <row>\n      <source_ip>" << (ip >> 24) << '.' << ((ip >> 16) & 255) << '.'
          << ((ip >> 8) & 255) << '.' << (ip & 255) << "</source_ip>\n      <count>" << 1 + rng() % 500
          << "</count>\n      <policy_evaluated>\n        <disposition>" << (pass ? "none" : "quarantine")
          << "</disposition>\n        <dkim>" << (pass ? "pass" : "fail") << "</dkim>\n        <spf>"
          << (pass ? "pass" : "fail") << "</spf>\n      </policy_evaluated>\n    </row>\n    <identifiers>\n"
          << "      <header_from>" << domain << "</header_from>\n      <envelope_from>bounce." << domain
          << "</envelope_from>\n    </identifiers>\n    <auth_results>\n      <dkim>\n        <domain>" << domain
          << "</domain>\n        <selector>selector" << r % 3 << "</selector>\n        <result>"
          << (pass ? "pass" : "fail") << "</result>\n      </dkim>\n";
        // Records 0, 3, 6 and so on carry a second signature from another domain. It passes even
        // where the record fails, so a parser meets repeated dkim elements with differing results.
        if (r % 3 == 0)
            x << "      <dkim>\n        <domain>esp-mailer.net</domain>\n        <selector>k1</selector>\n"
              << "        <result>pass</result>\n      </dkim>\n";
        x << "      <spf>\n        <domain>bounce." << domain << "</domain>\n        <scope>mfrom</scope>\n"
          << "        <result>" << (pass ? "pass" : "softfail") << "</result>\n      </spf>\n    </auth_results>\n"
          << "  </record>\n";
    }
    x << "</feedback>\n";
    return x.str();
}

/// The text without the spaces that start its lines.
inline std::string unindent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool line_start = true;
    for (char c : text) {
        // line_start stays true while spaces are skipped, so a whole run of indentation goes.
        // Spaces after the first other character of a line are kept, as in "Yahoo! Inc.".
        if (line_start && c == ' ') continue;
        line_start = c == '\n';
        out.push_back(c);
    }
    return out;
}

// Totals over the uncompressed documents, whatever container each is written in. Benchmarks divide
// by them for MB/s and bytes per record.
struct Corpus {
    std::size_t xml_bytes = 0;
    std::size_t largest = 0;
    std::size_t records = 0;
};

/// Writes `reports` reports under `dir` in 20 sub-folders, as .xml, .xml.gz and .zip in turn; each holds
/// `per_report` records when not 0, else mostly 20-120 with a big one now and then.
inline Corpus generate(const fs::path& dir, int reports, unsigned ip_pool = 0, int per_report = 0) {
    // The fixed seed makes the same arguments yield the same documents, so runs can be compared.
    std::mt19937 rng(12345);
    Corpus c;
    for (int i = 0; i < reports; ++i) {
        // Mostly 20-120 records; every 200th report is a big one.
        const int records = per_report > 0 ? per_report : i % 200 == 7 ? 2000 : 20 + static_cast<int>(rng() % 100);
        // One report in ten declares the XML namespace, so both forms appear in the folder.
        std::string doc = make_report(rng, i, records, i % 10 == 3, ip_pool);
        // Reports of a fixed size come without indentation, as several large reporters write them.
        if (per_report > 0) doc = unindent(doc);
        // Measured after unindent, so the totals match the text that is really written.
        c.xml_bytes += doc.size();
        c.largest = std::max(c.largest, doc.size());
        c.records += static_cast<std::size_t>(records);
        // The index in both timestamps makes each name unique. For i = 1 the stem is
        // "Yahoo!!example.org!1700000001!1700086400"; the doubled mark comes from the
        // six-character cut of the organisation.
        const std::string stem = std::string(ORGS[i % 10]).substr(0, 6) + "!" + DOMAINS[i % 4] + "!" +
                                 std::to_string(1700000000 + i) + "!" + std::to_string(1700086399 + i);
        const fs::path sub = dir / ("batch" + std::to_string(i % 20));
        fs::create_directories(sub);
        // 3 and 20 share no factor, so the sub-folders get a mix of kinds: batch0 receives i = 0
        // as .xml, 20 as .zip and 40 as .xml.gz.
        switch (i % 3) {
            case 0:
                // The temporary stream closes at the end of this statement, which flushes the file
                // before anything reads it.
                std::ofstream(sub / (stem + ".xml"), std::ios::binary) << doc;
                break;
            case 1:
                std::ofstream(sub / (stem + ".xml.gz"), std::ios::binary) << gzip_bytes(doc);
                break;
            default:
                write_zip(sub / (stem + ".zip"), stem + ".xml", doc);
                break;
        }
    }
    return c;
}

inline void XMLCALL no_start(void*, const XML_Char*, const XML_Char**) {}
inline void XMLCALL no_end(void*, const XML_Char*) {}
inline void XMLCALL no_text(void*, const XML_Char*, int) {}

/// The floor: expat with empty handlers over one document.
inline void bare_expat(const std::string& doc, bool namespaces = false) {
    // In namespace mode expat joins the URI and the local name with this separator; \x01 cannot
    // occur in XML 1.0 text, so it cannot clash with a name.
    XML_Parser p = namespaces ? XML_ParserCreateNS(nullptr, '\x01') : XML_ParserCreate(nullptr);
    XML_SetElementHandler(p, no_start, no_end);
    XML_SetCharacterDataHandler(p, no_text);
    // The document goes in as one final buffer. Its length is passed as an int, so a document must
    // stay below 2 GiB.
    XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    XML_ParserFree(p);
}

/// Every document of the folder, decompressed, in listing order.
inline std::vector<std::string> read_documents(const fs::path& dir) {
    std::vector<std::string> docs;
    // The walk must be recursive because generate puts its files in batch sub-folders. The listing
    // order is unspecified, so don't match documents to report indexes.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const fs::path& p = e.path();
        switch (vk::report_kind(p.filename().string())) {
            case vk::ReportKind::xml:
                docs.push_back(vk::read_file(p));
                break;
            case vk::ReportKind::gzip:
                docs.push_back(vk::gunzip_file(p));
                break;
            case vk::ReportKind::zip:
                // emplace_back copies the view into a string of its own, so the document outlives
                // the callback.
                vk::read_zip_xml_file(p, [&](std::string_view, std::string_view d) { docs.emplace_back(d); });
                break;
            // generate writes none of these kinds. Naming them instead of using a default lets the
            // compiler warn when a new kind is added.
            case vk::ReportKind::none:
            case vk::ReportKind::eml:
            case vk::ReportKind::mbox:
                break;
        }
    }
    return docs;
}

}  // namespace vk::bench

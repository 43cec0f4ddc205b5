// Builds hostile report files at run time (bombs, archives that lie, mail of a million parts) for tests and benchmarks.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vk::testing {

inline constexpr std::uint32_t MIB = 1u << 20;

inline void put(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void le16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 255));
    s.push_back(static_cast<char>((v >> 8) & 255));
}
inline void le32(std::string& s, std::uint32_t v) {
    le16(s, v & 0xffff);
    le16(s, v >> 16);
}

inline std::string raw_deflate(std::string_view in, int flush_mode = Z_FINISH) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, flush_mode);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

/// Raw deflate data with its checksum and size.
struct Deflated {
    std::string data;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
};

/// Raw deflate data of `head`, then `block` repeated `times`. Each piece is compressed behind a full flush, which
/// makes it independent of what came before, so the inflated bytes are never held by whoever builds them.
inline Deflated deflate_repeated(std::string_view head, std::string_view block, std::uint32_t times) {
    Deflated d;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    d.data = raw_deflate(head, Z_FULL_FLUSH);
    const std::string packed = raw_deflate(block, Z_FULL_FLUSH);
    const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    for (std::uint32_t i = 0; i < times; ++i) {
        d.data += packed;
        crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));
    }
    d.data += raw_deflate({});  // the final, empty block
    d.crc = static_cast<std::uint32_t>(crc);
    d.size = static_cast<std::uint32_t>(head.size() + std::uint64_t{block.size()} * times);
    return d;
}

/// Raw deflate data of `mib` MiB of zeros.
inline Deflated deflate_zeros(std::uint32_t mib) { return deflate_repeated({}, std::string(MIB, '\0'), mib); }

/// A well-formed start and then `mib` MiB of white space inside the root element: a bomb that the XML parser must
/// read to the end, unlike zeros, which it refuses at the first byte.
inline Deflated deflate_spaces(std::uint32_t mib) { return deflate_repeated("<feedback>", std::string(MIB, ' '), mib); }

inline std::string gzip_of(const Deflated& d) {
    std::string s("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    s += d.data;
    le32(s, d.crc);
    le32(s, d.size);
    return s;
}

/// One zip member as the archive describes it; the sizes are whatever the archive claims.
struct Member {
    std::string name;
    std::string data;
    std::uint16_t method = 0;  // 0 stored, 8 deflated
    std::uint32_t crc = 0;
    std::uint32_t csize = 0;
    std::uint32_t usize = 0;
    std::uint32_t at = UINT32_MAX;  ///< with a value: the directory points at this offset and no data is written
};

inline Member deflated_member(std::string name, std::string_view content) {
    Member m{std::move(name), raw_deflate(content), 8};
    m.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    m.csize = static_cast<std::uint32_t>(m.data.size());
    m.usize = static_cast<std::uint32_t>(content.size());
    return m;
}

/// A zip archive written field by field, so that it can say anything about its members.
inline std::string zip_of(const std::vector<Member>& members) {
    std::string out, central;
    for (const Member& m : members) {
        const bool own = m.at == UINT32_MAX;
        const auto offset = own ? static_cast<std::uint32_t>(out.size()) : m.at;
        for (std::string* s : {&out, &central}) {
            const bool c = s == &central;
            if (!c && !own) continue;
            le32(*s, c ? 0x02014b50 : 0x04034b50);
            if (c) le16(*s, 20);  // made by
            le16(*s, 20);         // needed
            le16(*s, 0x0800);     // names are UTF-8
            le16(*s, m.method);
            le16(*s, 0);     // time
            le16(*s, 0x21);  // 1980-01-01
            le32(*s, m.crc);
            le32(*s, m.csize);
            le32(*s, m.usize);
            le16(*s, static_cast<std::uint32_t>(m.name.size()));
            le16(*s, 0);  // extra
            if (c) {
                le16(*s, 0);  // comment
                le16(*s, 0);  // disk
                le16(*s, 0);  // internal attributes
                le32(*s, 0);  // external attributes
                le32(*s, offset);
            }
            *s += m.name;
        }
        if (own) out += m.data;
    }
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    le32(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    le16(out, static_cast<std::uint32_t>(members.size()));
    le16(out, static_cast<std::uint32_t>(members.size()));
    le32(out, static_cast<std::uint32_t>(central.size()));
    le32(out, cd_offset);
    le16(out, 0);
    return out;
}

/// One bad file of the attacker's folder and the start of the line it must give.
struct HostileFile {
    std::string name;
    std::string line;
};

/// The line that a file failing to be read gives.
inline HostileFile failing(std::string name, std::string_view error) {
    std::string line = "    \u2717 Error reading " + name + ": ";
    line += error;
    return {std::move(name), std::move(line)};
}

/// Writes the folder an attacker can mail, next to `good` (a real report, written as good.xml): a mail of a million
/// empty MIME parts, four gzip bombs, a gzip of 4.5 million tiny records, gzips of deeply nested elements and of one
/// huge attribute, a zip whose sixteen directory entries all point at one 50 MiB stream, a zip of too many members,
/// and a gzip whose report id of 4 MiB comes before 500 records. The first `space_bombs` bombs inflate white space
/// inside the root, which the parser must read to the cap; the others inflate zeros, which it refuses at once.
/// Returns the bad files with the line each must give.
inline std::vector<HostileFile> write_hostile_folder(const std::filesystem::path& dir, std::string_view good,
                                                     int space_bombs = 4) {
    std::filesystem::create_directories(dir);
    put(dir / "good.xml", good);
    std::vector<HostileFile> bad;

    // 7 MB of mail: one million empty parts.
    {
        std::string m = "From: a@example.net\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
        m.reserve(m.size() + 7 * 1000000 + 16);
        for (int i = 0; i < 1000000; ++i) m += "--b\r\n\r\n";
        m += "--b--\r\n";
        put(dir / "parts.eml", m);
        bad.push_back(failing("parts.eml", "more than 1,000 MIME parts in the message"));
    }
    // Four bombs of about a megabyte, each inflating past the 1 GiB a file may give.
    const Deflated spaces = deflate_spaces(1100);
    const Deflated zeros = space_bombs < 4 ? deflate_zeros(1100) : Deflated{};
    for (int i = 1; i <= 4; ++i) {
        const std::string name = std::string("bomb").append(std::to_string(i)).append(".xml.gz");
        put(dir / name, gzip_of(i <= space_bombs ? spaces : zeros));
        if (i <= space_bombs)
            bad.push_back(failing(name, "document size limit exceeded (more than 1 GiB)"));
        else
            bad.push_back({name, "    \u2717 XML parse error (" + name + "): not well-formed (invalid token): line 1"});
    }
    // 4.5 million records of a few bytes each, 1,000 different ones repeated.
    {
        std::string block;
        for (int i = 0; i < 1000; ++i)
            block += "<record><row><source_ip>10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                     "</source_ip><count>1</count></row></record>";
        const std::string head = "<feedback><report_metadata><org_name>tiny</org_name><report_id>tiny</report_id>"
                                 "</report_metadata><policy_published><domain>example.com</domain></policy_published>";
        put(dir / "tiny.xml.gz", gzip_of(deflate_repeated(head, block, 4500)));
        bad.push_back(failing("tiny.xml.gz", "more than 250,000 records in one report"));
    }
    // What the XML parser itself would hold: a million open elements, and one attribute of a gigabyte.
    {
        std::string opens;
        for (std::uint32_t i = 0; i < MIB / 3; ++i) opens += "<a>";
        put(dir / "nested.xml.gz", gzip_of(deflate_repeated("<feedback>", opens, 20)));
        bad.push_back(failing("nested.xml.gz", "elements nested deeper than 200,000 levels"));
        put(dir / "attribute.xml.gz", gzip_of(deflate_repeated("<feedback a='", std::string(MIB, 'a'), 1100)));
        bad.push_back(failing("attribute.xml.gz", "needs more memory than the reading budget of 256 MiB"));
    }
    // Sixteen directory entries, as many as an archive may have, that all point at one stream of 50 MiB.
    {
        const Deflated stream = deflate_spaces(50);
        std::vector<Member> members;
        members.push_back({"m0.xml", stream.data, 8, stream.crc, static_cast<std::uint32_t>(stream.data.size()),
                           stream.size});
        for (int i = 1; i < 16; ++i) {
            Member again = members[0];
            again.name = std::string("m").append(std::to_string(i)).append(".xml");
            again.at = 0;
            members.push_back(again);
        }
        put(dir / "overlap.zip", zip_of(members));
        bad.push_back(failing("overlap.zip", "zip members overlap (an archive that reuses its bytes)"));
    }
    {
        std::vector<Member> members;
        for (int i = 0; i < 17; ++i)
            members.push_back(deflated_member(std::string("r").append(std::to_string(i)).append(".xml"), "<feedback/>"));
        put(dir / "members.zip", zip_of(members));
        bad.push_back(failing("members.zip", "more than 16 members in the archive (17)"));
    }
    // A report id of 4 MiB and 500 records: each record's row would carry its own copy of the id.
    {
        std::string records;
        for (int i = 0; i < 500; ++i)
            records += "<record><row><source_ip>10.1.0." + std::to_string(i % 250) + "</source_ip><count>1</count>"
                       "</row></record>";
        const std::string head = "<feedback><report_metadata><org_name>long</org_name><report_id>";
        const std::string tail = "</report_id></report_metadata>" + records + "</feedback>";
        Deflated d = deflate_repeated(head, std::string(MIB, 'i'), 4);
        d.data.resize(d.data.size() - raw_deflate({}).size());  // reopen the stream for the tail
        d.data += raw_deflate(tail);
        d.crc = static_cast<std::uint32_t>(crc32_combine(d.crc, crc32(0, reinterpret_cast<const Bytef*>(tail.data()),
                                                                         static_cast<uInt>(tail.size())),
                                                         static_cast<z_off_t>(tail.size())));
        d.size += static_cast<std::uint32_t>(tail.size());
        put(dir / "long-id.xml.gz", gzip_of(d));
        bad.push_back(failing("long-id.xml.gz", "report_id longer than 1024 bytes"));
    }
    return bad;
}

}  // namespace vk::testing

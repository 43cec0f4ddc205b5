// Helpers shared by the ingestion tests: fixtures, temporary folders and in-test gzip.
#pragma once

#include "temp_dir.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vk::testing {

// Resolves `name` under the `ingest` folder of `VK_FIXTURES`, a macro that must be defined
// wherever this header is compiled. An absolute `name` would replace that prefix.
inline std::filesystem::path fixture(std::string_view name) {
    return std::filesystem::path(VK_FIXTURES) / "ingest" / name;
}

// Binary mode keeps CRLF and compressed bytes unchanged. A file that can't be opened reads as an
// empty string.
inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders first, because `ofstream` won't; an existing file is truncated.
inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// One gzip member holding `text`.
inline std::string gzip_member(std::string_view text) {
    z_stream zs{};
    // 15 is the 32 KiB window; adding 16 selects a gzip header and trailer instead of zlib's.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // Sized for the worst case, so a single `Z_FINISH` call can complete; `total_out` later trims
    // the excess.
    std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // Checked after `deflateEnd`, so throwing doesn't leak the zlib state.
    if (ret != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

/// A small report: `records` is inserted as the body of <feedback> after the metadata.
inline std::string report_xml(std::string_view records, std::string_view domain = "example.com") {
    // `records` and `domain` go in unescaped, so markup in them stays markup. The range spans
    // 86399 seconds, one day with an inclusive end.
    return "<?xml version=\"1.0\"?>\n<feedback><report_metadata><org_name>Org</org_name>"
           "<date_range><begin>1700000000</begin><end>1700086399</end></date_range></report_metadata>"
           "<policy_published><domain>" +
           std::string(domain) + "</domain></policy_published>" + std::string(records) + "</feedback>\n";
}

/// A record with a source IP and a count text.
inline std::string record_xml(std::string_view ip, std::string_view count) {
    // `count` is text, so non-numeric or oversized values can be written too.
    return "<record><row><source_ip>" + std::string(ip) + "</source_ip><count>" + std::string(count) +
           "</count></row></record>";
}

}  // namespace vk::testing

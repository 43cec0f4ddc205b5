// Fuzz target: the report parser fed in pieces cut at places the input chooses; what the pieces give must be exactly
// what the whole document gives, or the target stops.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include "ingest/parse.h"

namespace {

/// The records' fields, the lines written and any failure, as one text.
template <typename Parse>
std::string outcome(Parse parse) {
    std::ostringstream out;
    std::string text;
    try {
        for (const vk::ReportRecord& r : parse(out)) {
            const vk::ReportMeta& m = *r.report;
            text += m.reporting_org + '|' + m.report_id + '|' + m.date + '|' + m.published_domain + '|' +
                    std::string(r.header_from) + '|' + std::string(r.source_ip) + '|' + std::to_string(r.count) + '|' +
                    std::string(r.disposition) + '|' + std::to_string(r.spf_aligned) + std::to_string(r.dkim_aligned);
            for (const auto& a : r.spf_details) text += "|s" + std::string(a.domain) + std::string(a.result);
            for (const auto& a : r.dkim_details) text += "|d" + std::string(a.domain) + std::string(a.result);
            text += '\n';
        }
    } catch (const std::exception& e) {
        text += std::string("failure: ") + e.what();
    }
    return text + out.str();
}

}  // namespace

// The first two bytes set the cutting: a seed for the piece lengths and their largest size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::uint32_t state = data[0] * 2654435761u + 1;
    const std::size_t max_piece = 1 + data[1] % 64;
    const std::string_view doc(reinterpret_cast<const char*>(data) + 2, size - 2);

    const std::string whole = outcome([&](std::ostream& out) { return vk::parse_xml(doc, "fuzz.xml", out); });
    const std::string pieces = outcome([&](std::ostream& out) {
        vk::ReportParsePtr p = vk::start_report("fuzz.xml");
        for (std::size_t at = 0; at < doc.size();) {
            state = state * 1103515245u + 12345u;
            const std::size_t n = std::min(doc.size() - at, 1 + (state >> 16) % max_piece);
            if (!vk::parse_piece(*p, doc.substr(at, n))) break;
            at += n;
        }
        return vk::finish_report(*p, out);
    });
    if (whole != pieces) std::abort();
    return 0;
}

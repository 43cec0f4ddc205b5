/*
 * Sorts files into container kinds by suffix alone and gives paths a component-wise order; neither
 * function opens a file.
 */
#include "ingest/report_files.h"

#include <string>

#include "common/text.h"

namespace vk {

ReportKind report_kind(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // "report." and ".xml" have no usable suffix and give none; "a.xml.gz" is judged by ".gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return ReportKind::none;
    const std::string suffix = lower_ascii(file_name.substr(dot));
    if (suffix == ".xml") return ReportKind::xml;
    if (suffix == ".gz" || suffix == ".gzip") return ReportKind::gzip;
    if (suffix == ".zip") return ReportKind::zip;
    if (suffix == ".eml") return ReportKind::eml;
    if (suffix == ".mbox") return ReportKind::mbox;
    return ReportKind::none;
}

bool path_less(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
#ifdef _WIN32
        // Case is folded here, so two paths differing only in ASCII case are equal: neither is
        // less.
        const std::string ca = lower_ascii(ia->string());
        const std::string cb = lower_ascii(ib->string());
#else
        const std::string ca = ia->string();
        const std::string cb = ib->string();
#endif
        // std::string compares as unsigned bytes, and a prefix sorts first.
        const int cmp = ca.compare(cb);
        if (cmp != 0) return cmp < 0;
    }
    // All shared components are equal here: "a/b" comes before "a/b/c", and equal paths give
    // false, as a sort needs.
    return ia == a.end() && ib != b.end();
}

}  // namespace vk

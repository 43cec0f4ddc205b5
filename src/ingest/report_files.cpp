/*
 * Classifies a file name by its suffix and orders paths component by component, folding only the
 * ASCII letters A to Z so that the locale cannot change either result.
 */
#include "ingest/report_files.h"

#include <string>

namespace vk {

ReportKind report_kind(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    // A dot at either end selects nothing, so ".xml" and "report." give none, while "a.xml.GZ" is
    // cut at its last dot and gives gzip.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return ReportKind::none;
    std::string suffix(file_name.substr(dot));
    for (char& c : suffix)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
        std::string ca = ia->string();
        std::string cb = ib->string();
#ifdef _WIN32
        for (std::string* s : {&ca, &cb})
            for (char& c : *s)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
        // std::string compares as unsigned bytes, and a prefix sorts first.
        const int cmp = ca.compare(cb);
        if (cmp != 0) return cmp < 0;
    }
    // Reached when no shared component differs: "a/b" sorts before "a/b/c", and equal paths give
    // false both ways, as std::sort needs.
    return ia == a.end() && ib != b.end();
}

}  // namespace vk

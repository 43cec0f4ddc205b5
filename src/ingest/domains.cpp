#include "ingest/domains.h"

#include <libpsl.h>

#include "common/text.h"

namespace vk {
namespace {

std::string_view strip_leading_at(std::string_view s) {
    while (!s.empty() && s.front() == '@') s.remove_prefix(1);
    return s;
}

std::string normalise(std::string_view d) {
    const std::string lower = lower_text(d);
    return std::string(strip_leading_at(trim_space(lower)));
}

}  // namespace

std::string org_domain(std::string_view fqdn) {
    std::string name = normalise(fqdn);
    while (!name.empty() && name.back() == '.') name.pop_back();
    // libpsl reads C strings; a name with a NUL inside has no registrable domain we could trust.
    if (name.empty() || name.find('\0') != std::string::npos) return name;
    const char* reg = psl_registrable_domain(psl_builtin(), name.c_str());
    if (reg == nullptr) return name;
    return std::string(reg);
}

bool domains_align(std::string_view d1, std::string_view d2, bool strict) {
    const std::string a = normalise(d1);
    const std::string b = normalise(d2);
    // An empty identifier names no domain, so it aligns with nothing (not even another empty one).
    if (a.empty() || b.empty()) return false;
    if (strict) return a == b;
    const std::string oa = org_domain(a);
    return !oa.empty() && oa == org_domain(b);
}

std::string filter_domain(std::string_view domain) {
    // White space and dots may alternate at the end ("example.com. "): both go, as the ClickHouse store's SQL does.
    std::string_view d = trim_space(domain);
    while (!d.empty() && d.back() == '.') {
        d.remove_suffix(1);
        d = trim_space(d);
    }
    return lower_text(d);
}

bool domain_matches(std::string_view domain, std::string_view filter) {
    if (filter.empty()) return false;
    const std::string d = filter_domain(domain);
    if (d.size() < filter.size() || d.compare(d.size() - filter.size(), filter.size(), filter) != 0) return false;
    return d.size() == filter.size() || d[d.size() - filter.size() - 1] == '.';
}

}  // namespace vk

// Organisational domains and DMARC identifier alignment.
#pragma once

#include <string>
#include <string_view>

namespace vk {

/// Organisational domain of a name, from the Public Suffix List; the whole normalised name when it has none.
std::string org_domain(std::string_view fqdn);

/// Whether two domains align: equal after normalisation (strict) or sharing an organisational domain (relaxed).
bool domains_align(std::string_view d1, std::string_view d2, bool strict = false);

/// A domain as the domain filter compares it: lower-cased, without white space around it or dots at its end.
std::string filter_domain(std::string_view domain);

/// Whether `domain` is the filter's domain or one of its subdomains; `filter` is already a filter_domain.
bool domain_matches(std::string_view domain, std::string_view filter);

}  // namespace vk

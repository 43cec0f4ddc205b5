/*
 * Reads the outside service hosts from the environment on each call, using the built-in default
 * when unset or empty.
 */
#include "enrich/settings.h"

#include <cstdlib>

namespace vk {

static std::string from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string(fallback);
}

std::string geo_host() { return from_env("VELMORAKIST_GEO_HOST", "ip-api.com"); }

std::string dns_host() { return from_env("VELMORAKIST_DNS_HOST", "dns.google"); }

}  // namespace vk

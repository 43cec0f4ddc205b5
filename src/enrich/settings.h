// Addresses of the outside services, overridable through the environment.
#pragma once

#include <string>

namespace vk {

/// Host (with optional :port) of the geolocation service; VELMORAKIST_GEO_HOST overrides "ip-api.com".
std::string geo_host();

/// Host (with optional :port) of the DNS-over-HTTPS resolver; VELMORAKIST_DNS_HOST overrides "dns.google".
std::string dns_host();

inline constexpr const char* web_address = "https://velmorakist.example";
inline constexpr const char* support_address = "support@velmorakist.example";

}  // namespace vk

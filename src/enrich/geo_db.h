// Geolocation from local MaxMind DB files (.mmdb), so no IP address leaves the machine.
#pragma once

#include <iostream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "enrich/geo_info.h"

namespace vk {

/// A database file that is missing or is not a MaxMind DB; the message names the file and the reason.
class GeoDbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Open MaxMind DB files, read in the order given (a city database and an ASN database, say).
class GeoDatabases {
public:
    /// Opens every file or throws GeoDbError for the first one that cannot be used.
    explicit GeoDatabases(std::span<const std::string> files);
    ~GeoDatabases();
    GeoDatabases(const GeoDatabases&) = delete;
    GeoDatabases& operator=(const GeoDatabases&) = delete;

    /// The location of one IP: each field from the first file that has it; the empty record when none has the IP.
    GeoInfo lookup(const std::string& ip) const;
    /// The files' names without their folders, for the banner.
    std::string names() const;

private:
    struct Db;
    std::vector<std::unique_ptr<Db>> dbs_;
};

/// Locates every IP from the local databases, keys in input order.
GeoMap geolocate_local(std::span<const std::string> ips, const GeoDatabases& dbs, std::ostream& out = std::cout);

}  // namespace vk

#include "app/pipeline.h"

#include <filesystem>
#include <iostream>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "enrich/settings.h"
#include "ingest/load.h"

namespace vk {

namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

void run_report(std::string_view folder_str, std::string_view output_str, const std::optional<std::string>& domain,
                bool no_geo, bool no_rdns, bool no_dns, const LogCallback& log_cb) {
    auto log = [&log_cb](const std::string& text, LogTag tag = LogTag::none) { log_cb(text + "\n", tag); };
    const bool has_filter = domain && !domain->empty();

    // 1. Folder.
    const std::filesystem::path folder = resolve_user_path(folder_str);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) throw ReportError("Folder not found: " + folder.string());

    // 2. Header.
    const std::string sep = repeat("\u2500", 54);
    log(sep, LogTag::dim);
    log("  VelmoraKIST \u2014 DMARC Report Parser", LogTag::accent);
    log(sep, LogTag::dim);
    log("  Folder : " + console_safe(folder.string()));
    log("  Domain : " + (has_filter ? console_safe(*domain) : std::string("(all)")));
    log("  Output : " + console_safe(output_str));
    log("  Geo    : " + (no_geo ? std::string("off") : "on (" + geo_host() + ")"));
    log(std::string("  rDNS   : ") + (no_rdns ? "off" : "on"));
    log("  DNS    : " + (no_dns ? std::string("off") : "on (" + dns_host() + ")"));
    log(sep, LogTag::dim);

    // 3. Load.
    LoadResult loaded = load_folder(folder, domain, std::cout);
    std::cout.flush();
    if (loaded.records.empty()) throw ReportError("No records found. Check your domain filter and folder.");

    // Later stages are added here as they are built.
    log("\nLoaded " + std::to_string(loaded.records.size()) + " records; analysis and the report page are not built yet.");
}

}  // namespace vk

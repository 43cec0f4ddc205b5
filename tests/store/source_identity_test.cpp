// What the loader hands a store: each file's counted reports with the file's identity, and files it is told to
// pass over never opened or counted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ingest/load.h"
#include "temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string report(std::string_view id, std::string_view ip) {
    return "<feedback><report_metadata><org_name>o</org_name><report_id>" + std::string(id) +
           "</report_id><date_range><begin>1704067200</begin><end>1704153599</end></date_range></report_metadata>"
           "<policy_published><domain>example.com</domain></policy_published><record><row><source_ip>" +
           std::string(ip) + "</source_ip><count>1</count></row></record></feedback>";
}

TEST(SourceIdentity, FilesCarryPathSizeAndTimeAndSkippedFilesAreNeverOpened) {
    TempDir tmp;
    std::ofstream(tmp.path / "a.xml") << report("1", "192.0.2.1");
    std::ofstream(tmp.path / "b.xml") << report("2", "192.0.2.2");
    std::ofstream(tmp.path / "c.xml") << report("1", "192.0.2.1");  // a copy of a.xml
    std::vector<FileSource> seen;
    std::vector<std::size_t> counted;
    LoadHooks hooks;
    hooks.skip = [](const FileSource& f) { return f.path.ends_with("/b.xml"); };
    hooks.file_done = [&](FileReports& file) {
        seen.push_back(std::get<FileSource>(file.source));
        std::size_t n = 0;
        for (const LoadedReport& r : file.reports) n += r.duplicate ? 0 : 1;
        counted.push_back(n);
    };
    std::ostringstream out;
    std::size_t records = 0;
    for (unsigned workers : {1u, 3u}) {
        seen.clear();
        counted.clear();
        const LoadCounts c = load_folder_each(tmp.path, std::nullopt,
                                              [&](std::vector<ReportRecord>& rs) { records += rs.size(); }, out,
                                              workers, nullptr, hooks);
        EXPECT_EQ(1u, c.skipped);
        EXPECT_EQ(1u, c.file_count);
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ((tmp.path / "a.xml").string(), seen[0].path);
        EXPECT_EQ(fs::file_size(tmp.path / "a.xml"), seen[0].size);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      fs::last_write_time(tmp.path / "a.xml").time_since_epoch())
                      .count(),
                  seen[0].mtime_ns);
        EXPECT_EQ((tmp.path / "c.xml").string(), seen[1].path);
        EXPECT_EQ((std::vector<std::size_t>{1, 0}), counted);  // the copy is handed on marked, never counted
    }
    EXPECT_EQ(std::string::npos, out.str().find("b.xml")) << out.str();
    EXPECT_EQ(2u, records);
}

}  // namespace
}  // namespace vk

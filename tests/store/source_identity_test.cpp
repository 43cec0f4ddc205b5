// What the loader hands a store: each file's counted reports with the file's identity, and files it is told to
// pass over never opened or counted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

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


// A file that could not be read for a passing reason is never handed on to be marked read, so a later run reads it
// once it can; a file broken by its content is handed on with its error, as a file read.
TEST(SourceIdentity, OnlyFilesReadToTheEndAreHandedOn) {
    TempDir tmp;
    const bool root = ::geteuid() == 0;  // root reads a file of mode 000
    std::ofstream(tmp.path / "good.xml") << report("1", "192.0.2.1");
    std::ofstream(tmp.path / "bad.xml") << "<feedback><report_metadata>";
    std::ofstream(tmp.path / "notzip.zip") << "not a zip";
    std::ofstream(tmp.path / "locked.xml") << report("2", "192.0.2.2");
    fs::permissions(tmp.path / "locked.xml", fs::perms::none);
    fs::create_directory(tmp.path / "folder.xml.gz");
    ASSERT_EQ(0, ::mkfifo((tmp.path / "pipe.xml").c_str(), 0644));
    const struct {
        const char* name;
        bool handed_on;
        const char* error;
    } cases[] = {
        {"good.xml", true, nullptr},
        {"bad.xml", true, "XML parse error (bad.xml): no element found"},
        {"notzip.zip", true, "Error reading notzip.zip: Not a zip archive"},
        {"locked.xml", root, root ? nullptr : "Error reading locked.xml: Permission denied"},
        {"folder.xml.gz", false, "Error reading folder.xml.gz: Is a directory"},
        {"pipe.xml", false, "Error reading pipe.xml: not a regular file"},
    };
    for (unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        std::set<std::string> handed;
        LoadHooks hooks;
        hooks.file_done = [&](FileReports& file) {
            handed.insert(fs::path(std::get<FileSource>(file.source).path).filename().string());
        };
        std::ostringstream out;
        load_folder_each(tmp.path, std::nullopt, [](std::vector<ReportRecord>&) {}, out, workers, nullptr, hooks);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.handed_on, handed.contains(c.name));
            if (c.error) {
                EXPECT_NE(std::string::npos, out.str().find(c.error)) << out.str();
            }
        }
    }
    // Readable again: handed on.
    fs::permissions(tmp.path / "locked.xml", fs::perms::owner_read | fs::perms::owner_write);
    std::set<std::string> handed;
    LoadHooks hooks;
    hooks.file_done = [&](FileReports& file) {
        handed.insert(fs::path(std::get<FileSource>(file.source).path).filename().string());
    };
    std::ostringstream out;
    load_folder_each(tmp.path, std::nullopt, [](std::vector<ReportRecord>&) {}, out, 1, nullptr, hooks);
    EXPECT_TRUE(handed.contains("locked.xml")) << out.str();
}

// A file's identity changes with its inode and change time, which `touch -r` and a rename cannot carry over.
TEST(SourceIdentity, AReplacedFileHasAnotherIdentity) {
    TempDir tmp;
    const fs::path f = tmp.path / "a.xml";
    std::ofstream(f) << report("1", "192.0.2.1");
    const FileSource before = file_source(f);
    EXPECT_NE(0u, before.inode);
    EXPECT_NE(0, before.ctime_ns);
    std::ofstream(tmp.path / "b.tmp") << report("2", "192.0.2.1");
    fs::last_write_time(tmp.path / "b.tmp", fs::last_write_time(f));
    fs::rename(tmp.path / "b.tmp", f);
    const FileSource after = file_source(f);
    EXPECT_EQ(before.path, after.path);
    EXPECT_EQ(before.size, after.size);
    EXPECT_EQ(before.mtime_ns, after.mtime_ns);
    EXPECT_NE(before.inode, after.inode);
}

}  // namespace
}  // namespace vk

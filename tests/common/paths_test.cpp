// Resolving typed paths: home expansion, absolute form, dot parts, links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "common/errors.h"
#include "common/paths.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

TEST(ResolveUserPath, ExpandsHomeAndResolvesDotsAndLinks) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folder.
    const fs::path base = fs::temp_directory_path() / ("vk-paths-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "real" / "sub");
    fs::create_directory_symlink(base / "real", base / "link");
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", base.c_str(), 1);
    const fs::path old_cwd = fs::current_path();
    // The relative cases and the empty text resolve against the working folder, so it has to be
    // base before the loop runs.
    fs::current_path(base);

    // Dot parts go even where nothing exists on disk: "missing/./x/.." gives base/missing.
    // "link/sub" comes back as real/sub, so links are followed.
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"~", base},
        {"~/real/sub", base / "real" / "sub"},
        {"real/./sub/..", base / "real"},
        {"link/sub", base / "real" / "sub"},
        {"", base},
        {"missing/./x/..", base / "missing"},
        {"~other/x", base / "~other" / "x"},  // only the user's own home is expanded
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(resolve_user_path(text), expected) << text;

    // Working folder and HOME belong to the whole process, so both go back before base is deleted;
    // later tests would otherwise start in a removed folder.
    fs::current_path(old_cwd);
    setenv("HOME", old_home.c_str(), 1);
    fs::remove_all(base);
}

TEST(ResolveUserPath, RemovedWorkingFolderLeavesOnlyAbsolutePaths) {
    const fs::path base = fs::temp_directory_path() / ("vk-gone-" + std::to_string(getpid()));
    fs::create_directories(base / "here");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(base / "here");
    // Linux lets a process delete its own working folder; from here on the current path can't be
    // determined.
    fs::remove(base / "here");

    EXPECT_EQ(resolve_user_path((base / "x" / ".." / "y").string()), base / "y");
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", base.c_str(), 1);
    EXPECT_EQ(resolve_user_path("~/y"), base / "y");
    setenv("HOME", old_home.c_str(), 1);
    // "~user/x" fails like the plain relative texts, because only a bare "~" or "~/" is expanded.
    for (const char* text : {"reports", "", "./x", "~user/x"}) {
        try {
            resolve_user_path(text);
            ADD_FAILURE() << "no failure for '" << text << "'";
        } catch (const ReportError& e) {
            EXPECT_EQ(std::string("Cannot resolve the relative path '") + text +
                          "': the working folder no longer exists",
                      e.what());
        }
    }
    fs::current_path(old_cwd);
    fs::remove_all(base);
}

}  // namespace
}  // namespace vk

/*
 * Runs write_file_atomic and write_blocker against real folders and compares the bytes at the
 * target, the error text and the folder's list of entries. Failures are provoked through the file
 * system itself: a missing parent, a folder without write permission, a file size limit, and a
 * folder standing where the file should go. Listing the entries after a call shows a temporary
 * file left behind, which reading the target alone would miss. The tests share no files, since the
 * fixture gives each one a folder of its own.
 */
#include "report/write.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vk {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes running at the same time out of each
        // other's folders.
        dir = fs::temp_directory_path() / ("vk_write_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier process with the same id would otherwise add names to
        // entries().
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        // A test that ends while its folder is read-only would make the removal below fail; the
        // error_code overloads keep cleanup from throwing.
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // Iteration order is unspecified, hence the sort. Only the top level is listed, so
        // contents of subfolders do not show.
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir;
};

TEST_F(AtomicWrite, WritesAndReplaces) {
    const fs::path target = dir / "report.html";
    write_file_atomic(target, "first");
    EXPECT_EQ("first", read(target));
    const std::string big(3 << 20, 'x');  // more than one write chunk
    write_file_atomic(target, big);
    EXPECT_EQ(big, read(target));
    // The explicit length 5 keeps the bytes after the NUL; without it the string would be just
    // "a". Following the 3 MiB text, it also shows that no old tail remains.
    write_file_atomic(target, std::string("a\0b\r\n", 5));
    EXPECT_EQ(std::string("a\0b\r\n", 5), read(target));
    EXPECT_EQ(std::vector<std::string>{"report.html"}, entries());
    // A target name at the file system's length limit leaves no room for a suffix on a temporary name.
    const std::string long_name = std::string(250, 'r') + ".html";
    // 250 characters plus ".html" make 255 bytes.
    write_file_atomic(dir / long_name, "long");
    EXPECT_EQ("long", read(dir / long_name));
    fs::remove(dir / long_name);
    // New files get the ordinary permissions, not mkstemp's owner-only ones.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022, for example, this expects 0644.
    EXPECT_EQ(static_cast<unsigned>(0666 & ~mask), static_cast<unsigned>(fs::status(target).permissions()));
}

TEST_F(AtomicWrite, MissingFolderFails) {
    const fs::path target = dir / "missing" / "report.html";
    try {
        write_file_atomic(target, "x");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Could not write " + target.string() + ": No such file or directory", std::string(e.what()));
    }
    // The missing parent must not be created as a side effect.
    EXPECT_TRUE(entries().empty());
}

TEST_F(AtomicWrite, UnwritableFolderFailsAndLeavesNoTemporaryFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    const fs::path target = dir / "report.html";
    write_file_atomic(target, "earlier");
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(write_file_atomic(target, "new"), std::runtime_error);
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ("earlier", read(target));
    EXPECT_EQ(std::vector<std::string>{"report.html"}, entries());
}

// A write that fails half-way (here: the file size limit, which binds root too) keeps the earlier report whole.
TEST_F(AtomicWrite, FailedWriteKeepsTheEarlierFile) {
    const fs::path target = dir / "report.html";
    write_file_atomic(target, "earlier report");

    rlimit old{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
    rlimit small = old;
    // Only the soft limit drops, so an unprivileged process can raise it again afterwards.
    small.rlim_cur = 4096;
    // By default SIGXFSZ ends the process; ignored, it lets the write past 4096 bytes fail with
    // EFBIG.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    // Checked only after the limit is restored; it stays empty, and so fails the comparison, if
    // nothing is thrown.
    std::string message;
    try {
        write_file_atomic(target, std::string(100000, 'n'));
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ("Could not write " + target.string() + ": File too large", message);
    EXPECT_EQ("earlier report", read(target));
    EXPECT_EQ(std::vector<std::string>{"report.html"}, entries());
}

TEST_F(AtomicWrite, TargetThatIsAFolderFailsAndLeavesNoTemporaryFile) {
    const fs::path target = dir / "report.html";
    // The subfolder makes the target non-empty, so its survival can be checked.
    fs::create_directories(target / "inside");
    EXPECT_THROW(write_file_atomic(target, "x"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(std::vector<std::string>{"report.html"}, entries());
}

// The check before a run: why a target cannot be written, and nothing left behind by asking.
TEST_F(AtomicWrite, WriteBlockerNamesTheCauseAndLeavesNoFile) {
    std::ofstream(dir / "plain") << "x";
    fs::create_directories(dir / "sub");
    const struct {
        fs::path target;
        std::string reason;
    } cases[] = {
        {dir / "report.html", ""},
        {dir / "plain", ""},  // an earlier file is replaced by the rename, whatever its own permissions
        {dir / "sub", "Is a directory"},
        {dir / "missing" / "report.html", "No such file or directory"},
        {dir / "plain" / "report.html", "Not a directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reason, write_blocker(c.target)) << c.target;
    EXPECT_EQ((std::vector<std::string>{"plain", "sub"}), entries());
    // entries() does not look inside "sub", so this needs its own check.
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

}  // namespace
}  // namespace vk

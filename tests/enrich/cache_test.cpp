/*
 * Stores geolocation, reverse DNS and DNS answers in a lookup cache on disk and reads them back
 * under chosen ages, services and resolvers. The cache tests open a file inside their own
 * temporary folder and pass a string stream for messages, so the wording and number of warnings
 * are checked along with the answers. Where age matters, the cache gets a lambda over a local
 * variable as its clock, and the test moves that variable instead of sleeping. The tests on
 * damage, links and permissions first put real files and modes on disk, then open the cache and
 * look at what is left there. The last test needs no cache and checks how the default folder
 * follows the environment.
 */
#include "enrich/cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// All seven values differ, so a read-back that loses or swaps two of them no longer compares
// equal.
const GeoInfo CHILE{"Chile", "CL", "RM", "Santiago", "ISP", "Org", "AS1 X"};

// Found answers live for the seven days given to open, empty or failed ones for a single day. Both
// limits are exclusive: at an age of exactly 86400 seconds the short-lived rows are already gone.
TEST(LookupCache, KeepsAnswersForTheirAge) {
    vk::testing::TempDir dir;
    std::int64_t now = 1'700'000'000;
    std::ostringstream out;
    // The clock lambda captures now by reference, so assigning to now ages the rows without
    // reopening the cache.
    auto cache = LookupCache::open(dir.path / "c.sqlite", 7, out, [&] { return now; });
    ASSERT_TRUE(cache);
    cache->put_geo("svc", "192.0.2.1", CHILE, true);
    // An empty answer is stored too. It comes back as an empty GeoInfo, which is different from
    // nullopt, the sign that nothing is cached and the service has to be asked.
    cache->put_geo("svc", "192.0.2.2", GeoInfo{}, false);
    cache->put_rdns("", "192.0.2.1", {"mail.example", true, false});
    cache->put_rdns("", "192.0.2.2", {"", false, true});
    struct Case {
        std::int64_t later;
        bool positive, negative;
    };
    // The ages sit on both sides of each limit: 86399 and 86400 for one day, 604799 and 604800 for
    // seven.
    for (const Case c : {Case{0, true, true}, Case{86399, true, true}, Case{86400, true, false},
                         Case{7 * 86400 - 1, true, false}, Case{7 * 86400, false, false}}) {
        SCOPED_TRACE(c.later);
        now = 1'700'000'000 + c.later;
        EXPECT_EQ(cache->geo("svc", "192.0.2.1").has_value(), c.positive);
        EXPECT_EQ(cache->rdns("", "192.0.2.1").has_value(), c.positive);
        EXPECT_EQ(cache->geo("svc", "192.0.2.2").has_value(), c.negative);
        EXPECT_EQ(cache->rdns("", "192.0.2.2").has_value(), c.negative);
    }
    // Going back to the time of writing makes the rows readable again, although they were just
    // refused as too old: a read that finds a stale row leaves it in place.
    now = 1'700'000'000;
    EXPECT_EQ(cache->geo("svc", "192.0.2.1"), CHILE);
    EXPECT_EQ(cache->geo("other", "192.0.2.1"), std::nullopt) << "answers are kept per service";
    EXPECT_EQ(cache->geo("svc", "192.0.2.2"), GeoInfo{});
    EXPECT_EQ(cache->rdns("", "192.0.2.1")->host, "mail.example");
    EXPECT_TRUE(cache->rdns("", "192.0.2.1")->confirmed);
    EXPECT_EQ(out.str(), "");
}

// A cache file that is not a usable database is set aside with one line and rebuilt; the run never fails.
TEST(LookupCache, UnreadableFileIsSetAsideAndRebuilt) {
    struct Case {
        std::string name, content;
        bool warns;
    };
    // The second content is the first 15 bytes of SQLite's file signature, too short for a header.
    // The empty file gives no warning because SQLite takes a file of zero length for a new
    // database, so there is nothing to set aside.
    const Case cases[] = {
        {"garbage", std::string(5000, 'g'), true},
        {"truncated header", "SQLite format 3", true},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vk::testing::TempDir dir;
        const fs::path file = dir.path / "velmorakist" / "lookups.sqlite";
        fs::create_directories(file.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the cache opens the file.
        std::ofstream(file, std::ios::binary) << c.content;
        std::ostringstream out;
        auto cache = LookupCache::open(file, 30, out);
        ASSERT_TRUE(cache);
        cache->put_geo("svc", "192.0.2.1", CHILE, true);
        EXPECT_EQ(cache->geo("svc", "192.0.2.1"), CHILE);
        if (c.warns) {
            // A find result of 0 ties the warning to the start of the output. The reason inside
            // the brackets is left out of the comparison.
            EXPECT_EQ(out.str().find("    ⚠  Lookup cache " + file.string() + " was unreadable ("), 0u) << out.str();
            EXPECT_NE(out.str().find("set aside as " + file.string() + ".broken and rebuilt\n"), std::string::npos);
            { const std::string text = out.str(); EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1); }
            // The damaged file must survive byte for byte under its new name; setting aside means
            // renaming or copying, not truncating.
            std::ifstream aside(file.string() + ".broken", std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.content);
        } else {
            EXPECT_EQ(out.str(), "");
        }
    }
}

// The planted geo table has a single column x, so storing and reading CHILE can succeed only if
// that table was replaced and not reused.
TEST(LookupCache, OtherSchemaVersionIsRebuiltQuietly) {
    vk::testing::TempDir dir;
    const fs::path file = dir.path / "c.sqlite";
    {
        // Written through the library the program links: the sqlite3 program is not installed everywhere.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        // The owner closes this connection at the end of the block, before the cache opens the
        // same file.
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
        ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE geo(x); PRAGMA user_version=99;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    std::ostringstream out;
    auto cache = LookupCache::open(file, 30, out);
    ASSERT_TRUE(cache);
    cache->put_geo("svc", "192.0.2.1", CHILE, true);
    EXPECT_EQ(cache->geo("svc", "192.0.2.1"), CHILE);
    EXPECT_EQ(out.str(), "");
}

// A regular file stands where the folder should be, so creating the cache fails even for root,
// whom mere permission bits would not stop.
TEST(LookupCache, NoPlaceForTheFileMeansNoCacheAndOneLine) {
    vk::testing::TempDir dir;
    std::ofstream(dir.path / "plain-file") << "x";
    std::ostringstream out;
    EXPECT_FALSE(LookupCache::open(dir.path / "plain-file" / "lookups.sqlite", 30, out));
    EXPECT_EQ(out.str().find("    ⚠  Lookup cache "), 0u) << out.str();
    { const std::string text = out.str(); EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1); }
}

// The window and a scheduled command line may write at the same time: every row of both survives.
TEST(LookupCache, TwoWritersAtOnceLoseNothing) {
    vk::testing::TempDir dir;
    const fs::path file = dir.path / "c.sqlite";
    // One stream per cache, because both threads could print a warning at once and a string stream
    // has no locking.
    std::ostringstream out_a, out_b;
    auto a = LookupCache::open(file, 30, out_a);
    auto b = LookupCache::open(file, 30, out_b);
    ASSERT_TRUE(a && b);
    auto write = [](LookupCache& c, const std::string& prefix) {
        // Each thread writes 20 groups of 100 rows. Committing per group lets the writers
        // alternate, so each has to get past the other's lock many times.
        for (int batch = 0; batch < 20; ++batch) {
            c.begin();
            for (int i = 0; i < 100; ++i)
                c.put_rdns("", prefix + std::to_string(batch) + "." + std::to_string(i), {"h", true, false});
            c.commit();
        }
    };
    std::thread ta(write, std::ref(*a), "10.1.");
    std::thread tb(write, std::ref(*b), "10.2.");
    ta.join();
    tb.join();
    EXPECT_EQ(out_a.str() + out_b.str(), "");
    // Each cache looks up the rows the other one wrote, sampling 0, 33, 66 and 99 of each group,
    // so the first and last row of a group are covered.
    for (int batch = 0; batch < 20; ++batch)
        for (int i = 0; i < 100; i += 33) {
            EXPECT_TRUE(a->rdns("", "10.2." + std::to_string(batch) + "." + std::to_string(i)));
            EXPECT_TRUE(b->rdns("", "10.1." + std::to_string(batch) + "." + std::to_string(i)));
        }
}

// A file that cannot be opened reads as an empty string, so compare with non-empty content where
// existence matters.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// permission bits plus setuid, setgid and sticky; a path that cannot be examined gives 0, which
// matches none of the modes expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Someone else who can write where the cache lives could plant answers (a sender's name, a country) or make the
// run write through a link into a file of theirs: such a cache is not used, with one line, and nothing is written.
TEST(LookupCache, ACacheOthersCanReachIsNotUsed) {
    constexpr uid_t NOBODY = 65534;
    struct Case {
        const char* setup;
        // Runs before the cache is opened, when neither folder nor file exists yet, so each setup
        // creates what it needs.
        std::function<void(const fs::path& folder, const fs::path& file, const fs::path& victim)> plant;
        std::string because;  // after "the folder FOLDER" or "the file FILE"
        bool folder;
        bool needs_root = false;
    };
    // Lets the cache create its own folder and file and closes it again, so that a setup can then
    // spoil exactly one thing.
    auto own_cache = [](const fs::path& file) {
        std::ostringstream quiet;
        ASSERT_TRUE(LookupCache::open(file, 30, quiet));
    };
    const Case cases[] = {
        {"cache file is a symbolic link to another file",
         [](const fs::path& folder, const fs::path& file, const fs::path& victim) {
             fs::create_directory(folder);
             fs::create_symlink(victim, file);
         },
         " is a symbolic link", false},
        {"cache folder is a symbolic link",
         [](const fs::path& folder, const fs::path&, const fs::path& victim) {
             // The link leads to the folder holding the victim, so a cache that followed it would
             // create its database there.
             fs::create_symlink(victim.parent_path(), folder);
         },
         " is a symbolic link", true},
        {"write-ahead log is a symbolic link",
         [&](const fs::path&, const fs::path& file, const fs::path& victim) {
             own_cache(file);
             // SQLite normally deletes the log when the last connection closes; remove accepts a
             // missing file, and clears the name for the link if one is left.
             fs::remove(file.string() + "-wal");
             fs::create_symlink(victim, file.string() + "-wal");
         },
         "-wal is a symbolic link", false},
        {"folder writable by everyone (0777)",
         [](const fs::path& folder, const fs::path&, const fs::path&) {
             fs::create_directory(folder);
             // The mode is set separately because the umask would cut write bits from a newly
             // created folder.
             fs::permissions(folder, fs::perms::all);
         },
         " can be written by other users", true},
        {"file writable by its group",
         [&](const fs::path&, const fs::path& file, const fs::path&) {
             own_cache(file);
             // Mode 0620: write access for the group alone is enough to refuse the file.
             fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
         },
         " can be written by other users", false},
        {"folder of another user",
         [](const fs::path& folder, const fs::path&, const fs::path&) {
             fs::create_directory(folder);
             // Mode 0700 rules out the check for writable folders, leaving the owner as the only
             // reason to refuse.
             fs::permissions(folder, fs::perms::owner_all);
             ASSERT_EQ(0, ::chown(folder.c_str(), NOBODY, NOBODY));
         },
         " belongs to another user", true, true},
        {"file of another user",
         [&](const fs::path&, const fs::path& file, const fs::path&) {
             own_cache(file);
             ASSERT_EQ(0, ::chown(file.c_str(), NOBODY, NOBODY));
         },
         " belongs to another user", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        // Skips this one case; GTEST_SKIP would end the whole test and drop the cases that need no
        // root.
        if (c.needs_root && ::geteuid() != 0) {
            std::cout << "[ SKIPPED  ] " << c.setup << ": needs root to give a file to another user\n";
            continue;
        }
        vk::testing::TempDir dir;
        const fs::path folder = dir.path / "velmorakist";
        const fs::path file = folder / "lookups.sqlite";
        fs::create_directory(dir.path / "elsewhere");
        const fs::path victim = dir.path / "elsewhere" / "notes.txt";
        std::ofstream(victim) << "the victim's own file\n";
        // Mode 0604 is unusual on purpose: a cache that tightened permissions through the link
        // would leave 0600 and be noticed below.
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        c.plant(folder, file, victim);
        // A failed ASSERT inside a setup lambda returns only from that lambda, so the loop has to
        // stop by itself.
        if (::testing::Test::HasFatalFailure()) return;

        std::ostringstream out;
        EXPECT_FALSE(LookupCache::open(file, 30, out));
        // The reason follows the path directly, which is why the log's case starts with "-wal":
        // the message then names lookups.sqlite-wal.
        const std::string expected = "    ⚠  Lookup cache " + file.string() + " not used: " +
                                     (c.folder ? "the folder " + folder.string() : "the file " + file.string()) +
                                     c.because + "\n";
        EXPECT_EQ(out.str(), expected);
        EXPECT_EQ(slurp(victim), "the victim's own file\n");
        EXPECT_EQ(mode_of(victim), 0604u);
    }
}

// A fresh cache is the user's alone; one an older version left readable by all is made so, quietly.
TEST(LookupCache, FolderAndFilesArePrivate) {
    vk::testing::TempDir dir;
    // None of these folders exists yet. Under the umask set below, plain creation would give 0755
    // and 0644, so the private modes must come from the cache itself.
    const fs::path file = dir.path / "home" / ".cache" / "velmorakist" / "lookups.sqlite";
    ::umask(022);
    std::ostringstream out;
    {
        auto cache = LookupCache::open(file, 30, out);
        ASSERT_TRUE(cache);
        cache->put_rdns("", "192.0.2.1", {"mail.example", true, false});
        // The log and shared-memory files are checked while the cache is open, since SQLite
        // normally removes both on the last close.
        EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
        EXPECT_EQ(mode_of(file.string() + "-shm"), 0600u);
    }
    EXPECT_EQ(mode_of(file), 0600u);
    for (const fs::path& folder : {file.parent_path(), file.parent_path().parent_path()})
        EXPECT_EQ(mode_of(folder), 0700u) << folder;

    // Folder 0755 and file 0644 are readable by others but not writable. That is tightened in
    // place, whereas a writable one is refused.
    fs::permissions(file.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    auto again = LookupCache::open(file, 30, out);
    ASSERT_TRUE(again);
    // The old row is still there, so the file was kept and not rebuilt.
    EXPECT_EQ(again->rdns("", "192.0.2.1")->host, "mail.example");
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(out.str(), "");
}

// Rows dated ahead of the clock (planted, or written under a wrong clock) would never expire: they are stale.
TEST(LookupCache, RowsDatedInTheFutureAreStale) {
    const std::int64_t today = 1'700'000'000;
    // One second ahead is already stale: there is no tolerance for clocks that differ slightly.
    for (const std::int64_t ahead : {std::int64_t{1}, std::int64_t{3600}, std::int64_t{10} * 365 * 86400}) {
        SCOPED_TRACE(ahead);
        vk::testing::TempDir dir;
        const fs::path file = dir.path / "c.sqlite";
        std::int64_t now = today + ahead;
        std::ostringstream out;
        {
            auto planted = LookupCache::open(file, 30, out, [&] { return now; });
            ASSERT_TRUE(planted);
            planted->put_geo("svc", "192.0.2.1", CHILE, true);
            planted->put_rdns("", "192.0.2.1", {"forged.example", true, false});
        }
        // The clock goes back before the cache is reopened, because opening is the step that drops
        // rows dated ahead of it.
        now = today;
        auto cache = LookupCache::open(file, 30, out, [&] { return now; });
        ASSERT_TRUE(cache);
        EXPECT_EQ(cache->geo("svc", "192.0.2.1"), std::nullopt);
        EXPECT_EQ(cache->rdns("", "192.0.2.1"), std::nullopt);
        now = today + ahead;  // gone, not merely hidden: the rows were dropped when the cache was opened
        EXPECT_EQ(cache->geo("svc", "192.0.2.1"), std::nullopt);
        EXPECT_EQ(cache->rdns("", "192.0.2.1"), std::nullopt);
        EXPECT_EQ(out.str(), "");
    }
}

// Answers of a test resolver are never the answers of the system's, nor the other way round.
TEST(LookupCache, ReverseDnsAnswersArePerResolver) {
    vk::testing::TempDir dir;
    std::ostringstream out;
    auto cache = LookupCache::open(dir.path / "c.sqlite", 30, out);
    ASSERT_TRUE(cache);
    cache->put_rdns("127.0.0.1:5353", "192.0.2.1", {"test.example", true, false});
    cache->put_rdns("", "192.0.2.2", {"real.example", true, false});
    EXPECT_EQ(cache->rdns("", "192.0.2.1"), std::nullopt);
    // The port is part of the resolver's identity: 5354 does not see what 5353 stored.
    EXPECT_EQ(cache->rdns("127.0.0.1:5354", "192.0.2.1"), std::nullopt);
    EXPECT_EQ(cache->rdns("127.0.0.1:5353", "192.0.2.1")->host, "test.example");
    EXPECT_EQ(cache->rdns("127.0.0.1:5353", "192.0.2.2"), std::nullopt);
    EXPECT_EQ(cache->rdns("", "192.0.2.2")->host, "real.example");
}

// The names a record makes us ask and the size of their answers are its owner's choice: a run keeps a bounded
// number of DNS answers and bytes, says so once, and the next run starts afresh.
TEST(LookupCache, OneRunKeepsABoundedNumberOfDnsAnswers) {
    const std::string line = "  \u26a0  Lookup cache: at most 10,000 DNS answers and 8 MiB are kept per run; later "
                             "answers of this run are not kept\n";
    struct Case {
        const char* what;
        std::size_t answers;
        std::size_t record_bytes;
        std::size_t kept;  // answers found again afterwards
    };
    // 10,000 answers of 40 bytes come to 400,000 bytes, so only the count can stop them. With 3
    // MiB each, two answers make 6 MiB and a third would make 9, over the limit of 8, so two are
    // kept.
    const Case cases[] = {
        {"small answers up to the count", DNS_CACHE_ENTRIES_PER_RUN, 40, DNS_CACHE_ENTRIES_PER_RUN},
        {"small answers past the count", DNS_CACHE_ENTRIES_PER_RUN + 3, 40, DNS_CACHE_ENTRIES_PER_RUN},
        {"large answers past the bytes", 5, 3u << 20, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vk::testing::TempDir dir;
        std::ostringstream out;
        {
            // The lifetime of this object is one run; the cache opened after the block counts from
            // zero.
            auto cache = LookupCache::open(dir.path / "c.sqlite", 30, out);
            ASSERT_TRUE(cache);
            cache->begin();
            for (std::size_t i = 0; i < c.answers; ++i)
                cache->put_dns("s", "TXT", std::to_string(i) + ".evil.test", CachedDns{{std::string(c.record_bytes, 'x')}},
                               3600);
            cache->commit();
        }
        // Filling the budget exactly prints nothing. Going over it prints the line once, even with
        // three answers refused.
        EXPECT_EQ(out.str(), c.kept < c.answers ? line : "");
        auto cache = LookupCache::open(dir.path / "c.sqlite", 30, out);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < c.answers; ++i) kept += cache->dns("s", "TXT", std::to_string(i) + ".evil.test").has_value();
        EXPECT_EQ(kept, c.kept);
        // The count alone would also hold if later answers pushed out earlier ones, so the last
        // one within the budget is looked up by name.
        EXPECT_TRUE(cache->dns("s", "TXT", std::to_string(c.kept - 1) + ".evil.test")) << "the first ones are kept";
        // A new run has a budget of its own.
        cache->put_dns("s", "TXT", "next.test", CachedDns{{"v=spf1 -all"}}, 3600);
        EXPECT_TRUE(cache->dns("s", "TXT", "next.test"));
    }
}

TEST(DefaultCacheDir, XdgCacheHomeThenHome) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards xdg serves
    // only to tell whether the variable was set.
    const std::string saved = xdg ? xdg : "";
    ::setenv("XDG_CACHE_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(default_cache_dir(), fs::path("/tmp/xdg-test/velmorakist"));
    ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    // A relative XDG_CACHE_HOME is ignored and the folder falls back to .cache under HOME, which
    // must be set for this test.
    EXPECT_EQ(default_cache_dir(), fs::path(std::getenv("HOME")) / ".cache" / "velmorakist");
    // An unset variable is unset again, not left as an empty string, so later tests see the
    // environment as it was.
    if (xdg)
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace vk

#include "enrich/cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

const GeoInfo CHILE{"Chile", "CL", "RM", "Santiago", "ISP", "Org", "AS1 X"};

TEST(LookupCache, KeepsAnswersForTheirAge) {
    vk::testing::TempDir dir;
    std::int64_t now = 1'700'000'000;
    std::ostringstream out;
    auto cache = LookupCache::open(dir.path / "c.sqlite", 7, out, [&] { return now; });
    ASSERT_TRUE(cache);
    cache->put_geo("svc", "192.0.2.1", CHILE, true);
    cache->put_geo("svc", "192.0.2.2", GeoInfo{}, false);
    cache->put_rdns("192.0.2.1", {"mail.example", true, false});
    cache->put_rdns("192.0.2.2", {"", false, true});
    struct Case {
        std::int64_t later;
        bool positive, negative;
    };
    for (const Case c : {Case{0, true, true}, Case{86399, true, true}, Case{86400, true, false},
                         Case{7 * 86400 - 1, true, false}, Case{7 * 86400, false, false}}) {
        SCOPED_TRACE(c.later);
        now = 1'700'000'000 + c.later;
        EXPECT_EQ(cache->geo("svc", "192.0.2.1").has_value(), c.positive);
        EXPECT_EQ(cache->rdns("192.0.2.1").has_value(), c.positive);
        EXPECT_EQ(cache->geo("svc", "192.0.2.2").has_value(), c.negative);
        EXPECT_EQ(cache->rdns("192.0.2.2").has_value(), c.negative);
    }
    now = 1'700'000'000;
    EXPECT_EQ(cache->geo("svc", "192.0.2.1"), CHILE);
    EXPECT_EQ(cache->geo("other", "192.0.2.1"), std::nullopt) << "answers are kept per service";
    EXPECT_EQ(cache->geo("svc", "192.0.2.2"), GeoInfo{});
    EXPECT_EQ(cache->rdns("192.0.2.1")->host, "mail.example");
    EXPECT_TRUE(cache->rdns("192.0.2.1")->confirmed);
    EXPECT_EQ(out.str(), "");
}

// A cache file that is not a usable database is set aside with one line and rebuilt; the run never fails.
TEST(LookupCache, UnreadableFileIsSetAsideAndRebuilt) {
    struct Case {
        std::string name, content;
        bool warns;
    };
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
        std::ofstream(file, std::ios::binary) << c.content;
        std::ostringstream out;
        auto cache = LookupCache::open(file, 30, out);
        ASSERT_TRUE(cache);
        cache->put_geo("svc", "192.0.2.1", CHILE, true);
        EXPECT_EQ(cache->geo("svc", "192.0.2.1"), CHILE);
        if (c.warns) {
            EXPECT_EQ(out.str().find("    ⚠  Lookup cache " + file.string() + " was unreadable ("), 0u) << out.str();
            EXPECT_NE(out.str().find("set aside as " + file.string() + ".broken and rebuilt\n"), std::string::npos);
            { const std::string text = out.str(); EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1); }
            std::ifstream aside(file.string() + ".broken", std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.content);
        } else {
            EXPECT_EQ(out.str(), "");
        }
    }
}

TEST(LookupCache, OtherSchemaVersionIsRebuiltQuietly) {
    vk::testing::TempDir dir;
    const fs::path file = dir.path / "c.sqlite";
    {
        // Written through the library the program links: the sqlite3 program is not installed everywhere.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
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
    std::ostringstream out_a, out_b;
    auto a = LookupCache::open(file, 30, out_a);
    auto b = LookupCache::open(file, 30, out_b);
    ASSERT_TRUE(a && b);
    auto write = [](LookupCache& c, const std::string& prefix) {
        for (int batch = 0; batch < 20; ++batch) {
            c.begin();
            for (int i = 0; i < 100; ++i)
                c.put_rdns(prefix + std::to_string(batch) + "." + std::to_string(i), {"h", true, false});
            c.commit();
        }
    };
    std::thread ta(write, std::ref(*a), "10.1.");
    std::thread tb(write, std::ref(*b), "10.2.");
    ta.join();
    tb.join();
    EXPECT_EQ(out_a.str() + out_b.str(), "");
    for (int batch = 0; batch < 20; ++batch)
        for (int i = 0; i < 100; i += 33) {
            EXPECT_TRUE(a->rdns("10.2." + std::to_string(batch) + "." + std::to_string(i)));
            EXPECT_TRUE(b->rdns("10.1." + std::to_string(batch) + "." + std::to_string(i)));
        }
}

TEST(DefaultCacheDir, XdgCacheHomeThenHome) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const std::string saved = xdg ? xdg : "";
    ::setenv("XDG_CACHE_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(default_cache_dir(), fs::path("/tmp/xdg-test/velmorakist"));
    ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    EXPECT_EQ(default_cache_dir(), fs::path(std::getenv("HOME")) / ".cache" / "velmorakist");
    if (xdg)
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace vk

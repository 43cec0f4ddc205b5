#include "store/pg_conn.h"

#include "store/pg_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <thread>

namespace vk::pg {
namespace {

using vk::testing::PgServer;

// One server for the whole test process; each test that needs it asks here and skips when it cannot start.
PgServer& server() {
    static PgServer s;
    if (s.why_not.empty()) ::setenv("PGPASSWORD", s.password.c_str(), 1);
    return s;
}

#define NEED_SERVER(s)                                    \
    PgServer& s = server();                               \
    if (!s.why_not.empty()) GTEST_SKIP() << s.why_not

TEST(PgConninfo, FindsPasswordsWhereverWritten) {
    struct Case {
        const char* conninfo;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"postgresql://vk@db.example:5432/dmarc?sslmode=verify-full", {}},
        {"postgresql://vk:hunter2@db.example/dmarc", {"hunter2"}},
        {"postgres://vk:p%40ss@db.example/dmarc", {"p%40ss", "p@ss"}},
        {"postgresql://vk@db.example/dmarc?sslmode=require&password=s3c", {"s3c"}},
        {"host=db.example user=vk password='a b' dbname=dmarc", {"a b"}},
        {"host=db.example user=vk dbname=dmarc", {}},
        {"postgresql://vk@db.example/dmarc?sslcert=c.pem&sslpassword=keypw", {"keypw"}},
        {"postgresql://[::1/dmarc", {}},
        {"postgresql://alice:pa/ss@db.example/dmarc", {"pa/ss"}},  // libpq would take "pa" for a port
    };
    for (const Case& c : cases) EXPECT_EQ(c.secrets, conninfo_secrets(c.conninfo)) << c.conninfo;
}

TEST(PgConninfo, RedactReplacesEveryOccurrence) {
    EXPECT_EQ("a *** b *** c", redact("a pw b pw c", "pw"));
    EXPECT_EQ("nothing", redact("nothing", ""));
    EXPECT_EQ("******", redact("pwpw", "pw"));
}

TEST(PgConnection, ErrorTextsNeverHoldThePassword) {
    // libpq quotes a URL it cannot parse whole in its message; the password in it must not reach the user.
    const char* urls[] = {
        "postgresql://vk:Sup3rSecret@[::1/dmarc",
        "postgresql://vk:Sup3rSecret@127.0.0.1:9/dmarc?connect_timeout=2",
        "postgresql://vk:Sup3rSecret@127.0.0.1/dmarc?nosuchoption=1",
        "postgresql://vk:Sup%33rSecret@127.0.0.1:9/d%zz",
    };
    for (const char* url : urls) {
        try {
            Connection c(url);
            ADD_FAILURE() << "connected: " << url;
        } catch (const PgError& e) {
            const std::string what = e.what();
            EXPECT_EQ(std::string::npos, what.find("Secret")) << what;
            EXPECT_EQ(std::string::npos, what.find('\n')) << what;
            EXPECT_FALSE(what.empty());
        }
    }
}

TEST(PgConnection, WrongPasswordIsRefusedWithoutEchoingIt) {
    NEED_SERVER(s);
    ::setenv("PGPASSWORD", "not-the-Password", 1);
    try {
        Connection c(s.url());
        ADD_FAILURE() << "connected with a wrong password";
    } catch (const PgError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("password authentication failed")) << e.what();
        EXPECT_EQ(std::string::npos, std::string(e.what()).find("not-the-Password")) << e.what();
    }
    ::setenv("PGPASSWORD", s.password.c_str(), 1);
}

TEST(PgConnection, ParametersAndResultsRoundTripExactly) {
    NEED_SERVER(s);
    Connection c(s.url());
    const std::string binary("a\0b\377\n'\"\\", 9);
    Result r = c.exec("SELECT $1::int8, $2::text, $3::bytea, $4::text IS NULL, $5::bool, length($2::text)",
                      Params()
                          .int8(-9007199254740993)
                          .text("Ünïcødé ' \" \\ 🚀; DROP TABLE x")
                          .bytea(binary)
                          .null()
                          .boolean(true));
    ASSERT_EQ(1, r.rows());
    EXPECT_EQ(-9007199254740993, r.int64(0, 0));
    EXPECT_EQ("Ünïcødé ' \" \\ 🚀; DROP TABLE x", r.bytes(0, 1));
    EXPECT_EQ(binary, r.bytes(0, 2));
    EXPECT_TRUE(r.boolean(0, 3));
    EXPECT_TRUE(r.boolean(0, 4));
    EXPECT_EQ(29, r.int64(0, 5));

    const std::vector<std::string_view> items{"b", std::string_view("\0x", 2), "", "a"};
    Result arr = c.exec("SELECT u.v, u.n, $2::int8[] FROM unnest($1::bytea[]) WITH ORDINALITY u(v, n) ORDER BY n",
                        Params().bytea_array(items).int8_array({5, -6}));
    ASSERT_EQ(4, arr.rows());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(items[static_cast<std::size_t>(i)], arr.bytes(i, 0));
    EXPECT_EQ(4, arr.int64(3, 1));

    Result ints = c.exec("SELECT 7::int2, -8::int4, NULL::int8");
    EXPECT_EQ(7, ints.int64(0, 0));
    EXPECT_EQ(-8, ints.int64(0, 1));
    EXPECT_TRUE(ints.is_null(0, 2));
}

TEST(PgConnection, TextWithNulIsRefusedNeverTruncated) {
    NEED_SERVER(s);
    Connection c(s.url());
    EXPECT_THROW(c.exec("SELECT $1::text", Params().text(std::string_view("ab\0cd", 5))), PgError);
}

TEST(PgConnection, FailuresCarryTheirSqlstate) {
    NEED_SERVER(s);
    Connection c(s.url());
    c.exec("CREATE TEMP TABLE u (k text PRIMARY KEY)");
    c.exec("INSERT INTO u VALUES ($1)", Params().text("x"));
    try {
        c.exec("INSERT INTO u VALUES ($1)", Params().text("x"));
        ADD_FAILURE();
    } catch (const PgError& e) {
        EXPECT_EQ("23505", e.sqlstate());
        EXPECT_FALSE(e.retryable());
    }
    EXPECT_EQ(0, c.exec("INSERT INTO u VALUES ($1) ON CONFLICT DO NOTHING", Params().text("x")).affected());
}

TEST(PgCopy, BinaryRowsArriveIntact) {
    NEED_SERVER(s);
    Connection c(s.url());
    c.exec("CREATE TEMP TABLE t (n int8, i int4, b bool, s text, raw bytea)");
    {
        CopyIn copy = c.begin_copy("COPY t (n, i, b, s, raw) FROM STDIN (FORMAT binary)");
        for (int k = 0; k < 50000; ++k) {
            copy.begin_row(5);
            copy.int8(static_cast<std::int64_t>(k) << 33);
            copy.int4(-k);
            copy.boolean(k % 2 == 0);
            if (k % 7 == 0) copy.null(); else copy.bytes("row " + std::to_string(k));
            copy.bytes(std::string(1, static_cast<char>(k % 256)));
        }
        EXPECT_EQ(50000, copy.finish());
    }
    Result r = c.exec("SELECT count(*), sum(i)::int8, count(s), count(*) FILTER (WHERE b), max(n) FROM t");
    EXPECT_EQ(50000, r.int64(0, 0));
    EXPECT_EQ(-(49999LL * 50000 / 2), r.int64(0, 1));
    EXPECT_EQ(50000 - 7143, r.int64(0, 2));
    EXPECT_EQ(25000, r.int64(0, 3));
    EXPECT_EQ(49999LL << 33, r.int64(0, 4));
    EXPECT_EQ("row 12", c.exec("SELECT s FROM t WHERE i = -12").bytes(0, 0));

    // A copy left unfinished is aborted, and the connection goes on.
    { CopyIn copy = c.begin_copy("COPY t (n) FROM STDIN (FORMAT binary)"); copy.begin_row(1); copy.int8(1); }
    EXPECT_EQ(50000, c.exec("SELECT count(*) FROM t").int64(0, 0));
}

TEST(PgTransaction, FailureRollsBackEverything) {
    NEED_SERVER(s);
    Connection c(s.url());
    c.exec("CREATE TEMP TABLE t (k text PRIMARY KEY)");
    EXPECT_THROW(transaction(c, [&] {
                     c.exec("INSERT INTO t VALUES ('a')");
                     c.exec("INSERT INTO t VALUES ('a')");
                 }),
                 PgError);
    EXPECT_THROW(transaction(c, [&] {
                     c.exec("INSERT INTO t VALUES ('b')");
                     throw std::runtime_error("disk gone");
                 }),
                 std::runtime_error);
    EXPECT_EQ(0, c.exec("SELECT count(*) FROM t").int64(0, 0));
    transaction(c, [&] { c.exec("INSERT INTO t VALUES ('c')"); });
    EXPECT_EQ(1, c.exec("SELECT count(*) FROM t").int64(0, 0));
}

TEST(PgTransaction, DeadlockIsRetriedAndBothCommit) {
    NEED_SERVER(s);
    {
        Connection setup(s.url());
        setup.exec("CREATE TABLE IF NOT EXISTS dl (k int PRIMARY KEY, n int NOT NULL)");
        setup.exec("TRUNCATE dl");
        setup.exec("INSERT INTO dl VALUES (1, 0), (2, 0)");
    }
    ASSERT_TRUE(s.psql("ALTER DATABASE vk SET deadlock_timeout = '50ms'"));
    // Two transactions lock the same two rows in opposite orders, each waiting for the other once both hold
    // their first row: the server kills one with 40P01, which is run again and then succeeds.
    std::barrier both_hold_first(2);
    std::atomic<int> runs{0};
    auto worker = [&](int first, int second) {
        Connection c(s.url());
        bool met = false;
        transaction(c, [&] {
            ++runs;
            c.exec("UPDATE dl SET n = n + 1 WHERE k = $1", Params().int8(first));
            if (!met) {
                met = true;
                both_hold_first.arrive_and_wait();
            }
            c.exec("UPDATE dl SET n = n + 1 WHERE k = $1", Params().int8(second));
        });
    };
    std::thread a(worker, 1, 2), b(worker, 2, 1);
    a.join();
    b.join();
    Connection c(s.url());
    EXPECT_EQ(3, runs.load());
    EXPECT_EQ(4, c.exec("SELECT sum(n)::int8 FROM dl").int64(0, 0));
}

}  // namespace
}  // namespace vk::pg

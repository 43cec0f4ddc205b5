// A real PostgreSQL 15 server for a test process: initdb into a temporary folder, run on 127.0.0.1, stopped after.
#pragma once

#include "server_tools.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace vk::testing {

/// PostgreSQL 15 on a free port of 127.0.0.1 with its socket in a temporary folder. It has a login role `vk`
/// with a password (TCP logins need it: scram-sha-256) owning the database `vk`. `why_not` says why the server
/// could not start (binaries missing); tests then skip. Durable off by default: tests need no crash safety.
class PgServer {
public:
    static constexpr const char* BIN = "/usr/lib/postgresql/15/bin";
    static constexpr const char* ROLE = "vk";

    TempDir dir;
    int port = 0;
    std::string password;
    std::string why_not;

    explicit PgServer(bool durable = false) {
        namespace fs = std::filesystem;
        if (!fs::exists(fs::path(BIN) / "initdb") || !fs::exists(fs::path(BIN) / "pg_ctl")) {
            why_not = "PostgreSQL 15 is not installed (scripts/install-deps.sh --test installs postgresql-15)";
            return;
        }
        // initdb and postgres refuse to run as root: root runs them as the postgres user on folders it owns.
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw) {
                why_not = "no 'postgres' user to run the PostgreSQL test server as";
                return;
            }
            run_as_ = pw->pw_uid;
            run_gid_ = pw->pw_gid;
        }
        fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        for (const char* sub : {"data", "sock", "log"}) {
            fs::create_directory(dir.path / sub);
            own(dir.path / sub);
        }
        fs::permissions(data(), fs::perms::owner_all);
        password = "pw-" + std::to_string(std::random_device{}()) + "-x";

        if (!server_cmd("initdb -D " + shell_quote(data()) + " -U postgres -E UTF8 --no-locale --no-sync "
                        "--auth-local=trust --auth-host=scram-sha-256 >" + shell_quote(log("initdb.log")) + " 2>&1")) {
            why_not = "initdb failed: " + read_text(log("initdb.log"));
            return;
        }
        const std::string tuning = durable ? "" : " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            port = free_port();
            started_ = server_cmd("pg_ctl -D " + shell_quote(data()) + " -l " + shell_quote(log("server.log")) + " -w -t 60 -o " +
                                  shell_quote("-p " + std::to_string(port) + " -k " + sock().string() +
                                    " -c listen_addresses=127.0.0.1 -c max_connections=50" + tuning) +
                                  " start >/dev/null 2>&1");
        }
        if (!started_) {
            why_not = "pg_ctl start failed: " + read_text(log("server.log"));
            return;
        }
        if (!psql("CREATE ROLE " + std::string(ROLE) + " LOGIN PASSWORD '" + password + "'") ||
            !psql("CREATE DATABASE vk OWNER " + std::string(ROLE)))
            why_not = "could not create the test role and database: " + read_text(log("psql.log"));
    }

    ~PgServer() {
        if (started_) server_cmd("pg_ctl -D " + shell_quote(data()) + " -m fast -w stop >/dev/null 2>&1");
    }

    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    /// The URL of database `db` for the role `vk`, with no password in it (libpq reads PGPASSWORD).
    std::string url(std::string_view db = "vk") const {
        return "postgresql://" + std::string(ROLE) + "@127.0.0.1:" + std::to_string(port) + "/" + std::string(db);
    }

    /// "PGPASSWORD=…" for a child's environment.
    std::string password_env() const { return "PGPASSWORD=" + password; }

    /// Makes a fresh empty database owned by `vk` and returns its URL.
    std::string create_database(const std::string& name) {
        if (!psql("CREATE DATABASE \"" + name + "\" OWNER " + std::string(ROLE))) return {};
        return url(name);
    }

    /// Runs one SQL command as the superuser over the socket; true when it succeeded.
    bool psql(const std::string& sql, std::string_view db = "postgres") const {
        const std::string cmd = std::string(BIN) + "/psql -X -q -v ON_ERROR_STOP=1 -h " + shell_quote(sock()) + " -p " +
                                std::to_string(port) + " -U postgres -d " + shell_quote(std::string(db)) + " -c " + shell_quote(sql) +
                                " >>" + shell_quote(log("psql.log")) + " 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    /// The output of one SQL query run as the superuser, unaligned with no headers.
    std::string query(const std::string& sql, std::string_view db = "vk") const {
        const std::string out = (dir.path / "query.out").string();
        const std::string cmd = std::string(BIN) + "/psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + shell_quote(sock()) + " -p " +
                                std::to_string(port) + " -U postgres -d " + shell_quote(std::string(db)) + " -c " + shell_quote(sql) +
                                " >" + shell_quote(out) + " 2>>" + shell_quote(log("psql.log"));
        if (std::system(cmd.c_str()) != 0) return "<error>";
        return read_text(out);
    }

    std::string server_log() const { return read_text(log("server.log")); }

private:
    std::filesystem::path data() const { return dir.path / "data"; }
    std::filesystem::path sock() const { return dir.path / "sock"; }
    std::filesystem::path log(const char* name) const { return dir.path / "log" / name; }

    void own(const std::filesystem::path& p) const {
        if (run_as_ != 0) [[maybe_unused]] int rc = ::chown(p.c_str(), run_as_, run_gid_);
    }

    /// Runs a server program from BIN, as the postgres user when this process is root.
    bool server_cmd(const std::string& args) const {
        // From "/" so that the postgres user never meets a working folder it may not enter.
        const std::string cmd = "cd / && " + std::string(BIN) + "/" + args;
        const std::string full = run_as_ != 0 ? "su -s /bin/sh postgres -c " + shell_quote(cmd) : cmd;
        return std::system(full.c_str()) == 0;
    }

    uid_t run_as_ = 0;
    gid_t run_gid_ = 0;
    bool started_ = false;
};

}  // namespace vk::testing

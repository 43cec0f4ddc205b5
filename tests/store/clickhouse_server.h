// Two real ClickHouse servers for a test process: two shards of one cluster on free ports of 127.0.0.1.
#pragma once

#include "server_tools.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vk::testing {

/// Two clickhouse-server instances (the shards of the cluster `CLUSTER`), each with its own folder and the config
/// this class writes. Users: `default` without a password (the shards reach each other as it), `vk` with
/// `password`, and `vk_small`, the same but with 110 MB of memory per query (a modest server that refuses a large
/// insert). `why_not` says why the servers could not start (not installed); tests then skip.
class ClickHouseCluster {
public:
    static constexpr const char* SERVER = "/usr/sbin/clickhouse-server";
    static constexpr const char* CLIENT = "/usr/bin/clickhouse-client";
    static constexpr const char* CLUSTER = "vk_two";
    static constexpr const char* USER = "vk";

    struct Node {
        int http_port = 0;
        int tcp_port = 0;
        int pid = 0;
    };

    TempDir dir;
    std::vector<Node> nodes{2};
    std::string password;
    std::string why_not;

    ClickHouseCluster() {
        namespace fs = std::filesystem;
        if (!fs::exists(SERVER) || !fs::exists(CLIENT)) {
            why_not = "clickhouse-server is not installed (scripts/install-deps.sh --test installs it)";
            return;
        }
        // The server refuses to run as root over folders that another user owns: root runs it as `clickhouse`.
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("clickhouse");
            if (!pw) {
                why_not = "no 'clickhouse' user to run the ClickHouse test servers as";
                return;
            }
            run_as_ = pw->pw_uid;
            run_gid_ = pw->pw_gid;
        }
        fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        password = "pw-" + std::to_string(std::random_device{}()) + "-x";
        write_file(dir.path / "users.xml", users_xml());
        own(dir.path / "users.xml");
        for (Node& n : nodes) {
            n.http_port = free_port();
            n.tcp_port = free_port();
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const fs::path home = node_dir(i);
            for (const char* sub : {"", "data", "tmp", "log"}) {
                fs::create_directories(home / sub);
                own(home / sub);
            }
            write_file(home / "config.xml", config_xml(i));
            own(home / "config.xml");
            // A watchdog stops the server when this process ends without its destructors (killed, crashed).
            const std::string watchdog = "(while [ -d /proc/" + std::to_string(::getpid()) +
                                         " ]; do sleep 1; done; kill $$) >/dev/null 2>&1 & ";
            const std::string cmd = "echo $$ > " + shell_quote((home / "pid").string()) + "; " + watchdog + "exec " + SERVER +
                                    " --config-file=" + shell_quote((home / "config.xml").string()) + " >" +
                                    shell_quote((home / "log" / "stdout.log").string()) + " 2>&1";
            const std::string inner = "cd / && " + cmd;
            // Nothing started here holds this process's output open (a pipe to it would never end).
            const std::string full =
                (run_as_ != 0 ? "su -s /bin/sh clickhouse -c " + shell_quote(inner) : "sh -c " + shell_quote(inner)) +
                " </dev/null >/dev/null 2>&1 &";
            if (std::system(full.c_str()) != 0) {
                why_not = "could not start clickhouse-server";
                return;
            }
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!wait_ready(i)) {
                why_not = "clickhouse-server did not answer: " + read_text(node_dir(i) / "log" / "err.log") +
                          read_text(node_dir(i) / "log" / "stdout.log");
                return;
            }
        }
    }

    ~ClickHouseCluster() {
        // The data is thrown away: a short grace for a clean stop, then no waiting for the full shutdown.
        for (const Node& n : nodes)
            if (n.pid > 0) ::kill(n.pid, SIGTERM);
        for (const Node& n : nodes) {
            if (n.pid <= 0) continue;
            for (int i = 0; i < 30 && alive(n.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (alive(n.pid)) ::kill(n.pid, SIGKILL);
            for (int i = 0; i < 50 && alive(n.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    ClickHouseCluster(const ClickHouseCluster&) = delete;
    ClickHouseCluster& operator=(const ClickHouseCluster&) = delete;

    /// "127.0.0.1:PORT" of every node's HTTP interface, joined by commas.
    std::string hosts() const {
        std::string out;
        for (const Node& n : nodes) {
            if (!out.empty()) out += ',';
            out += "127.0.0.1:";
            out += std::to_string(n.http_port);
        }
        return out;
    }

    /// A store URL for database `db` on the cluster (every node listed) or, with `cluster` false, on node 0 alone.
    std::string url(std::string_view db, bool cluster = true) const {
        if (!cluster) return "clickhouse://" + std::string(USER) + "@127.0.0.1:" + std::to_string(nodes[0].http_port) + "/" + std::string(db);
        return "clickhouse://" + std::string(USER) + "@" + hosts() + "/" + std::string(db) + "?cluster=" + CLUSTER;
    }

    /// The output of one query on node `i` (TabSeparated), or "<error>" with the text in the log.
    std::string query(std::size_t i, const std::string& sql) const {
        const std::string out = (dir.path / "query.out").string();
        // From "/": a test may have left this process in a folder that is gone.
        const std::string cmd = "cd / && " + std::string(CLIENT) + " --host 127.0.0.1 --port " + std::to_string(nodes[i].tcp_port) +
                                " --query " + shell_quote(sql) + " >" + shell_quote(out) + " 2>>" + shell_quote((dir.path / "client.log").string());
        if (std::system(cmd.c_str()) != 0) return "<error>";
        return read_text(out);
    }

private:
    std::filesystem::path node_dir(std::size_t i) const { return dir.path / ("node" + std::to_string(i)); }

    std::string users_xml() const {
        return "<?xml version=\"1.0\"?>\n<yandex><profiles><default><max_memory_usage>4000000000</max_memory_usage>"
               "</default><small><max_memory_usage>110000000</max_memory_usage></small></profiles><users><default><password></password><networks><ip>127.0.0.1</ip>"
               "<ip>::1</ip></networks><profile>default</profile><quota>default</quota></default><vk><password>" +
               password +
               "</password><networks><ip>127.0.0.1</ip><ip>::1</ip></networks><profile>default</profile>"
               "<quota>default</quota></vk><vk_small><password>" +
               password +
               "</password><networks><ip>127.0.0.1</ip><ip>::1</ip></networks><profile>small</profile>"
               "<quota>default</quota></vk_small></users><quotas><default></default></quotas></yandex>\n";
    }

    std::string config_xml(std::size_t i) const {
        const std::string home = node_dir(i).string();
        std::string shards;
        for (const Node& n : nodes)
            shards += "<shard><replica><host>127.0.0.1</host><port>" + std::to_string(n.tcp_port) +
                      "</port></replica></shard>";
        return "<?xml version=\"1.0\"?>\n<yandex><logger><level>warning</level><log>" + home +
               "/log/server.log</log><errorlog>" + home + "/log/err.log</errorlog><console>0</console></logger>"
               "<http_port>" + std::to_string(nodes[i].http_port) + "</http_port><tcp_port>" +
               std::to_string(nodes[i].tcp_port) + "</tcp_port><listen_host>127.0.0.1</listen_host><path>" + home +
               "/data/</path><tmp_path>" + home + "/tmp/</tmp_path><users_config>" + (dir.path / "users.xml").string() +
               "</users_config><default_profile>default</default_profile><default_database>default</default_database>"
               "<mark_cache_size>67108864</mark_cache_size><max_concurrent_queries>50</max_concurrent_queries>"
               "<remote_servers><" + std::string(CLUSTER) + ">" + shards + "</" + CLUSTER + "></remote_servers></yandex>\n";
    }

    bool wait_ready(std::size_t i) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (nodes[i].pid == 0) {
                const std::string pid = read_text(node_dir(i) / "pid");
                if (!pid.empty()) nodes[i].pid = std::atoi(pid.c_str());
            }
            if (nodes[i].pid > 0 && !alive(nodes[i].pid)) return false;
            if (nodes[i].pid > 0 && ping(nodes[i].http_port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    /// GET /ping over a plain socket: "Ok." once the server takes queries.
    static bool ping(int port) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        std::string got;
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string req = "GET /ping HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send(s, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
                char buf[512];
                ssize_t n;
                while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(s);
        return got.starts_with("HTTP/1.0 200") && got.ends_with("Ok.\n");
    }

    static bool alive(int pid) { return ::kill(pid, 0) == 0; }

    static void write_file(const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }

    void own(const std::filesystem::path& p) const {
        if (run_as_ != 0) [[maybe_unused]] int rc = ::chown(p.c_str(), run_as_, run_gid_);
    }

    uid_t run_as_ = 0;
    gid_t run_gid_ = 0;
};

/// The cluster of this test process, started on first use and stopped at its end; the password is in the
/// environment, where the store reads it.
inline ClickHouseCluster& shared_clickhouse() {
    static ClickHouseCluster c;
    if (c.why_not.empty()) ::setenv("VELMORAKIST_CLICKHOUSE_PASSWORD", c.password.c_str(), 1);
    return c;
}

}  // namespace vk::testing

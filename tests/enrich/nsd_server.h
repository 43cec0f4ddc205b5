// NSD, the authoritative DNS server, run unprivileged on 127.0.0.1 with zones a test writes.
//
//   vk::testing::NsdServer nsd(dir.path, {{"test", "a.test. TXT \"v=spf1 -all\"\n"}});
//   cfg.servers = {nsd.server()};          // "127.0.0.1:PORT"
// Each zone gets its SOA and NS records; the body's names are absolute or relative to the zone.
#pragma once

#include "enrich/local_services.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vk::testing {

class NsdServer {
public:
    NsdServer(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& zones)
        : dir_(dir / "nsd") {
        std::filesystem::create_directories(dir_);
        // A port taken between the probe and NSD's bind is rare; a second port then does.
        for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) start(zones);
        if (pid_ <= 0) throw std::runtime_error("NSD did not start; see " + (dir_ / "nsd.log").string());
    }
    ~NsdServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    NsdServer(const NsdServer&) = delete;
    NsdServer& operator=(const NsdServer&) = delete;

    /// "127.0.0.1:PORT"
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    void start(const std::vector<std::pair<std::string, std::string>>& zones) {
        port_ = closed_port();
        const std::string d = dir_.string();
        std::ofstream conf(dir_ / "nsd.conf");
        conf << "server:\n  ip-address: 127.0.0.1\n  port: " << port_ << "\n  username: \"\"\n  chroot: \"\"\n"
             << "  zonesdir: \"" << d << "\"\n  database: \"\"\n  pidfile: \"" << d << "/nsd.pid\"\n"
             << "  xfrdfile: \"" << d << "/xfrd.state\"\n  zonelistfile: \"" << d << "/zone.list\"\n"
             << "  logfile: \"" << d << "/nsd.log\"\n  server-count: 1\n  verbosity: 1\n  reuseport: no\n"
             // Response rate limiting would drop a burst of answers from one wildcard as an attack.
             << "  tcp-count: 64\n  rrl-ratelimit: 0\nremote-control:\n  control-enable: no\n";
        for (const auto& [name, body] : zones) {
            const std::string file = name + ".zone";
            std::ofstream z(dir_ / file);
            z << "$ORIGIN " << name << ".\n$TTL 300\n@ SOA ns." << name << ". host." << name
              << ". 1 3600 600 86400 300\n@ NS ns." << name << ".\n"
              << body << "\n";
            conf << "zone:\n  name: \"" << name << "\"\n  zonefile: \"" << file << "\"\n";
        }
        conf.close();
        std::filesystem::remove(dir_ / "nsd.log");
        const std::string conf_path = (dir_ / "nsd.conf").string();
        std::vector<std::string> args{"nsd", "-d", "-c", conf_path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "nsd", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("could not start nsd (is it installed?)");
        // NSD says in its log when it serves, or why it stopped.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < until) {
            std::ifstream log(dir_ / "nsd.log");
            std::stringstream text;
            text << log.rdbuf();
            if (text.str().find("nsd started") != std::string::npos) {
                pid_ = pid;
                return;
            }
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) return;  // it gave up, perhaps on the port
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGTERM);
        int st = 0;
        ::waitpid(pid, &st, 0);
    }

    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = 0;
};

}  // namespace vk::testing

// Servers on 127.0.0.1 for tests of the network stages: an in-process plain-HTTP server with
// scripted replies, the fake_services.py child process (plain HTTP or HTTPS), and a throw-away PKI.
//
// Header-only so any test binary can use it: #include "enrich/local_services.h".
//   vk::testing::LocalHttpServer srv([](const vk::testing::Request&) { return vk::testing::Reply{200, "[]"}; });
//   geolocate(ips, srv.host());                     // srv.requests() holds what arrived
//   vk::testing::TempDir dir; auto pki = vk::testing::make_test_pki(dir.path);
//   vk::testing::FakeServices dns({"--cert", pki.cert, "--key", pki.key, "--answers", file, "--log", log});
//   setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);    // then host "127.0.0.1:PORT" is trusted
// See fake_services.py for its answer file and log format.
#pragma once

#include "common/text.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vk::testing {

/// Keeps any proxy named in the environment out of the way, so test traffic goes straight to 127.0.0.1.
inline void reach_loopback_directly() {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
}

/// A port on 127.0.0.1 that was free a moment ago and that nothing listens on.
inline int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("could not bind on 127.0.0.1");
    return ntohs(a.sin_port);
}

/// One request as it arrived: `head` is the request line and headers up to the blank line, `body` the rest.
struct Request {
    std::string head;
    std::string body;
};

/// How the server answers one request; `gap` spaces the body's bytes, `silent` never answers at all;
/// `headers` are extra header lines, each ending in "\r\n".
struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds gap{0};
    bool silent = false;
    std::string headers{};
};

/// Plain-HTTP server on 127.0.0.1 (ephemeral port) that records every request and answers through a handler.
class LocalHttpServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
        reach_loopback_directly();
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd_);
            throw std::runtime_error("could not listen on 127.0.0.1");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LocalHttpServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    // Waits until `fd` can be read; false once the server is stopping.
    bool readable(int fd) const {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    void run() {
        while (readable(fd_)) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }
    void serve(int c) {
        std::string data;
        char buf[4096];
        std::size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!readable(c)) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        Request req{data.substr(0, head_end + 4), data.substr(head_end + 4)};
        std::size_t want = 0;
        const std::string lower = vk::lower_ascii(req.head);
        if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
            want = std::stoul(lower.substr(p + 17));
        while (req.body.size() < want) {
            if (!readable(c)) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mu_);
            requests_.push_back(req);
        }
        const Reply r = handler_(req);
        if (r.silent) {
            // Hold the connection open without a byte until the client gives up.
            while (readable(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
            }
            return;
        }
        const std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Canned\r\nContent-Type: application/json\r\n" +
                                 "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n" + r.headers + "\r\n";
        send_all(c, head);
        if (r.gap.count() == 0) {
            send_all(c, r.body);
            return;
        }
        for (char ch : r.body) {
            std::this_thread::sleep_for(r.gap);
            if (stop_ || !send_all(c, std::string(1, ch))) return;
        }
    }
    static bool send_all(int c, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::thread thread_;
};

/// Certificates made by make_test_pki: `cert` is signed by `ca`, `rogue_cert` by another CA; both name 127.0.0.1 and localhost.
struct TestPki {
    std::string ca, cert, key, rogue_cert, rogue_key;
};

/// Makes a CA, a server certificate it signs, and a second CA with its own server certificate, with the openssl command.
inline TestPki make_test_pki(const std::filesystem::path& dir_path) {
    const std::string dir = dir_path.string();
    auto run = [](const std::string& cmd) {
        if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    };
    const std::string d = "'" + dir + "'/";
    {
        std::ofstream ext(dir + "/server.ext");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    }
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    for (const std::string name : {"ca", "rogue-ca"}) {
        run("openssl req -x509" + ec + " -days 2 -subj '/CN=VK test " + name + "' -keyout " + d + name + ".key -out " +
            d + name + ".pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        const std::string srv = name == "ca" ? "server" : "rogue";
        run("openssl req" + ec + " -subj /CN=127.0.0.1 -keyout " + d + srv + ".key -out " + d + srv + ".csr");
        run("openssl x509 -req -days 2 -in " + d + srv + ".csr -CA " + d + name + ".pem -CAkey " + d + name +
            ".key -CAcreateserial -extfile " + d + "server.ext -out " + d + srv + ".pem");
    }
    return {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/rogue.pem", dir + "/rogue.key"};
}

/// Runs tests/enrich/fake_services.py (or another script there) with `args` as a child process until destroyed;
/// it listens on 127.0.0.1 and prints its port first.
class FakeServices {
public:
    explicit FakeServices(const std::vector<std::string>& args, const std::string& script_name = "fake_services.py") {
        reach_loopback_directly();
        const std::string script = std::string(VK_SOURCE_DIR) + "/tests/enrich/" + script_name;
        std::vector<std::string> argv_s{"python3", script};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);

        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        const int rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            ::close(out_);
            throw std::runtime_error("could not start python3");
        }
        // The script's first line is its port.
        std::string line;
        char ch;
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, 30000) > 0 && ::read(out_, &ch, 1) == 1 && ch != '\n') line += ch;
        if (line.empty()) {
            stop();
            throw std::runtime_error("fake_services.py did not report its port");
        }
        port_ = std::stoi(line);
    }
    ~FakeServices() { stop(); }
    FakeServices(const FakeServices&) = delete;
    FakeServices& operator=(const FakeServices&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

/// tests/enrich/fake_dns.py on 127.0.0.1 with a resolv.conf-format file naming it, for VELMORAKIST_RESOLV_CONF.
class FakeDns {
public:
    /// `zone_json` as fake_dns.py reads it; `dir` holds the zone, the query log and the resolv.conf.
    FakeDns(const std::filesystem::path& dir, const std::string& zone_json, std::vector<std::string> extra = {})
        : zone_((dir / "zone.json").string()), log_((dir / "dns-queries.log").string()),
          resolv_conf_((dir / "resolv.conf").string()) {
        std::ofstream(zone_) << zone_json;
        std::vector<std::string> args{"--zone", zone_, "--log", log_};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<FakeServices>(args, "fake_dns.py");
        std::ofstream(resolv_conf_) << "# written by the test\nnameserver " << server() << "\n";
    }
    /// "127.0.0.1:PORT"
    std::string server() const { return server_->host(); }
    const std::string& resolv_conf() const { return resolv_conf_; }
    /// Every query received so far, "TYPE NAME" each.
    std::vector<std::string> queries() const {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::string zone_, log_, resolv_conf_;
    std::unique_ptr<FakeServices> server_;
};

}  // namespace vk::testing

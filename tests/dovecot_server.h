// A real Dovecot IMAP server for one test: private config, a passwd-file user, a Maildir and a certificate made here.
#pragma once

#include "server_tools.h"
#include "temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vk::testing {

inline bool port_answers(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

/// Dovecot on two free ports of 127.0.0.1 (IMAP with STARTTLS, and IMAPS), started by the test and stopped when
/// this goes away. `why_not` says why it could not start (no dovecot, not root); tests then skip.
class DovecotServer {
public:
    static constexpr const char* USER = "dmarc@example.com";
    static constexpr const char* PASSWORD = "s3cret pass";
    static constexpr uid_t MAIL_UID = 65534;  // nobody: Dovecot serves mail only as an unprivileged user

    TempDir dir;
    int imap_port = 0;
    int imaps_port = 0;
    std::string why_not;

    DovecotServer() {
        namespace fs = std::filesystem;
        const fs::path binary = "/usr/sbin/dovecot";
        if (!fs::exists(binary)) {
            why_not = "dovecot is not installed (scripts/install-deps.sh --test)";
            return;
        }
        if (::geteuid() != 0) {
            why_not = "the Dovecot test server needs root to switch to its users";
            return;
        }
        const fs::path d = dir.path;
        fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
        const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (d / "key.pem").string() +
                                "' -out '" + (d / "cert.pem").string() + "' >/dev/null 2>&1";
        if (std::system(gen.c_str()) != 0) {
            why_not = "openssl could not make a certificate";
            return;
        }
        std::ofstream(d / "passwd") << USER << ":{PLAIN}" << PASSWORD << "\n";
        fs::create_directories(d / "run");
        fs::create_directories(d / "mail");
        imap_port = free_port();
        imaps_port = free_port();
        std::ofstream(d / "dovecot.conf")
            << "base_dir = " << (d / "run").string() << "\n"
            << "state_dir = " << (d / "state").string() << "\n"
            << "log_path = " << (d / "dovecot.log").string() << "\n"
            << "protocols = imap\n"
            << "listen = 127.0.0.1\n"
            << "ssl = required\n"
            << "ssl_cert = <" << (d / "cert.pem").string() << "\n"
            << "ssl_key = <" << (d / "key.pem").string() << "\n"
            << "default_login_user = dovenull\n"
            << "default_internal_user = dovecot\n"
            << "auth_mechanisms = plain login\n"
            << "mail_location = maildir:" << (d / "mail").string() << "/%n\n"
            << "first_valid_uid = 1\n"
            << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << (d / "passwd").string()
            << "\n}\n"
            << "userdb {\n  driver = static\n  args = uid=" << MAIL_UID << " gid=" << MAIL_UID
            << " home=" << (d / "mail").string() << "/%n\n}\n"
            << "service imap-login {\n  inet_listener imap {\n    port = " << imap_port
            << "\n  }\n  inet_listener imaps {\n    port = " << imaps_port << "\n    ssl = yes\n  }\n}\n"
            << "service stats {\n  unix_listener stats-writer {\n    mode = 0666\n  }\n}\n";
        fs::create_directories(maildir() / "cur");
        fs::create_directories(maildir() / "new");
        fs::create_directories(maildir() / "tmp");
        chown_tree(d / "mail");

        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string conf = (d / "dovecot.conf").string();
            ::execl(binary.c_str(), "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits for the listeners; a server that never comes up is a failure to start, not a slow test.
        for (int i = 0; i < 200 && !(port_answers(imap_port) && port_answers(imaps_port)); ++i) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                why_not = "dovecot exited: " + log();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!port_answers(imaps_port)) why_not = "dovecot did not listen: " + log();
    }

    ~DovecotServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }

    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    std::filesystem::path maildir() const { return dir.path / "mail" / "dmarc"; }
    std::filesystem::path cert() const { return dir.path / "cert.pem"; }

    /// Delivers one message into the Maildir's new/ folder; `name` orders the messages (Dovecot gives UIDs in
    /// the order it first sees them, sorted by name here).
    void deliver(const std::string& name, std::string_view message) const {
        const std::filesystem::path p = maildir() / "new" / name;
        std::ofstream(p, std::ios::binary).write(message.data(), static_cast<std::streamsize>(message.size()));
        chown_tree(maildir());
    }

    /// The IMAP URL of the test user (the user's "@" written as %40 or not, both work).
    std::string url(bool implicit_tls = true, std::string_view mailbox = "INBOX") const {
        return std::string(implicit_tls ? "imaps" : "imap") + "://dmarc@example.com@127.0.0.1:" +
               std::to_string(implicit_tls ? imaps_port : imap_port) + "/" + std::string(mailbox);
    }

    std::string log() const {
        std::ifstream in(dir.path / "dovecot.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    static void chown_tree(const std::filesystem::path& p) {
        [[maybe_unused]] int rc = ::chown(p.c_str(), MAIL_UID, MAIL_UID);
        for (const auto& e : std::filesystem::recursive_directory_iterator(p))
            rc = ::chown(e.path().c_str(), MAIL_UID, MAIL_UID);
    }

    pid_t pid_ = -1;
};

}  // namespace vk::testing

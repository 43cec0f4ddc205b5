// Running the real binary from a benchmark: its wall time, CPU time and peak memory, as the system counted them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vk::bench {

/// What one run of a child cost.
struct ChildRun {
    int status = -1;  ///< the exit status, or 128 + the signal that ended it
    double wall = 0, cpu = 0;
    long max_rss_kib = 0;
};

inline double seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

/// Runs `args` (the program first) with its standard output to `log` and, with `errors_apart`, its standard error
/// to `log`.err; `extra_env` goes before this process's environment.
inline ChildRun run_child(const std::vector<std::string>& args, const std::filesystem::path& log,
                          const std::vector<std::string>& extra_env = {}, bool errors_apart = false) {
    std::vector<std::string> a = args, env = extra_env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string err = log.string() + ".err";
    if (errors_apart) posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ChildRun r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
        int st = 0;
        rusage ru{};
        wait4(pid, &st, 0, &ru);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
        r.max_rss_kib = ru.ru_maxrss;
    }
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&fa);
    return r;
}

}  // namespace vk::bench

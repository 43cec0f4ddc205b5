// The folder an attacker can mail (a mail of a million empty MIME parts, four gzip bombs, a gzip of 4.5 million tiny
// records, gzips of deeply nested elements and of one huge attribute, a zip whose sixteen entries share one 50 MiB
// stream, a zip of too many members, a gzip whose report id of 4 MiB comes before 500 records) and one good report, read
// with 1, 2 and 8 reading threads. Each run is a process of its own, so its peak memory (VmHWM) is its alone.
// Targets: at most 512 MB and 180 s per run, every bad file failing alone and the good report read.
//
// Usage: hostile_bench [threads...]   (default 1 2 8; prints figures, never fails on time)
// Build it in a Release tree: cmake -B build -DCMAKE_BUILD_TYPE=Release -DVK_BUILD_BENCH=ON && ninja -C build hostile_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "hostile_folder.h"
#include "ingest/load.h"
#include "temp_dir.h"
#include "self_memory.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

/// The child: reads the folder once and prints what it found and its peak memory.
int child(const fs::path& dir, unsigned threads) {
    std::ostringstream out;
    const vk::LoadResult r = vk::load_folder(dir, std::nullopt, out, threads);
    std::size_t failed = 0;
    for (std::size_t at = 0; (at = out.str().find("\u2717 ", at)) != std::string::npos; ++at) ++failed;
    std::printf("%zu %zu %zu %ld\n", r.records.size(), r.file_count, failed, vk::bench::self_vm_kib("VmHWM:"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));

    std::vector<unsigned> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));
    if (counts.empty()) counts = {1, 2, 8};

    const vk::testing::TempDir tmp;
    const fs::path dir = tmp.path / "reports";
    std::ifstream good_in(fs::path(VK_SOURCE_DIR) / "samples" / "google.com!example.com!1704067200!1704153599.xml",
                          std::ios::binary);
    const std::string good{std::istreambuf_iterator<char>(good_in), std::istreambuf_iterator<char>()};
    const auto bad = vk::testing::write_hostile_folder(dir, good);
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) bytes += e.file_size();
    std::printf("hostile folder: %zu bad files and one good report, %.1f MB on disk\n", bad.size(), bytes / 1e6);
    std::printf("%8s %10s %10s %8s %8s %8s\n", "threads", "wall s", "VmHWM MB", "records", "reports", "failed");

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (unsigned n : counts) {
        const vk::testing::TempDir capture;
        const fs::path out_path = capture.path / "out";
        std::vector<std::string> args{self, "--child", dir.string(), std::to_string(n)};
        std::vector<char*> argv_c;
        for (auto& a : args) argv_c.push_back(a.data());
        argv_c.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pid = -1;
        if (posix_spawn(&pid, argv_c[0], &fa, nullptr, argv_c.data(), environ) != 0) {
            std::perror("posix_spawn");
            return 1;
        }
        posix_spawn_file_actions_destroy(&fa);
        int st = 0;
        struct rusage ru {};
        ::wait4(pid, &st, 0, &ru);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::size_t records = 0, reports = 0, failed = 0;
        long hwm = -1;
        std::ifstream res(out_path);
        res >> records >> reports >> failed >> hwm;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::printf("%8u   the run ended with status %d\n", n, st);
            continue;
        }
        std::printf("%8u %10.1f %10.1f %8zu %8zu %8zu%s\n", n, wall, hwm / 1024.0 * 1.048576, records, reports, failed,
                    failed == bad.size() && records == 4 ? "" : "   (expected every bad file to fail alone)");
    }
    std::printf("targets: VmHWM <= 512 MB and wall <= 180 s for each thread count\n");
    return 0;
}

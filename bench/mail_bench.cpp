// Mail ingestion against plain files: the same 2,000 gzip reports read as .xml.gz files and wrapped in mail
// (base64 attachments; 500 of them as the messages of one mbox, the rest one .eml each).
//
// Usage: mail_bench [reports=2000] [rounds=3]   (prints figures; never fails on time)
// Build it in a Release tree: cmake -B build -DCMAKE_BUILD_TYPE=Release && ninja -C build mail_bench
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "../tests/mail_builder.h"
#include "../tests/temp_dir.h"
#include "ingest/load.h"
#include "report_corpus.h"

namespace fs = std::filesystem;
using namespace vk::bench;

namespace {

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/// Best CPU time of `rounds` loads of `dir` (the machine is shared; CPU time wanders less than wall time).
double best_load(const fs::path& dir, int rounds, std::size_t& records, std::size_t& reports) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        std::ostringstream sink;
        const double t0 = cpu_now();
        const vk::LoadResult r = vk::load_folder(dir, std::nullopt, sink);
        best = std::min(best, cpu_now() - t0);
        records = r.records.size();
        reports = r.file_count;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int in_mbox = std::min(500, n);
    vk::testing::TempDir tmp;
    const fs::path plain = tmp.path / "plain", mail = tmp.path / "mail";
    fs::create_directories(plain);
    fs::create_directories(mail);

    std::mt19937 rng(12345);
    std::ofstream mbox(mail / "reports.mbox", std::ios::binary);
    std::size_t mail_bytes = 0;
    for (int i = 0; i < n; ++i) {
        const int records = i % 200 == 7 ? 2000 : 20 + static_cast<int>(rng() % 100);
        const std::string gz = gzip_bytes(make_report(rng, i, records, false));
        std::string name = "r";
        name += std::to_string(100000 + i);
        name += ".xml.gz";
        std::ofstream(plain / name, std::ios::binary) << gz;
        const std::string msg = vk::testing::message_with({{"application/gzip", name, gz}}, "Report " + name);
        mail_bytes += msg.size();
        if (i < in_mbox)
            mbox << vk::testing::mbox_of({msg});
        else {
            char file[32];
            std::snprintf(file, sizeof file, "m%d.eml", 100000 + i);
            std::ofstream(mail / file, std::ios::binary) << msg;
        }
    }
    mbox.close();

    std::size_t plain_records = 0, plain_reports = 0, mail_records = 0, mail_reports = 0;
    const double t_plain = best_load(plain, rounds, plain_records, plain_reports);
    const double t_mail = best_load(mail, rounds, mail_records, mail_reports);
    std::printf("%d reports, %.1f MB of mail (%d in one mbox, %d .eml files); CPU time, best of %d\n", n,
                static_cast<double>(mail_bytes) / 1e6, in_mbox, n - in_mbox, rounds);
    std::printf("plain .xml.gz files : %zu reports, %zu records in %.3f s: %.0f records/s\n", plain_reports,
                plain_records, t_plain, static_cast<double>(plain_records) / t_plain);
    std::printf("wrapped in mail     : %zu reports, %zu records in %.3f s: %.0f records/s\n", mail_reports,
                mail_records, t_mail, static_cast<double>(mail_records) / t_mail);
    std::printf("mail / plain time   : %.2fx (target: within 1.5x)\n", t_mail / t_plain);
    return plain_records == mail_records ? 0 : 1;
}

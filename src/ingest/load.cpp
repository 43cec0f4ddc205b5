#include "ingest/load.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <exception>
#include <iterator>
#include <new>
#include <system_error>

#include "common/errors.h"
#include "common/format.h"
#include "ingest/containers.h"
#include "ingest/parse.h"
#include "ingest/report_files.h"
#include "common/text.h"

namespace vk {
namespace {

/// Every entry under `folder`, at any depth; links to folders are listed but not entered,
/// and folders that cannot be listed are passed over.
std::vector<std::filesystem::path> report_paths(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            if (report_kind(p.filename().string()) != ReportKind::none) found.push_back(p);
            std::error_code type_ec;
            if (it->symlink_status(type_ec).type() == fs::file_type::directory) pending.push_back(p);
        }
    }
    return found;
}

bool keep(const ReportRecord& r, std::string_view filter_lower) {
    return lower_text(r.report->published_domain).find(filter_lower) != std::string::npos ||
           lower_text(r.header_from).find(filter_lower) != std::string::npos;
}

unsigned worker_count(unsigned asked, std::size_t files) {
    unsigned n = asked != 0 ? asked : std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<unsigned>(std::min<std::size_t>(n, files));
}

/// Loads the files on `workers` threads, each taking the next path in order, and hands each result to
/// `deliver` on the calling thread in path order. Workers stay at most a few files ahead, so the records
/// waiting for their turn stay few.
void load_in_parallel(const std::vector<std::filesystem::path>& paths, unsigned workers,
                      const std::function<void(std::size_t, FileLoad&)>& deliver) {
    struct Slot {
        FileLoad load;
        std::exception_ptr failure;
        bool ready = false;
    };
    std::vector<Slot> slots(paths.size());
    std::mutex m;
    std::condition_variable ready_cv, room_cv;
    std::size_t next = 0, delivered = 0;
    bool stop = false;
    const std::size_t window = 2 * std::size_t{workers} + 2;

    auto work = [&] {
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock lock(m);
                room_cv.wait(lock, [&] { return stop || next < delivered + window; });
                if (stop || next == paths.size()) return;
                i = next++;
            }
            Slot done;
            try {
                done.load = load_file_lines(paths[i]);
            } catch (...) {
                done.failure = std::current_exception();
            }
            done.ready = true;
            {
                std::lock_guard lock(m);
                slots[i] = std::move(done);
            }
            ready_cv.notify_one();
        }
    };
    std::vector<std::thread> threads;
    // Stops and joins the workers however this function is left.
    struct Joiner {
        std::vector<std::thread>& threads;
        std::mutex& m;
        std::condition_variable& room_cv;
        bool& stop;
        ~Joiner() {
            {
                std::lock_guard lock(m);
                stop = true;
            }
            room_cv.notify_all();
            for (std::thread& t : threads) t.join();
        }
    } joiner{threads, m, room_cv, stop};
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work);

    for (std::size_t k = 0; k < paths.size(); ++k) {
        Slot taken;
        {
            std::unique_lock lock(m);
            ready_cv.wait(lock, [&] { return slots[k].ready; });
            taken = std::move(slots[k]);
            slots[k] = Slot{};
        }
        if (taken.failure) std::rethrow_exception(taken.failure);
        deliver(k, taken.load);
        {
            std::lock_guard lock(m);
            ++delivered;
        }
        room_cv.notify_all();
    }
}

}  // namespace

FileLoad load_file_lines(const std::filesystem::path& path) {
    FileLoad result;
    std::ostringstream out;
    result.records = load_file(path, out);
    result.lines = std::move(out).str();
    return result;
}

std::vector<ReportRecord> load_file(const std::filesystem::path& path, std::ostream& out) {
    // File names are bytes on Linux; records and console lines carry them as UTF-8 text.
    const std::string name = valid_utf8(path.filename().string());
    std::vector<ReportRecord> records;
    try {
        switch (report_kind(path.filename().string())) {
            case ReportKind::xml:
                records = parse_xml(read_file(path), name, out);
                break;
            case ReportKind::gzip:
                records = parse_xml(gunzip_file(path), name, out);
                break;
            case ReportKind::zip:
                read_zip_xml_file(path, [&](std::string_view member, std::string_view content) {
                    std::vector<ReportRecord> part = parse_xml(content, name + "::" + valid_utf8(member), out);
                    if (records.empty()) {
                        records = std::move(part);
                        return;
                    }
                    records.insert(records.end(), std::make_move_iterator(part.begin()),
                                   std::make_move_iterator(part.end()));
                });
                break;
            case ReportKind::none:
                break;
        }
    } catch (const std::bad_alloc&) {
        out << "    \u2717 Error reading " << console_safe(name) << ": out of memory\n";
        return {};
    } catch (const std::exception& e) {
        out << "    \u2717 Error reading " << console_safe(name) << ": " << console_safe(e.what()) << '\n';
        return {};
    }
    return records;
}

LoadCounts load_folder_each(const std::filesystem::path& folder, const std::optional<std::string>& domain_filter,
                            const RecordSink& sink, std::ostream& out, unsigned workers) {
    std::vector<std::filesystem::path> paths = report_paths(folder);
    if (paths.empty()) {
        const std::string msg = "No DMARC files found in " + console_safe(folder.string());
        out << msg << '\n';
        throw NoReportFilesError(msg);
    }
    std::sort(paths.begin(), paths.end(), path_less);
    out << "Found " << paths.size() << " file(s)\u2026\n";

    const bool filtering = domain_filter && !domain_filter->empty();
    const std::string filter_lower = filtering ? lower_text(*domain_filter) : std::string();
    LoadCounts counts;
    counts.file_count = paths.size();
    auto arrow = [&out](const std::filesystem::path& p) {
        out << "  \u2192 " << console_safe(valid_utf8(p.filename().string())) << '\n';
    };
    auto hand_on = [&](std::vector<ReportRecord>& records) {
        out << "     " << records.size() << " record(s)\n";
        // Filtering file by file keeps the order and never holds records that will be dropped.
        if (filtering) std::erase_if(records, [&](const ReportRecord& r) { return !keep(r, filter_lower); });
        counts.record_count += records.size();
        sink(records);
    };

    const unsigned n = worker_count(workers, paths.size());
    if (n <= 1) {
        // One thread writes each file's lines as they come, so a file that hangs is named before it does.
        for (const std::filesystem::path& p : paths) {
            arrow(p);
            std::vector<ReportRecord> records = load_file(p, out);
            hand_on(records);
        }
    } else {
        load_in_parallel(paths, n, [&](std::size_t k, FileLoad& file) {
            arrow(paths[k]);
            out << file.lines;
            hand_on(file.records);
        });
    }
    if (filtering)
        out << "\nFiltered to '" << console_safe(*domain_filter) << "': " << counts.record_count << " record(s)\n";
    return counts;
}

LoadResult load_folder(const std::filesystem::path& folder, const std::optional<std::string>& domain_filter,
                       std::ostream& out, unsigned workers) {
    LoadResult result;
    const LoadCounts counts = load_folder_each(
        folder, domain_filter,
        [&result](std::vector<ReportRecord>& records) {
            if (result.records.empty()) {
                result.records = std::move(records);
                return;
            }
            result.records.insert(result.records.end(), std::make_move_iterator(records.begin()),
                                  std::make_move_iterator(records.end()));
        },
        out, workers);
    result.file_count = counts.file_count;
    return result;
}

}  // namespace vk

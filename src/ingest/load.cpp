#include "ingest/load.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <exception>
#include <iterator>
#include <new>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include "common/errors.h"
#include "common/format.h"
#include "ingest/containers.h"
#include "ingest/copies.h"
#include "ingest/domains.h"
#include "ingest/mail.h"
#include "ingest/parse.h"
#include "ingest/report_files.h"
#include "common/text.h"

namespace vk {
namespace {

/// Whether `p`, a link, leads out of `root` (which is canonical), or nowhere.
bool leads_outside(const std::filesystem::path& p, const std::filesystem::path& root) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::canonical(p, ec);
    if (ec) return false;  // a broken link or a loop: reading it fails with its own line
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t)
        if (t == target.end() || *r != *t) return true;
    return false;
}

/// Every entry under `folder`, at any depth; links to folders are listed but not entered,
/// and folders that cannot be listed are passed over. A Maildir message that is a link to a file outside the
/// folder is not taken (a message's name says nothing of what it is, so the link could name any file of the
/// system); its name goes to `outside`.
std::vector<std::filesystem::path> report_paths(const std::filesystem::path& folder,
                                                std::vector<std::filesystem::path>& outside) {
    namespace fs = std::filesystem;
    std::error_code root_ec;
    fs::path root = fs::canonical(folder, root_ec);
    if (root_ec) root = folder;
    std::vector<fs::path> found;
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            if (is_maildir_message(p)) {
                std::error_code link_ec;
                if (it->is_symlink(link_ec) && leads_outside(p, root))
                    outside.push_back(p);
                else
                    found.push_back(p);
            } else if (report_kind(p.filename().string()) != ReportKind::none) {
                found.push_back(p);
            }
            std::error_code type_ec;
            if (it->symlink_status(type_ec).type() == fs::file_type::directory) pending.push_back(p);
        }
    }
    return found;
}

/// The kind a file is read as: a Maildir's messages whatever their names, else by suffix.
ReportKind file_kind(const std::filesystem::path& path) {
    if (is_maildir_message(path)) return ReportKind::eml;
    return report_kind(path.filename().string());
}

std::string error_line(std::string_view name, std::string_view error) {
    return "    \u2717 Error reading " + console_safe(name) + ": " + console_safe(error) + "\n";
}

/// What reading one file may cost: its share of the memory budget and its decompressed bytes.
struct FileWork {
    BudgetClaim& claim;
    InflateAllowance allowance;
    bool unread = false;  ///< a failure of the system, not of the content, stopped it
};

/// One document being parsed as it is read, into a report of its own.
struct Document {
    ReportParsePtr parse;
    std::string label;

    Document(std::string l, BudgetClaim& claim) : parse(start_report(l, &claim)), label(std::move(l)) {}

    PieceFn pieces() {
        return [this](std::string_view piece) { return parse_piece(*parse, piece); };
    }

    /// The report with the lines parsing it wrote.
    LoadedReport finish() {
        LoadedReport r;
        r.label = std::move(label);
        std::ostringstream out;
        r.records = finish_report(*parse, out, &r.negative);
        r.lines = std::move(out).str();
        parse.reset();
        return r;
    }
};

/// Reads one container (a file when `path` is given, else `bytes`) into reports appended to `into`, parsing each
/// document while it is read. A failure of the container takes back what it gave and leaves one failed report
/// under `label` with the error line.
void read_container(ReportKind kind, const std::filesystem::path* path, std::string_view bytes,
                    const std::string& label, std::vector<LoadedReport>& into, FileWork& work) {
    const std::size_t first = into.size();
    const std::size_t held_before = work.claim.held;
    std::string error;
    try {
        switch (kind) {
            case ReportKind::xml: {
                Document doc(label, work.claim);
                if (path)
                    read_file_pieces(*path, doc.pieces(), work.allowance);
                else
                    parse_piece(*doc.parse, bytes);
                into.push_back(doc.finish());
                break;
            }
            case ReportKind::gzip: {
                Document doc(label, work.claim);
                if (path)
                    gunzip_file_pieces(*path, doc.pieces(), work.allowance);
                else
                    gunzip_pieces(bytes, doc.pieces(), work.allowance);
                into.push_back(doc.finish());
                break;
            }
            case ReportKind::zip: {
                std::optional<Document> doc;
                std::string member_name;
                const ZipMemberStart member = [&](std::string_view name) -> PieceFn {
                    member_name = valid_utf8(name);
                    doc.emplace(label + "::" + member_name, work.claim);
                    return [&](std::string_view piece) {
                        try {
                            if (!piece.empty()) return parse_piece(*doc->parse, piece);
                            into.push_back(doc->finish());
                        } catch (const ContainerError& e) {
                            // A cap of the member's report: say which member, as the archive's own errors do.
                            throw ContainerError(member_name + ": " + e.what());
                        }
                        doc.reset();
                        return true;
                    };
                };
                if (path)
                    zip_xml_file_pieces(*path, member, work.allowance);
                else
                    zip_xml_pieces(bytes, member, work.allowance);
                break;
            }
            case ReportKind::none:
            case ReportKind::eml:
            case ReportKind::mbox:
                break;
        }
        return;
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        work.unread = true;
    } catch (const UnreadError& e) {
        error = e.what();
        work.unread = true;
    } catch (const std::exception& e) {
        error = e.what();
    }
    LoadedReport failed{label, {}, {}, true};
    for (std::size_t i = first; i < into.size(); ++i) failed.lines += into[i].lines;
    into.resize(first);
    claim_less(work.claim, work.claim.held - held_before);
    failed.lines += error_line(label, error);
    into.push_back(std::move(failed));
}

/// Gathers the reports of one mail file (or fetched message) and the lines about its messages.
struct MailReader {
    FileReports file;
    FileWork work;
    std::string pending;  // lines that go before the next report
    std::string base;     // how the current message is named
    bool found = false;   // the current message held a report of some kind, or an error was told
    bool message_claimed = false;  // the largest message's size is claimed already, which covers its attachments

    explicit MailReader(BudgetClaim claim) : work{file.claim, {}} {
        file.mail = true;
        file.claim = std::move(claim);
    }

    void begin(std::string name) {
        end_message();
        base = std::move(name);
        found = false;
        work.allowance = {};  // each message of an mbox may inflate as much as a file
    }
    void end_message() {
        if (!base.empty() && !found)
            pending += "     " + console_safe(base) + ": no aggregate report in this message\n";
        base.clear();
    }
    void error(std::string_view text) {
        pending += error_line(base, text);
        found = true;
    }
    MailSink sink() {
        MailSink s;
        s.report = [this](MailReport& r) {
            found = true;
            const std::string label = base + " \u203a " + r.name;
            const std::size_t first = file.reports.size();
            if (!r.error.empty()) {
                file.reports.push_back({label, error_line(label, r.error), {}, true});
            } else {
                // The decoded attachment is held while its documents are read.
                const std::size_t held = message_claimed ? 0 : r.content.size();
                claim_more(work.claim, held);
                read_container(r.kind, nullptr, r.content, label, file.reports, work);
                claim_less(work.claim, held);
                // A zip without a report member still gets its line.
                if (file.reports.size() == first) pending += "     " + console_safe(label) + ": 0 record(s)\n";
            }
            if (file.reports.size() > first) {
                file.reports[first].lines.insert(0, pending);
                pending.clear();
            }
        };
        s.other = [this](std::string_view kind) {
            found = true;
            pending += "     " + console_safe(base) + ": " + std::string(kind) +
                       ", not an aggregate report \u2014 passed over\n";
        };
        s.problem = [this](std::string_view text) { error(text); };
        return s;
    }
    FileReports finish() {
        end_message();
        file.tail += pending;
        file.unread = work.unread;
        return std::move(file);
    }
};

FileReports read_mail_file(const std::filesystem::path& path, ReportKind kind, const std::string& name,
                           BudgetClaim claim) {
    MailReader reader(std::move(claim));
    reader.begin(name);
    // An mbox names its messages by number; the file's own name is left for an error that ends the file.
    if (kind == ReportKind::mbox) reader.found = true;
    std::size_t message = 0;
    try {
        // Decoding a message holds up to its size in attachments: claimed before GMime decodes anything.
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        const std::size_t largest = ec ? MAX_MESSAGE_BYTES : std::min<std::size_t>(size, MAX_MESSAGE_BYTES);
        claim_more(reader.work.claim, largest);
        message = largest;
        reader.message_claimed = true;
        const MailSink sink = reader.sink();
        if (kind == ReportKind::mbox)
            read_mbox_file(path, [&](std::size_t n) { reader.begin(name + " \u203a #" + std::to_string(n)); }, sink);
        else
            read_message_file(path, sink);
    } catch (const std::bad_alloc&) {
        reader.error("out of memory");
        reader.work.unread = true;
    } catch (const std::exception& e) {
        if (reader.base.empty()) reader.base = name;
        reader.error(e.what());
        reader.work.unread = reader.work.unread || dynamic_cast<const UnreadError*>(&e) != nullptr;
    }
    claim_less(reader.work.claim, message);
    return reader.finish();
}

/// How a report stands against the copies counted before it.
struct CopyCheck {
    enum { counted, duplicate, conflict } outcome = counted;
    std::string first;  ///< the earlier copy a duplicate or conflict line names
};

/// Decides whether `r` was met before: a duplicate only when its content is the same as a counted copy's, never
/// by key alone, so a forged earlier copy cannot push the real report out. Remembers `r` when it is counted.
CopyCheck check_copy(LoadState& state, LoadedReport& r) {
    if (r.records.empty()) return {};
    const ReportMeta& meta = *r.records.front().report;
    std::string digest = r.digest.empty() ? report_digest(meta, r.records) : std::move(r.digest);
    if (meta.report_id.empty()) {
        const auto [it, first] = state.by_digest.try_emplace(std::move(digest), r.label);
        if (first) return {};
        return {CopyCheck::duplicate, it->second};
    }
    std::vector<CountedCopy>& copies = state.first_copy[report_org_key(meta.reporting_org) + '\0' + meta.report_id];
    for (const CountedCopy& c : copies)
        if (c.digest == digest) return {CopyCheck::duplicate, c.label};
    copies.push_back({r.label, std::move(digest)});
    if (copies.size() == 1) return {};
    return {CopyCheck::conflict, copies.front().label};
}

unsigned worker_count(unsigned asked, std::size_t files) {
    unsigned n = asked != 0 ? asked : std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<unsigned>(std::min<std::size_t>(n, files));
}

/// Works out the digest of each report that has records, so that the thread that counts them need not.
void digest_reports(FileReports& file) {
    for (LoadedReport& r : file.reports)
        if (!r.failed && !r.records.empty()) r.digest = report_digest(*r.records.front().report, r.records);
}

/// Loads the files on `workers` threads, each taking the next path in order, and hands each result to
/// `deliver` on the calling thread in path order. Workers stay at most a few files ahead, so the records
/// waiting for their turn stay few. The calling thread has the most work of all, so the workers also work out the
/// reports' digests, which it needs to tell duplicates.
void load_in_parallel(const std::vector<std::filesystem::path>& paths, unsigned workers, ReadBudget& budget,
                      const std::function<void(std::size_t, FileReports&)>& deliver) {
    struct Slot {
        FileReports load;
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
                done.load = read_reports(paths[i], &budget, i);
                digest_reports(done.load);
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
        ReadBudget& budget;
        ~Joiner() {
            {
                std::lock_guard lock(m);
                stop = true;
            }
            room_cv.notify_all();
            budget_stop(budget);
            for (std::thread& t : threads) t.join();
        }
    } joiner{threads, m, room_cv, stop, budget};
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
        taken = Slot{};  // its records are handed on: the memory they claimed is free again
        budget_advance(budget, k + 1);
        {
            std::lock_guard lock(m);
            ++delivered;
        }
        room_cv.notify_all();
    }
}

}  // namespace

bool filter_keeps(const ReportRecord& r, std::string_view filter) {
    return domain_matches(r.report->published_domain, filter) || domain_matches(r.header_from, filter);
}

FileSource file_source(const std::filesystem::path& path) {
    FileSource source;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    source.path = (ec ? path : absolute).string();
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) source.size = size;
    // The modification time keeps the library's clock, as stores already hold it.
    const auto mtime = std::filesystem::last_write_time(path, ec);
    if (!ec)
        source.mtime_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        source.inode = static_cast<std::uint64_t>(st.st_ino);
        source.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    }
    return source;
}

FileReports read_reports(const std::filesystem::path& path, ReadBudget* budget, std::size_t place) {
    // File names are bytes on Linux; records and console lines carry them as UTF-8 text.
    const std::string name = valid_utf8(path.filename().string());
    const ReportKind kind = file_kind(path);
    // Taken before reading: a change while it is read makes a later run read it again.
    FileSource source = file_source(path);
    FileReports file;
    if (kind == ReportKind::eml || kind == ReportKind::mbox) {
        file = read_mail_file(path, kind, name, BudgetClaim(budget, place));
    } else {
        file.claim = BudgetClaim(budget, place);
        FileWork work{file.claim, {}};
        read_container(kind, &path, {}, name, file.reports, work);
        file.unread = work.unread;
    }
    file.source = std::move(source);
    return file;
}

FileReports read_message_reports(std::string_view message, std::string_view base, std::string* subject) {
    MailReader reader{BudgetClaim()};
    reader.begin(std::string(base));
    try {
        read_message(message, reader.sink(), subject);
    } catch (const std::bad_alloc&) {
        reader.error("out of memory");
        reader.work.unread = true;
    } catch (const std::exception& e) {
        reader.error(e.what());
    }
    return reader.finish();
}

// One line for the whole file, after its reports' own lines; duplicates and failed reports cleared theirs.
void write_negative_line(const FileReports& file, std::ostream& out) {
    std::size_t negative = 0;
    for (const LoadedReport& r : file.reports)
        if (!r.failed && !r.records.empty()) negative += r.negative;
    if (negative > 0) out << "    \u26a0  negative count read as 0 (" << negative << " record(s))\n";
}

std::vector<ReportRecord> load_file(const std::filesystem::path& path, std::ostream& out) {
    FileReports file = read_reports(path);
    std::vector<ReportRecord> records;
    for (LoadedReport& r : file.reports) {
        out << r.lines;
        if (file.mail && !r.failed) out << "     " << console_safe(r.label) << ": " << r.records.size() << " record(s)\n";
        records.insert(records.end(), std::make_move_iterator(r.records.begin()), std::make_move_iterator(r.records.end()));
    }
    out << file.tail;
    write_negative_line(file, out);
    return records;
}

LoadState start_loading(const std::optional<std::string>& domain_filter, RecordSink sink) {
    LoadState state;
    if (domain_filter) state.filter_lower = filter_domain(*domain_filter);
    state.filtering = !state.filter_lower.empty();
    state.sink = std::move(sink);
    return state;
}

RecordSink collect_into(std::vector<ReportRecord>& all) {
    return [&all](std::vector<ReportRecord>& records) {
        if (all.empty()) {
            all = std::move(records);
            return;
        }
        // The list grows by doubling; the room it reserves stays untouched, so it costs address space only.
        all.insert(all.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    };
}

void write_arrow(std::string_view shown, std::ostream& out) { out << "  \u2192 " << console_safe(shown) << '\n'; }

void add_file(LoadState& state, FileReports& file, std::ostream& out) {
    std::size_t total = 0;
    for (LoadedReport& r : file.reports) {
        out << r.lines;
        ++state.counts.file_count;
        if (r.failed) continue;
        const CopyCheck copy = check_copy(state, r);
        if (copy.outcome == CopyCheck::duplicate) {
            // The same report met again (saved twice, or saved and left in its mail): counting it would double
            // its messages.
            out << "    \u26a0  duplicate of " << console_safe(copy.first) << " \u2014 not counted\n";
            r.records.clear();
            r.duplicate = true;
            --state.counts.file_count;
        } else if (copy.outcome == CopyCheck::conflict) {
            // One of the two may be forged; dropping either could erase the real one, counting both loses nothing.
            out << "    \u26a0  conflicts with " << console_safe(copy.first)
                << " (same report id, different records) \u2014 both counted\n";
        }
        if (file.mail) out << "     " << console_safe(r.label) << ": " << r.records.size() << " record(s)\n";
        total += r.records.size();
    }
    out << file.tail;
    write_negative_line(file, out);
    if (!file.mail) out << "     " << total << " record(s)\n";
    // A file not read to the end is not handed to the store, so that it is read again once it can be.
    if (state.file_done && !file.unread) state.file_done(file);
    // The file's lines come first, so a sink that fails leaves them whole.
    for (LoadedReport& r : file.reports) {
        // Filtering report by report keeps the order and never holds records that will be dropped.
        if (state.filtering)
            std::erase_if(r.records, [&](const ReportRecord& rec) { return !filter_keeps(rec, state.filter_lower); });
        state.counts.record_count += r.records.size();
        if (!r.records.empty()) state.sink(r.records);
    }
}

LoadCounts finish_loading(LoadState& state, const std::optional<std::string>& domain_filter, std::ostream& out) {
    if (state.filtering)
        out << "\nFiltered to '" << console_safe(*domain_filter) << "': " << state.counts.record_count
            << " record(s)\n";
    return state.counts;
}

LoadCounts load_folder_each(const std::filesystem::path& folder, const std::optional<std::string>& domain_filter,
                            const RecordSink& sink, std::ostream& out, unsigned workers,
                            const std::atomic<bool>* cancel, const LoadHooks& hooks) {
    std::vector<std::filesystem::path> outside;
    std::vector<std::filesystem::path> paths = report_paths(folder, outside);
    std::sort(outside.begin(), outside.end(), path_less);
    for (const std::filesystem::path& p : outside)
        out << "  \u26a0  " << console_safe(valid_utf8(p.lexically_relative(folder).string()))
            << ": a link to a file outside the folder \u2014 not followed\n";
    if (paths.empty()) {
        const std::string msg = "No DMARC files found in " + console_safe(folder.string());
        out << msg << '\n';
        throw NoReportFilesError(msg);
    }
    std::sort(paths.begin(), paths.end(), path_less);
    out << "Found " << paths.size() << " file(s)\u2026\n";

    LoadState state = start_loading(domain_filter, sink);
    state.file_done = hooks.file_done;
    // Files read before are passed over by their size and time alone, never opened.
    if (hooks.skip)
        state.counts.skipped = std::erase_if(paths, [&](const std::filesystem::path& p) { return hooks.skip(file_source(p)); });
    // Every file starts with its arrow line, in either mode: the place to stop a cancelled run.
    auto arrow = [&out, cancel](const std::filesystem::path& p) {
        if (cancel && cancel->load()) throw RunCancelled();
        write_arrow(valid_utf8(p.filename().string()), out);
    };
    const unsigned n = worker_count(workers, paths.size());
    // The memory the reading threads hold at once in records not yet handed on; never a total over the run.
    ReadBudget budget;
    if (n <= 1) {
        // One thread writes each file's lines as they come, so a file that hangs is named before it does.
        for (std::size_t k = 0; k < paths.size(); ++k) {
            arrow(paths[k]);
            budget_advance(budget, k);
            FileReports file = read_reports(paths[k], &budget, k);
            add_file(state, file, out);
        }
    } else {
        // Duplicates are told here, in path order, so the first copy is the same whatever thread read it.
        load_in_parallel(paths, n, budget, [&](std::size_t k, FileReports& file) {
            arrow(paths[k]);
            add_file(state, file, out);
        });
    }
    return finish_loading(state, domain_filter, out);
}

LoadResult load_folder(const std::filesystem::path& folder, const std::optional<std::string>& domain_filter,
                       std::ostream& out, unsigned workers, const std::atomic<bool>* cancel) {
    LoadResult result;
    const LoadCounts counts = load_folder_each(folder, domain_filter, collect_into(result.records), out, workers, cancel);
    result.file_count = counts.file_count;
    return result;
}

}  // namespace vk

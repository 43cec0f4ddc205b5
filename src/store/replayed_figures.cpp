// The figures of a store that cannot group: its records replayed into the run's own aggregation.
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "store/store.h"

namespace vk {

namespace {

void stop_if_cancelled(const std::atomic<bool>* cancel) {
    if (cancel && cancel->load()) throw RunCancelled();
}

/// Replays the store on a thread of its own while the calling thread hands each report's records to `sink`, so
/// reading the store and counting overlap. The store is used by that thread alone until it returns.
ReplayCounts replay_alongside(Store& store, const StoreQuery& query, const RecordSink& sink) {
    constexpr std::size_t MAX_WAITING = 64;  // reports read ahead, so memory holds a few at most
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<ReportRecord>> waiting;
    bool done = false, stop = false;
    std::exception_ptr failure;
    ReplayCounts counts;
    std::thread reader([&] {
        try {
            counts = store.replay(query, [&](std::vector<ReportRecord>& records) {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return waiting.size() < MAX_WAITING || stop; });
                if (stop) throw RunCancelled();
                waiting.push_back(std::move(records));
                cv.notify_all();
            });
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    try {
        for (;;) {
            std::vector<ReportRecord> records;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return !waiting.empty() || done; });
                if (waiting.empty()) break;
                records = std::move(waiting.front());
                waiting.pop_front();
                cv.notify_all();
            }
            sink(records);
        }
    } catch (...) {
        {
            std::lock_guard lock(m);
            stop = true;
        }
        cv.notify_all();
        reader.join();
        throw;
    }
    reader.join();
    if (failure) std::rethrow_exception(failure);
    return counts;
}

}  // namespace

RunFigures Store::figures(const StoreQuery& query, const FigureWants& wants) {
    // The changes compare periods that `since` never limits: then their records come from a replay of their own.
    const bool facts_apart = wants.facts && query.since;
    RecordFigures built(wants, !facts_apart);
    // A stop is seen between reports: a large history takes a while to read.
    const ReplayCounts counts = replay_alongside(*this, query, [&](std::vector<ReportRecord>& records) {
        stop_if_cancelled(wants.cancel);
        built.add(records);
    });
    if (facts_apart)
        replay({std::nullopt, query.until, query.domain},
               [&built](std::vector<ReportRecord>& records) { built.add_facts(records); });
    return built.finish(counts.report_count, counts.record_count);
}

}  // namespace vk

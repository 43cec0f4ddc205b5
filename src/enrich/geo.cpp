#include "enrich/geo.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "enrich/answers.h"
#include "enrich/cache.h"
#include "enrich/http.h"

namespace vk {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t BATCH_SIZE = 100;
constexpr milliseconds BATCH_PAUSE{1500};
constexpr seconds GEO_WAIT{12};
constexpr seconds GEO_DEADLINE{60};
// The service's window is a minute; a longer announced wait is a broken or hostile answer, not a reason to hang.
constexpr seconds MAX_RATE_WAIT{120};
constexpr seconds DEFAULT_RETRY_WAIT{60};
constexpr milliseconds PROGRESS_EVERY{10000};
constexpr int MAX_RETRIES = 3;
constexpr const char* GEO_FIELDS = "query,status,country,countryCode,regionName,city,isp,org,as";

// The IP texts come from the reports, so each goes through the JSON string writer; the separators
// (", " and ": ") are written out here because the service's expected body is fixed byte for byte.
std::string batch_body(std::span<const std::string> batch) {
    std::string body = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i) body += ", ";
        body += R"({"query": )";
        append_json_string(body, batch[i]);
        body += R"(, "fields": ")";
        body += GEO_FIELDS;
        body += "\"}";
    }
    body += "]";
    return body;
}

// A whole number of seconds from a header; nothing when absent or not a plain number.
std::optional<long> header_number(const HttpReply& reply, std::string_view name) {
    const auto v = reply.header(name);
    if (!v || v->empty()) return std::nullopt;
    long n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size() || n < 0) return std::nullopt;
    return n;
}

milliseconds capped(seconds s) { return std::min<milliseconds>(s, MAX_RATE_WAIT); }

class Pacer {
public:
    Pacer(const SleepFn& sleep, const LineFn& say, std::size_t total) : sleep_(sleep), say_(say), total_(total) {}

    // Sleeps `d`; a wait the service asked for is told in steps of at most 10 s, so a long one never looks stuck.
    void wait(milliseconds d, std::size_t done, bool for_rate_limit) {
        if (!for_rate_limit) return nap(d);
        while (d.count() > 0) {
            const auto secs = (d.count() + 999) / 1000;
            say_("  Geolocation: " + group_thousands(static_cast<std::int64_t>(done)) + " / " +
                 group_thousands(static_cast<std::int64_t>(total_)) + " IPs, waiting " + std::to_string(secs) +
                 " s for the service's rate limit\u2026");
            const milliseconds step = std::min(d, PROGRESS_EVERY);
            nap(step);
            d -= step;
        }
    }

private:
    void nap(milliseconds d) {
        if (sleep_)
            sleep_(d);
        else
            std::this_thread::sleep_for(d);
    }
    const SleepFn& sleep_;
    const LineFn& say_;
    std::size_t total_;
};

}  // namespace

GeoMap geolocate(std::span<const std::string> ips, std::string_view host, std::ostream& out, const SleepFn& sleep,
                 LookupCache* cache, const LineFn& progress, const std::atomic<bool>* cancel) {
    GeoMap result;
    for (const auto& ip : ips) result.emplace(ip, GeoInfo{});

    // Answers young enough in the cache are used as they are; only the rest goes to the service.
    std::vector<std::string> ask;
    ask.reserve(ips.size());
    for (const auto& [ip, info] : result) {
        if (auto hit = cache ? cache->geo(host, ip) : std::nullopt)
            result[ip] = *hit;
        else
            ask.push_back(ip);
    }
    if (ask.size() < result.size())
        out << "  Geolocation: " << group_thousands(static_cast<std::int64_t>(result.size() - ask.size())) << " of "
            << group_thousands(static_cast<std::int64_t>(result.size())) << " IP(s) from the cache" << std::endl;

    const std::size_t batches = (ask.size() + BATCH_SIZE - 1) / BATCH_SIZE;
    out << "  Geolocating " << ask.size() << " IP(s) in " << batches << " batch(es)…" << std::endl;

    const LineFn say = progress ? progress : LineFn([&out](const std::string& line) { out << line << std::endl; });
    Pacer pacer(sleep, say, ask.size());
    const std::string url = "http://" + std::string(host) + "/batch?fields=" + GEO_FIELDS;
    const HttpLimits limits{GEO_WAIT, GEO_DEADLINE, MAX_ANSWER_BYTES, cancel};
    const std::span<const std::string> todo(ask);

    milliseconds gap{0};
    bool rate_wait = false;
    for (std::size_t b = 0; b < batches; ++b) {
        const std::size_t start = b * BATCH_SIZE;
        const auto batch = todo.subspan(start, std::min(BATCH_SIZE, todo.size() - start));
        const std::string body = batch_body(batch);
        bool refused = false;
        for (int attempt = 0;; ++attempt) {
            if (b > 0 || attempt > 0) pacer.wait(std::max(gap, milliseconds(BATCH_PAUSE)), start, rate_wait);
            gap = milliseconds(0);
            rate_wait = false;
            try {
                const HttpReply reply = http_post_json_reply(url, body, limits);
                const auto left = header_number(reply, "x-rl");
                const auto ttl = header_number(reply, "x-ttl");
                if (reply.status == 429) {
                    gap = ttl ? capped(seconds(*ttl)) : milliseconds(DEFAULT_RETRY_WAIT);
                    rate_wait = true;
                    if (attempt < MAX_RETRIES) continue;
                    refused = true;
                    break;
                }
                // The answer says how long the window lasts; one more second covers its rounding.
                if (left && *left == 0) {
                    gap = capped(seconds(ttl.value_or(DEFAULT_RETRY_WAIT.count()) + 1));
                    rate_wait = true;
                }
                if (reply.status >= 400) throw HttpError("HTTP status " + std::to_string(reply.status));
                GeoMap answer;
                for (const auto& ip : batch) answer.emplace(ip, GeoInfo{});
                std::exception_ptr broken;
                try {
                    apply_geo_answer(reply.body, answer);
                } catch (...) {
                    broken = std::current_exception();
                }
                if (cache) cache->begin();
                for (const auto& [ip, info] : answer) {
                    result[ip] = info;
                    // Only a whole answer tells which IPs the service could not place.
                    if (cache && (!broken || info != GeoInfo{})) cache->put_geo(host, ip, info, info != GeoInfo{});
                }
                if (cache) cache->commit();
                if (broken) std::rethrow_exception(broken);
            } catch (const HttpCancelled&) {
                throw;  // the run was stopped: no batch failed
            } catch (const std::exception& e) {
                out << "    ⚠  Geo batch " << (b + 1) << " failed: " << console_safe(e.what()) << std::endl;
            }
            break;
        }
        if (refused) {
            out << "    ⚠  Geolocation stopped at batch " << (b + 1) << ": the service still refused after "
                << MAX_RETRIES << " retries; " << group_thousands(static_cast<std::int64_t>(todo.size() - start))
                << " IP(s) not located" << std::endl;
            break;
        }
    }
    return result;
}

}  // namespace vk

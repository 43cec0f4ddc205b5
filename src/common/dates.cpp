/*
 * Turns moments into day numbers counted from 1970-01-01, turns those into YYYY-MM-DD texts, and
 * checks such texts, all without shared state. day_text and days_ago_utc floor a moment to its day
 * and leave the formatting to day_string.
 */
#include "common/dates.h"

#include <cstdio>
#include <cstdlib>

namespace vk {

std::string day_string(std::int64_t day) {
    using namespace std::chrono;
    const year_month_day ymd{sys_days{days{day}}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

std::string day_text(std::chrono::sys_seconds moment) {
    return day_string(std::chrono::floor<std::chrono::days>(moment).time_since_epoch().count());
}

std::int64_t day_number(std::int64_t seconds) {
    constexpr std::int64_t DAY = 86400;
    // Division truncates toward zero, so a negative remainder needs one day less: -1 gives 0 - 1 =
    // -1, while -86400 divides evenly and stays -1.
    return seconds / DAY - (seconds % DAY < 0 ? 1 : 0);
}

bool valid_day(std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    // Checking digits first keeps signs and spaces, which atoi would accept, out of the numbers
    // below.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    const int y = std::atoi(std::string(d.substr(0, 4)).c_str());
    const int m = std::atoi(std::string(d.substr(5, 2)).c_str());
    const int day = std::atoi(std::string(d.substr(8, 2)).c_str());
    if (y < 1 || m < 1 || m > 12 || day < 1) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return day <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::string days_ago_utc(int days_back) {
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return day_string((today - std::chrono::days{days_back}).time_since_epoch().count());
}

}  // namespace vk

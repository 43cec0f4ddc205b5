// Days as the reports, the stores and the page name them: day numbers since 1970-01-01 and YYYY-MM-DD texts (UTC).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

/// YYYY-MM-DD of a day number (days since 1970-01-01).
std::string day_string(std::int64_t day);

/// YYYY-MM-DD of the day a moment falls on, in UTC.
std::string day_text(std::chrono::sys_seconds moment);

/// The day number a moment (seconds since 1970-01-01) falls on; negative moments round down.
std::int64_t day_number(std::int64_t seconds);

/// Whether `day` is a real calendar day written YYYY-MM-DD (year 1 or later).
bool valid_day(std::string_view day);

/// YYYY-MM-DD of today, `days_back` days ago, in UTC.
std::string days_ago_utc(int days_back = 0);

}  // namespace vk

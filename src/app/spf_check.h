// The --spf-check command: one live SPF evaluation for people debugging mail, printed as result, path and counts.
#pragma once

#include <iostream>
#include <optional>
#include <span>
#include <string>

namespace vk {

/// "usage: VelmoraKIST --spf-check IP SENDER [--helo NAME]" and a line end.
std::string spf_check_usage();

/// Runs `--spf-check IP SENDER [--helo NAME]` when the arguments start with --spf-check, and returns its exit
/// status (0 whatever the result, 2 on a usage error); nothing for any other command line. Never touches the
/// lookup cache: it shows what DNS says now.
std::optional<int> run_spf_check(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace vk

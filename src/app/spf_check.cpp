/*
 * Handles the --spf-check command line from argument parsing to printed verdict. Arguments are
 * sorted into positionals and an optional HELO name, then checked before a resolver is built, so a
 * usage error costs no lookup. Results go to one stream, usage errors and resolver warnings to the
 * other, and outside text passes through console_safe first.
 */
#include "app/spf_check.h"

#include <arpa/inet.h>

#include <vector>

#include "common/format.h"
#include "enrich/resolver.h"
#include "enrich/spf.h"

namespace vk {

namespace {

// inet_pton returns 1 only for a well-formed address; 16 bytes hold the larger, IPv6 form.
bool is_ip(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::string spf_check_usage() { return "usage: VelmoraKIST --spf-check IP SENDER [--helo NAME]\n"; }

std::optional<int> run_spf_check(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    // No value tells the caller that the command line is not for this command, unlike 0 or 2,
    // which are exit statuses.
    if (args.empty() || !(args[0] == "--spf-check" || args[0].starts_with("--spf-check="))) return std::nullopt;
    auto usage = [&err](const std::string& why) {
        err << spf_check_usage() << "VelmoraKIST: error: " << why << "\n";
        return 2;
    };
    std::vector<std::string> positionals;
    if (args[0] != "--spf-check") positionals.push_back(args[0].substr(std::string("--spf-check=").size()));
    std::optional<std::string> helo;
    bool only_positionals = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!only_positionals && a == "--") {
            only_positionals = true;
        } else if (!only_positionals && (a == "--helo" || a.starts_with("--helo="))) {
            if (a != "--helo") {
                helo = a.substr(7);
            } else if (i + 1 < args.size()) {
                // Takes the next argument whatever it looks like, even one starting with a dash; a
                // repeated --helo replaces the earlier name.
                helo = args[++i];
            } else {
                return usage("argument --helo: expected one argument");
            }
        } else if (!only_positionals && a.size() > 1 && a[0] == '-') {
            // A lone "-" does not get here and counts as a positional, as does everything after
            // "--".
            return usage("unrecognized arguments: " + console_safe(a));
        } else {
            positionals.push_back(a);
        }
    }
    if (positionals.size() != 2) return usage("--spf-check needs an IP and a SENDER");
    const std::string& ip = positionals[0];
    const std::string& sender = positionals[1];
    if (!is_ip(ip)) return usage("not an IP address: " + console_safe(ip));
    // Without a sender the HELO name is the only identity left to check.
    if (sender.empty() && (!helo || helo->empty())) return usage("an empty SENDER needs --helo NAME");

    const ResolverConfig cfg = resolver_config();
    // A configuration problem is only warned about; the evaluation still goes ahead.
    if (!cfg.problem.empty()) err << "\u26a0  " << console_safe(cfg.problem) << "\n";
    Resolver resolver(cfg);
    if (!resolver.problem().empty()) err << "\u26a0  " << console_safe(resolver.problem()) << "\n";
    const SpfLimits limits;
    const std::vector<SpfQuery> query{SpfQuery{ip, "", sender, helo.value_or("")}};
    const SpfOutcome o = check_hosts(query, resolver, limits).front();
    out << spf_result_word(o.result) << "\n";
    out << console_safe(spf_path_text(o)) << "\n";
    out << "lookups: " << o.lookups << " of " << limits.lookups << "\n";
    if (o.void_lookups > 0) out << "void lookups: " << o.void_lookups << " of " << limits.void_lookups << "\n";
    if (!o.explanation.empty()) out << "explanation: " << console_safe(o.explanation) << "\n";
    return 0;
}

}  // namespace vk

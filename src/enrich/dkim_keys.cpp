/*
 * Looks up the DKIM key of each check in the list and writes the outcome back into it. All
 * questions are asked before the single run(), then each answer is fetched under the name key_name
 * builds again.
 */
#include "enrich/dkim_keys.h"

#include "enrich/resolver.h"

namespace vk {

namespace {

std::string key_name(const DkimKeyCheck& c) { return c.selector + "._domainkey." + c.domain; }

// A name may hold other TXT records beside the key (a site verification); the key is the one with DKIM tags.
const std::string* key_record(const std::vector<std::string>& records) {
    // A record starting with v=DKIM1 wins wherever it stands; v= is optional, so p= is the next
    // best sign.
    for (const std::string& r : records)
        if (r.rfind("v=DKIM1", 0) == 0) return &r;
    for (const std::string& r : records)
        if (r.find("p=") != std::string::npos) return &r;
    // With neither sign, the first record is still returned, so the parser can say what is wrong.
    return records.empty() ? nullptr : &records.front();
}

}  // namespace

void look_up_dkim_keys(std::vector<DkimKeyCheck>& checks, Resolver& resolver) {
    for (const DkimKeyCheck& c : checks) resolver.ask(DnsType::txt, key_name(c));
    resolver.run();
    for (DkimKeyCheck& c : checks) {
        const DnsAnswer* a = resolver.answer(DnsType::txt, key_name(c));
        // No usable answer says nothing about the key, so it is kept apart from "missing".
        if (!a || a->status == DnsStatus::failed || a->status == DnsStatus::cancelled) {
            c.status = "failed";
            c.error = a && !a->error.empty() ? a->error : "no answer";
            continue;
        }
        const std::string* r = a->status == DnsStatus::ok ? key_record(a->records) : nullptr;
        if (!r) {
            c.status = "missing";
            continue;
        }
        c.record = *r;
        c.key = parse_dkim_key(*r);
        c.status = std::string(rating_word(c.key.rating));
    }
}

}  // namespace vk

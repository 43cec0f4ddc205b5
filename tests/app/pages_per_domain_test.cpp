// One page per published domain and their index: safe file names whatever the domain text, the figures of each
// domain, from a folder and from a store in one run.
#include "app/domain_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_binary.h"
#include "temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::run_binary;
using testing::RunResult;
using testing::slurp;
using testing::TempDir;

TEST(DomainPageName, IsSafeAndDistinctWhateverTheText) {
    EXPECT_EQ("example.com.html", domain_page_name("Example.COM"));
    EXPECT_EQ("mail-1.example.org.html", domain_page_name("mail-1.example.org"));
    // The list covers path traversal, hidden and reserved names, empty text, control and non-ASCII
    // bytes. "a b", "a_b", "a/b" and "a\b" would collide if unsafe characters were merely replaced
    // by an underscore, and the two long texts differ only after 300 characters, so plain
    // truncation would merge them. The explicit length 3 keeps the NUL byte, which would otherwise
    // end the string at "a".
    const std::vector<std::string> hostile{"../../etc/passwd", "..", ".hidden", "index", "INDEX", "a b", "a_b",
                                           "a/b", "a\\b", "", std::string(300, 'x'), std::string(300, 'x') + "y",
                                           "caf\xc3\xa9.example", "a\nb", std::string("a\0b", 3), "<script>.example"};
    std::set<std::string> names;
    for (const std::string& d : hostile) {
        const std::string n = domain_page_name(d);
        SCOPED_TRACE(d);
        EXPECT_TRUE(std::regex_match(n, std::regex(R"([a-z0-9._~-]+\.html)"))) << n;
        // The pattern above allows dots anywhere, so a leading one needs its own check.
        EXPECT_NE('.', n.front());
        // The index is written to the same folder under this name, and a domain called "index"
        // must not overwrite it.
        EXPECT_NE("index.html", n);
        EXPECT_LE(n.size(), 120u);
        names.insert(n);
    }
    // "index" and "INDEX" are one domain (names are compared lower-cased); every other text has its own file.
    EXPECT_EQ(hostile.size() - 1, names.size());
}

// Builds an aggregate report with a single record covering 2024-01-01 UTC. The texts go in
// unescaped, so a caller must pass valid XML text. The pass flag changes only the evaluated DKIM
// result; SPF is fail in both places.
std::string report(std::string_view domain, std::string_view id, std::string_view ip, int count, bool pass) {
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<feedback><report_metadata><org_name>google.com</org_name><email>d@g</email>"
      << "<report_id>" << id << "</report_id><date_range><begin>1704067200</begin><end>1704153599</end>"
      << "</date_range></report_metadata><policy_published><domain>" << domain
      << "</domain><p>quarantine</p></policy_published><record><row><source_ip>" << ip << "</source_ip><count>"
      << count << "</count><policy_evaluated><disposition>none</disposition><dkim>" << (pass ? "pass" : "fail")
      << "</dkim><spf>fail</spf></policy_evaluated></row><identifiers><header_from>" << domain
      << "</header_from></identifiers><auth_results><spf><domain>" << domain
      << "</domain><result>fail</result></spf></auth_results></record></feedback>\n";
    return x.str();
}

TEST(PagesPerDomain, IndexAndOnePagePerDomainFromAFolderAndFromAStore) {
    TempDir tmp;
    const fs::path in = tmp.path / "in";
    fs::create_directories(in);
    const std::string hostile = "x&lt;script&gt;alert(1)&lt;/script&gt;..example";  // the XML text of <script>…
    // Four reports for three domains: the first two differ only in case, so they must share one
    // row with 30 + 10 = 40 messages.
    std::ofstream(in / "1.xml") << report("one.example", "r1", "192.0.2.1", 30, true);
    std::ofstream(in / "2.xml") << report("ONE.example", "r2", "192.0.2.2", 10, false);
    std::ofstream(in / "3.xml") << report("two.example", "r3", "192.0.2.3", 5, false);
    std::ofstream(in / "4.xml") << report(hostile, "r4", "192.0.2.4", 7, true);

    for (const bool with_store : {false, true}) {
        SCOPED_TRACE(with_store ? "store" : "folder");
        // Each pass has its own folder, so pages left by the first cannot satisfy or upset the
        // checks of the second. The combined page goes outside it for the same reason.
        const fs::path out = tmp.path / (with_store ? "pages-store" : "pages");
        std::vector<std::string> args{in.string(), "--no-geo", "--no-rdns", "--no-dns", "--output",
                                      (tmp.path / "all.html").string(), "--pages-per-domain", out.string()};
        if (with_store) args.insert(args.end(), {"--store", (tmp.path / "h.sqlite").string()});
        const RunResult r = run_binary(args, tmp.path);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("  3 domain page(s) and index.html")) << r.out;

        std::set<std::string> files;
        for (const auto& e : fs::directory_iterator(out)) files.insert(e.path().filename().string());
        // Three domain pages and the index. The fourth name, made from the hostile text, is
        // covered by the count and by the link check below.
        ASSERT_EQ(4u, files.size());
        EXPECT_TRUE(files.contains("index.html"));
        EXPECT_TRUE(files.contains("one.example.html"));
        EXPECT_TRUE(files.contains("two.example.html"));
        const std::string index = slurp(out / "index.html");
        // Most messages first; a domain met in two spellings is one domain; texts escaped.
        const auto one = index.find(">one.example</a>"), two = index.find(">two.example</a>");
        // Both positions must be found before they are compared: npos is the largest value, so a
        // missing two.example would otherwise pass as coming later.
        ASSERT_NE(std::string::npos, one);
        ASSERT_NE(std::string::npos, two);
        EXPECT_LT(one, two);
        // The parser turns the entities in the report back into real angle brackets, so the index
        // has to escape them again. The raw tag must be absent and the escaped one present;
        // checking only the first would also pass if the domain were dropped.
        EXPECT_EQ(std::string::npos, index.find("<script>"));
        EXPECT_NE(std::string::npos, index.find("&lt;script&gt;"));
        EXPECT_NE(std::string::npos, index.find(">one.example</a></td><td class=\"n\">40</td><td class=\"n\">0.0%</td><td>quarantine</td>"))
            << index;
        EXPECT_NE(std::string::npos, index.find("<td class=\"n\">5</td><td class=\"n\">0.0%</td>"));
        // With the lookups off, failing senders are not known to be safe to stop.
        EXPECT_NE(std::string::npos, index.find("<td class=\"no\">Not known: 30 messages from senders that could not "
                                                "be identified (lookups were off)</td>"))
            << index;
        // Every link leads to a page of the folder.
        const std::regex link("href=\"([^\"]+)\"");
        // Counting the links keeps the loop from passing on an index without any. One link for
        // each of the three domains is expected.
        int links = 0;
        for (std::sregex_iterator it(index.begin(), index.end(), link), end; it != end; ++it, ++links)
            EXPECT_TRUE(files.contains((*it)[1].str())) << (*it)[1].str();
        EXPECT_EQ(3, links);
        // Each page holds its own domain's figures only.
        const std::string page = slurp(out / "two.example.html");
        EXPECT_NE(std::string::npos, page.find("two.example"));
        // This address occurs only in the first report of one.example, so finding it here would
        // mean that records leaked between domains.
        EXPECT_EQ(std::string::npos, page.find("192.0.2.1"));
    }
}

}  // namespace
}  // namespace vk

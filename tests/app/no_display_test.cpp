// Started without arguments where no window can be shown: one line that says what to do, status 1, no abort.
#include <gtest/gtest.h>

#include "run_binary.h"

namespace vk {
namespace {

using testing::run_binary;
using testing::RunResult;

TEST(NoDisplay, OneLineAndStatusOne) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"no display named at all", {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}},
        // Named, but nothing answers there: Qt itself finds out, and would abort with its own text.
        {"an X display that does not exist", {"DISPLAY=:97", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"}},
        {"a platform that is not installed", {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=nosuchplatform"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = run_binary({}, {}, c.env);
        if (r.status == 0 && r.out.find("usage:") != std::string::npos) GTEST_SKIP() << "built without the window";
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_EQ("No display: give a FOLDER or --imap (see --help)\n", r.err);
        EXPECT_EQ("", r.out);
    }
}

}  // namespace
}  // namespace vk

// The program's entry: command-line mode with arguments, the desktop window without.
#include "app/cli.h"
#include "app/platform.h"

#include <iostream>
#include <memory>

#ifdef VK_HAVE_GUI
#include "app/gui/gui_main.h"
#endif

namespace {
// A run's figures, never freed: the process ends right after the run, and the system takes back at once what
// freeing a year of IPs piece by piece would take a noticeable part of the run to do.
std::shared_ptr<const void>* kept_results = nullptr;
}  // namespace

int main(int argc, char** argv) {
    vk::prepare_environment(argc > 0 ? argv[0] : "");
    if (argc > 1) {
        kept_results = new std::shared_ptr<const void>;
        return vk::run_headless(argc, argv, std::cout, std::cerr, kept_results);
    }
#ifdef VK_HAVE_GUI
    // Without a display Qt would abort with its own text; say what to do instead.
    if (!vk::has_display()) return vk::no_display();
    return vk::gui_main(argc, argv);
#else
    return vk::print_help_and_exit();
#endif
}

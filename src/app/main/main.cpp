// The program's entry: command-line mode with arguments, the desktop window without.
#include "app/cli.h"
#include "app/platform.h"

#ifdef VK_HAVE_GUI
#include "app/gui/gui_main.h"
#endif

int main(int argc, char** argv) {
    vk::prepare_environment(argc > 0 ? argv[0] : "");
    if (argc > 1) return vk::run_headless(argc, argv);
#ifdef VK_HAVE_GUI
    // Without a display Qt would abort with its own text; say what to do instead.
    if (!vk::has_display()) return vk::no_display();
    return vk::gui_main(argc, argv);
#else
    return vk::print_help_and_exit();
#endif
}

#include "app/gui/gui_main.h"

#include <QApplication>

#include "app/gui/dmarc_app.h"
#include "app/version.h"

#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#endif

namespace vk {

int gui_main(int argc, char** argv) {
#ifdef _WIN32
    // Own taskbar group and icon instead of the console host's; then hide the console. Failures are harmless.
    SetCurrentProcessExplicitAppUserModelID(L"velmorakist.app");
    if (HWND console = GetConsoleWindow()) ShowWindow(console, 0);
#endif
    QApplication app(argc, argv);
    // Lets the desktop match the window to its menu entry, so the dock shows the entry's icon.
    QGuiApplication::setDesktopFileName(DESKTOP_ID);
    gui::DMARCApp window;
    window.show();
    return app.exec();
}

}  // namespace vk

#include "app/gui/gui_main.h"

#include <QApplication>

#include <cstdlib>
#include <vector>

#include "app/gui/dmarc_app.h"
#include "app/platform.h"
#include "app/version.h"

#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#endif

namespace vk {

namespace {

// Qt's messages while it connects to the display are held back: a display that cannot be reached ends in Qt's
// fatal "no Qt platform plugin" text and an abort, where one plain line and status 1 belong.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
std::vector<HeldMessage> held_messages;

void hold_start_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) std::_Exit(no_display());
    const char* category = context.category && *context.category ? context.category : "default";
    held_messages.push_back({type, QByteArray(category), text});
}

}  // namespace

int gui_main(int argc, char** argv) {
#ifdef _WIN32
    // Own taskbar group and icon instead of the console host's; then hide the console. Failures are harmless.
    SetCurrentProcessExplicitAppUserModelID(L"velmorakist.app");
    if (HWND console = GetConsoleWindow()) ShowWindow(console, 0);
#endif
    const QtMessageHandler previous = qInstallMessageHandler(hold_start_message);
    QApplication app(argc, argv);
    qInstallMessageHandler(previous);
    for (const HeldMessage& m : held_messages)
        qt_message_output(m.type, QMessageLogContext(nullptr, 0, nullptr, m.category.constData()), m.text);
    held_messages.clear();
    // Lets the desktop match the window to its menu entry, so the dock shows the entry's icon.
    QGuiApplication::setDesktopFileName(DESKTOP_ID);
    gui::DMARCApp window;
    window.show();
    return app.exec();
}

}  // namespace vk

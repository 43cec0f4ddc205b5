// The desktop entry: platform start-up, then the main window and its event loop.
#pragma once

namespace vk {

/// Opens the main window and runs the event loop; returns its exit code.
int gui_main(int argc, char** argv);

}  // namespace vk

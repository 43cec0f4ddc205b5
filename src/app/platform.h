// Platform flags, start-up preparation and launching outside programs without a shell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

/// True on macOS.
extern const bool IS_MAC;
/// True on Windows.
extern const bool IS_WINDOWS;

/// Runs a program (argv[0] looked up on PATH) without a shell and returns its standard output; nullopt on failure.
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

/// Starts a program without a shell and without waiting for it; false when it could not be started.
bool launch_detached(const std::vector<std::string>& argv);

/// Points SSL_CERT_FILE (and CURL_CA_BUNDLE) at a separately installed CA bundle; "/etc/ssl/cert.pem" as last resort.
/// `bundle_path_cmd` prints the bundle's path; its failures are ignored.
void prepare_ca_bundle(const std::function<std::optional<std::string>()>& bundle_path_cmd);

/// Whether the executable runs from inside a macOS application bundle.
bool is_packaged_app(std::string_view argv0);

/// Start-up before the front end is chosen: the CA bundle on a packaged macOS application.
void prepare_environment(std::string_view argv0);

/// Whether a window can be shown: always on macOS and Windows; elsewhere when QT_QPA_PLATFORM names a platform or
/// DISPLAY or WAYLAND_DISPLAY names a display.
bool has_display();

/// Tells on standard error that no window can be shown and how to do without one; returns the exit status, 1.
int no_display();

/// Opens a local file in the user's default browser; false when no launcher could be started.
bool open_in_browser(const std::string& path);

/// The file: URI of an absolute path, percent-encoding what a URI cannot hold.
std::string file_uri(const std::string& path);

}  // namespace vk

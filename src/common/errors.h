// The failure types that end a report run.
#pragma once

#include <stdexcept>
#include <string>

namespace vk {

/// The pipeline's own failure: the message is the whole text shown to the user.
class ReportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Raised by the loader when a folder holds no report file; the loader has already printed the message.
class NoReportFilesError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A run stopped on request (the window closing) before it finished.
class RunCancelled : public std::runtime_error {
public:
    RunCancelled() : std::runtime_error("Run cancelled") {}
    using std::runtime_error::runtime_error;
};

}  // namespace vk

#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace mz::testing {

// Points the process's logger at a file of its own while it lives, with the filter given, and
// then back at standard error with the "info" filter. A file, unlike a pipe, never makes the
// logger wait for the test to read, and may be read at any moment.
class LogCapture {
  public:
    explicit LogCapture(std::string_view filter = "info");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const;

    // The records logged so far, a line each, without their time stamps, e.g.
    // "INFO  medlune_zedazu] message".
    std::vector<std::string> records() const;

  private:
    TempDir dir_{"mz-log"};
    std::filesystem::path file_ = dir_ / "log";
    int fd_ = -1;
};

}  // namespace mz::testing

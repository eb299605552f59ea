/*
 * Sends the logger's output to a file in a private temporary folder, reads it back, and points the
 * logger at standard error again at the end.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "log/log.hpp"

namespace mz::testing {

LogCapture::LogCapture(std::string_view filter) {
    // O_APPEND puts each write at the end, and O_CLOEXEC keeps started children from inheriting
    // the descriptor.
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open the log capture's file");
    log::install({.filter = log::parse_filter(filter).filter, .colour = false, .fd = fd_});
}

LogCapture::~LogCapture() {
    // The logger leaves the descriptor before it is closed.
    log::install({.filter = log::parse_filter("info").filter, .colour = false, .fd = 2});
    ::close(fd_);
}

std::string LogCapture::text() const { return read_file(file_); }

std::vector<std::string> LogCapture::records() const {
    std::vector<std::string> records;
    std::istringstream lines(text());
    // The length of a stamp and its trailing space. Lines no longer than this stay whole.
    constexpr std::size_t kStampLength = std::string_view("[2026-03-01T08:15:00Z ").size();
    for (std::string line; std::getline(lines, line);) {
        records.push_back(line.size() > kStampLength ? line.substr(kStampLength) : line);
    }
    return records;
}

}  // namespace mz::testing

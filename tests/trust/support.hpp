#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "support/files.hpp"

// Helpers shared by the trust tests: the PowerShell stand-in and a log that can be read back
// (folders and files come from the shared support). Each test case runs in its own process, so
// changing the environment, the current folder and the logger is safe.
namespace mz::trust::testing {

namespace fs = std::filesystem;

inline const fs::path kStandinDir = MZ_POWERSHELL_STANDIN_DIR;

using mz::testing::read_file;
using mz::testing::TempDir;
using mz::testing::write_file;

// `text` in single quotes, as the PowerShell command lines quote a path. Built by appending: GCC 12
// at -O3 reports a false overlap for "'" + text + "'".
inline std::string single_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

// What the stand-in wrote: its current folder, then its arguments.
struct Record {
    std::string folder;
    std::vector<std::string> arguments;
};

inline std::optional<Record> read_record(const fs::path& path) {
    const auto bytes = mz::testing::read_file_if_there(path);
    if (!bytes) return std::nullopt;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t nul; (nul = bytes->find('\0', start)) != std::string::npos; start = nul + 1) {
        fields.push_back(bytes->substr(start, nul - start));
    }
    if (fields.empty()) return std::nullopt;
    return Record{fields.front(), {fields.begin() + 1, fields.end()}};
}

// Makes `powershell` resolve to the stand-in (the test binary's own folder holds none) and tells
// it where to record and how to end.
inline void use_standin(const fs::path& record, int exit_code) {
    ::setenv("PATH", kStandinDir.c_str(), 1);
    ::setenv("MZ_POWERSHELL_RECORD", record.c_str(), 1);
    ::setenv("MZ_POWERSHELL_EXIT", std::to_string(exit_code).c_str(), 1);
    ::unsetenv("MZ_POWERSHELL_SIGNAL");
}

// Sends the shell's log records to a file and gives them back without their time stamps, e.g.
// "INFO  medlune_zedazu] message".
class LogCapture {
  public:
    explicit LogCapture(std::string_view filter) : file_(dir_ / "log") {
        fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) throw std::runtime_error("cannot open the log file");
        mz::log::install(
            {.filter = mz::log::parse_filter(filter).filter, .colour = false, .fd = fd_});
    }
    ~LogCapture() {
        mz::log::install(
            {.filter = mz::log::parse_filter("info").filter, .colour = false, .fd = 2});
        ::close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> records() const {
        std::vector<std::string> records;
        std::istringstream lines(read_file(file_));
        constexpr std::size_t kStampLength = std::string_view("[2026-03-01T08:15:00Z ").size();
        for (std::string line; std::getline(lines, line);) {
            records.push_back(line.size() > kStampLength ? line.substr(kStampLength) : line);
        }
        return records;
    }

  private:
    TempDir dir_;
    fs::path file_;
    int fd_ = -1;
};

}  // namespace mz::trust::testing

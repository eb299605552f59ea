#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

// Helpers shared by the trust tests: the PowerShell stand-in (folders, files and the log capture
// come from the shared support). Each test case runs in its own process, so changing the
// environment, the current folder and the logger is safe.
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

}  // namespace mz::trust::testing

/*
 * Looks for a helper program by bare name in absolute folders only: the running executable's
 * folder first, then every PATH entry. The first candidate that is a regular, executable file is
 * run as a child, and the code waits for its exit code. The Windows variant only builds candidate
 * text and never touches the file system. A RunError carries either no code, meaning nothing was
 * found, or an errno-style code from spawning or waiting, and describe turns it into text.
 */
#include "trust/program.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/child_start.hpp"
#include "platform/executable.hpp"

namespace mz::trust {

namespace {

constexpr std::string_view kProgramNotFound = "program not found";

// Fully qualified means either two leading separators, e.g. "\\server\share", or a drive letter, a
// colon and a separator, e.g. "C:\". "C:tools" fails the test because it depends on the drive's
// current folder.
bool is_fully_qualified_windows(std::string_view folder) noexcept {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (folder.size() >= 2 && separator(folder[0]) && separator(folder[1])) return true;
    const bool drive =
        folder.size() >= 3 &&
        ((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z')) &&
        folder[1] == ':' && separator(folder[2]);
    return drive;
}

// A backslash is added only when the folder does not already end in either separator, so "C:\" and
// "C:\tools" both get exactly one before the file.
std::string windows_join(std::string_view folder, std::string_view file) {
    std::string joined(folder);
    if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') joined += '\\';
    joined += file;
    return joined;
}

bool is_executable_file(const std::filesystem::path& candidate) noexcept {
    struct stat st {};
    // The candidate must be a regular file that this process may execute. A folder with the
    // program's name, or a file without execute permission, is passed over and the search
    // continues.
    return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::string describe(const RunError& error) {
    // An empty code is how run_and_wait reports that find_program found nothing.
    if (!error.os_code) return std::string(kProgramNotFound);
    char buffer[256];
    // Assigning the result to a pointer needs the GNU form of strerror_r, which may return a
    // static text rather than `buffer`; that is why `text` is printed.
    const char* text = ::strerror_r(*error.os_code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, *error.os_code);
}

std::vector<std::filesystem::path> program_candidates(
    std::string_view name, const std::filesystem::path& executable_folder,
    std::string_view search_path) {
    std::vector<std::filesystem::path> candidates;
    // An empty executable folder, as when current_exe failed, is relative and is skipped.
    if (executable_folder.is_absolute()) candidates.push_back(executable_folder / name);
    while (true) {
        // Each pass takes the text up to the next colon. An empty segment, from a leading,
        // trailing or doubled colon, is relative and adds nothing, so "/usr/bin::/bin" yields
        // /usr/bin/name and /bin/name.
        const auto colon = search_path.find(':');
        const std::filesystem::path folder(search_path.substr(0, colon));
        if (folder.is_absolute()) candidates.push_back(folder / name);
        // The last segment has no colon after it and was already handled above.
        if (colon == std::string_view::npos) break;
        search_path.remove_prefix(colon + 1);
    }
    return candidates;
}

std::vector<std::string> windows_program_candidates(std::string_view name,
                                                    const WindowsFolders& folders,
                                                    std::string_view search_path) {
    const std::string file = std::string(name) + ".exe";
    std::vector<std::string> candidates;
    // The three given folders come first in this fixed order, each one only if fully qualified.
    for (const std::string* folder : {&folders.executable, &folders.system, &folders.windows}) {
        if (is_fully_qualified_windows(*folder)) candidates.push_back(windows_join(*folder, file));
    }
    std::string entry;
    bool quoted = false;
    const auto finish_entry = [&] {
        if (is_fully_qualified_windows(entry)) candidates.push_back(windows_join(entry, file));
        entry.clear();
    };
    for (const char c : search_path) {
        // A double quote only toggles the quoted state and is never copied, so "C:\a;b" inside
        // quotes stays one folder, C:\a;b.
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            finish_entry();
        } else {
            entry += c;
        }
    }
    // The text after the last ';' is the final entry; when empty, it is not fully qualified and is
    // dropped.
    finish_entry();
    return candidates;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
    const auto executable = platform::current_exe();
    const char* search_path = std::getenv("PATH");
    for (const auto& candidate :
         program_candidates(name, executable ? executable->parent_path() : std::filesystem::path(),
                            search_path ? search_path : "")) {
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<std::uint32_t, RunError> run_and_wait(std::string_view name,
                                                    std::span<const std::string> arguments) {
    const auto program = find_program(name);
    // RunError{} has no code, which describe renders as "program not found".
    if (!program) return std::unexpected(RunError{});

    // An argument cannot carry a NUL byte through exec; cutting it short would run something else.
    std::vector<std::string> strings{std::string(name)};
    for (const auto& argument : arguments) {
        // This is reported as EINVAL before any child is started.
        if (argument.find('\0') != std::string::npos) return std::unexpected(RunError{EINVAL});
        strings.push_back(argument);
    }
    platform::ChildStart start;
    pid_t pid = -1;
    // A non-zero result from spawn is passed on unchanged as the error code.
    if (const int rc = start.spawn(pid, program->string(), strings); rc != 0)
        return std::unexpected(RunError{rc});
    auto code = platform::wait_for_exit_code(pid);
    if (!code) return std::unexpected(RunError{code.error()});
    return static_cast<std::uint32_t>(*code);
}

}  // namespace mz::trust

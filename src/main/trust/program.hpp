#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Finding a helper program by its bare name and running it to its end. The current folder is never
// searched, so a file planted there cannot stand in for the program.
namespace mz::trust {

// Why a program could not be run to its end; a plain value, any thread.
struct RunError {
    std::optional<int> os_code;  // none: no program of that name was found
    bool operator==(const RunError&) const = default;
};

// "program not found", or the system's description of the code followed by " (os error {code})".
std::string describe(const RunError& error);

// Where a bare name is looked for here: the folder of the running executable, then every folder
// of the search path (':'-separated). Empty and relative entries are skipped, since they would
// resolve against the current folder.
std::vector<std::filesystem::path> program_candidates(
    std::string_view name, const std::filesystem::path& executable_folder,
    std::string_view search_path);

// The folders Windows hands out for the same search; a plain value, any thread.
struct WindowsFolders {
    std::string executable;  // the folder of the running executable
    std::string system;      // e.g. C:\Windows\System32
    std::string windows;     // e.g. C:\Windows
};

// The Windows form of the search: the name with ".exe" appended, in the executable's folder, the
// system folder, the Windows folder, then the search path (';'-separated, double quotes removed,
// ';' inside them kept). Entries that are not fully qualified would resolve against the current
// folder or drive and are skipped.
std::vector<std::string> windows_program_candidates(std::string_view name,
                                                    const WindowsFolders& folders,
                                                    std::string_view search_path);

// The first candidate for `name` that is an executable file, looked up now in this process's
// folder and `PATH`.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Starts the program found for `name` with `arguments` after argv[0] and waits for its end,
// blocking the calling thread. The child inherits the environment, the current folder and the
// standard handles; no other descriptor reaches it. Any thread.
std::expected<std::uint32_t, RunError> run_and_wait(std::string_view name,
                                                    std::span<const std::string> arguments);

}  // namespace mz::trust

/*
 * Starts external programs through platform::ChildStart. run puts the program first as argv[0] and
 * spawns it. shell_open splits a Windows-style parameters text and starts the child in a new
 * session without waiting for it. run_and_wait discards its output and blocks until it exits.
 * Start and wait failures come back as error numbers, turned into the system's text.
 */
#include "update/launch.hpp"

#include <unistd.h>

#include <vector>

#include "platform/child_start.hpp"
#include "update/files.hpp"
#include "update/installer.hpp"

namespace mz::update {
namespace {

// Zero on success, otherwise the error number that spawn reports.
int run(pid_t& pid, platform::ChildStart& start, const std::string& program,
        const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return start.spawn(pid, program, argv, nullptr, true);
}

}  // namespace
std::expected<void, std::string> shell_open(const std::string& program,
                                            std::string_view parameters) {
    platform::ChildStart start;
    start.new_session();
    pid_t pid;
    if (int rc = run(pid, start, program, split_windows_arguments(parameters)))
        return std::unexpected(system_error_text(rc));
    return {};
}

std::expected<int, std::string> run_and_wait(const std::string& program,
                                             std::span<const std::string> arguments) {
    platform::ChildStart start;
    start.discard(STDOUT_FILENO);
    start.discard(STDERR_FILENO);
    pid_t pid;
    if (int rc = run(pid, start, program, {arguments.begin(), arguments.end()}))
        return std::unexpected(system_error_text(rc));
    auto code = platform::wait_for_exit_code(pid);
    if (!code) return std::unexpected(system_error_text(code.error()));
    return *code;
}

}  // namespace mz::update

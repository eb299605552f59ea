#include "update/launch.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/child_start.hpp"
#include "update/files.hpp"
#include "update/installer.hpp"

extern char** environ;

namespace mz::update {
namespace {

int run(pid_t& pid, platform::ChildStart& start, const std::string& program,
        const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto* actions = start.actions();
    if (start.error() != 0) return start.error();
    return posix_spawnp(&pid, program.c_str(), actions, start.attributes(), argv.data(), environ);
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
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(system_error_text(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace mz::update

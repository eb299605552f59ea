/*
 * Starts and watches real processes for tests with posix_spawn. Child's constructor turns a Launch
 * into an argv, an environment and file actions for descriptors 0 to 2 and any extra ones, then
 * spawns with no signal blocked and SIGPIPE at its default. wait polls for the status and keeps
 * it, and the destructor kills and reaps what wait did not reap. run_to_end collects a program's
 * standard output through a pipe until it ends, and children_of and end_all_children read /proc to
 * find and reap this process's children.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace mz::testing {

namespace {

// Folds a waitpid status into one number: an exit code stays as it is and a death by a signal
// becomes 128 plus its number, so exit(3) gives 3 and SIGKILL (9) gives 137.
int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The test's environment with the launch's changes, as "NAME=value" entries.
std::vector<std::string> environment(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> entries;
    // Variables named in `changes` are dropped from the inherited list, and only non-empty values
    // are added back: {HOME: "/h", DISPLAY: ""} drops both and adds only "HOME=/h".
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (!changes.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (!value.empty()) entries.push_back(name + "=" + value);
    return entries;
}

// Builds a null-terminated array of pointers into the strings' own buffers, as argv and envp need;
// it stays valid only while `texts` lives unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Signal state as a session leaves it for the programs it starts.
void session_signals(posix_spawnattr_t* attributes) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Without these flags the attributes are ignored, and the child keeps the test's mask and any
    // ignored SIGPIPE across exec.
    posix_spawnattr_setsigmask(attributes, &none);
    posix_spawnattr_setsigdefault(attributes, &defaults);
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

Child::Child(const Launch& launch) {
    std::vector<std::string> env = environment(launch.env);
    std::vector<char*> envp = pointers(env);
    std::vector<std::string> args{launch.program.string()};
    args.insert(args.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv = pointers(args);

    int broken[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Indexed by descriptor: in is 0, out is 1, err is 2.
    const Stream* streams[] = {&launch.in, &launch.out, &launch.err};
    for (int fd = 0; fd < 3; ++fd) {
        switch (streams[fd]->kind) {
            case Stream::Kind::Inherited:
                break;
            case Stream::Kind::Null:
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
                break;
            case Stream::Kind::File:
                posix_spawn_file_actions_addopen(&actions, fd, streams[fd]->file.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
                break;
            case Stream::Kind::Closed:
                posix_spawn_file_actions_addclose(&actions, fd);
                break;
            case Stream::Kind::BrokenPipe:
                // One pipe serves every stream that asks for it. Its reading end is closed at
                // once, so a write fails with EPIPE or, with SIGPIPE at its default, ends the
                // child with 128 + SIGPIPE.
                if (broken[1] < 0 && ::pipe(broken) == 0) ::close(broken[0]);  // no reader
                posix_spawn_file_actions_adddup2(&actions, broken[1], fd);
                break;
        }
    }
    for (const auto& [fd, file] : launch.also_open)
        posix_spawn_file_actions_addopen(&actions, fd, file.c_str(), O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    session_signals(&attributes);

    // posix_spawn does not search PATH, so `program` must name the file itself. On failure pid_ is
    // -1, so wait answers nothing and the destructor does nothing.
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the writing end is closed, so only the child holds it.
    if (broken[1] >= 0) ::close(broken[1]);
}

Child::~Child() {
    // Only a process that wait has not reaped is killed, because a reaped pid may already belong
    // to another process.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls without blocking every 20 ms and keeps the status once it has it, so later calls
    // answer without another waitpid. A zero limit still polls once.
    while (!status_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = exit_status(status);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return status_;
}

Finished run_to_end(const std::vector<std::string>& argv) {
    Finished finished;
    int out[2];
    // An empty argv or a failed pipe leaves status -1 and no output.
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return finished;
    std::vector<std::string> args = argv;
    std::vector<char*> pointers_to_args = pointers(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe is close-on-exec, so the child holds only this dup2 copy on descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int started =
        posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers_to_args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (started == 0) {
        char buffer[4096];
        // The output is read to its end before waitpid, so a child that writes more than the pipe
        // holds cannot block forever. EINTR retries the read and other errors stop it.
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0)
                finished.out.append(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        finished.status = exit_status(status);
    }
    ::close(out[0]);
    return finished;
}

std::vector<pid_t> children_of(pid_t parent) {
    if (parent < 0) parent = ::getpid();
    std::vector<pid_t> found;
    std::error_code error;
    // With an error code the iterator does not throw, and an unreadable /proc gives an empty list.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // The command name in parentheses may hold anything; the fields after it do not.
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        // The state and the parent pid come after ") ": "12 (a) b) S 1 ..." leaves "S 1 ...",
        // which gives state S and parent 1.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent_of_entry = 0;
        rest >> state >> parent_of_entry;
        if (parent_of_entry == parent) found.push_back(std::stoi(name));
    }
    return found;
}

std::string command_name(pid_t pid) {
    // Answers "" once the process is gone, because the stream fails to open and getline leaves the
    // name empty.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

void end_all_children() {
    // Killing children can hand their orphans to this process, so kill and reap repeat. Each round
    // reaps every zombie without blocking, and ECHILD means no child is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const pid_t child : children_of()) ::kill(child, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace mz::testing

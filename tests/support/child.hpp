#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Real child processes for the tests that start programs: the shell's executable, installers,
// the window and key tools. The functions may be called from any thread.
namespace mz::testing {

// What a child finds on one of its standard descriptors. A plain value: any thread.
struct Stream {
    enum class Kind {
        Inherited,   // the test's own
        Null,        // /dev/null, for reading and writing
        File,        // `file`, written from its start (made when missing)
        Closed,      // not open at all
        BrokenPipe,  // the writing end of a pipe whose reading end is closed
    };
    Kind kind = Kind::Inherited;
    std::filesystem::path file{};

    static Stream null() { return {Kind::Null}; }
    static Stream to_file(std::filesystem::path path) { return {Kind::File, std::move(path)}; }
    static Stream closed() { return {Kind::Closed}; }
    static Stream broken_pipe() { return {Kind::BrokenPipe}; }
};

// What to start and how. A plain value: any thread.
struct Launch {
    std::filesystem::path program;
    std::vector<std::string> args{};
    // Changes to the test's own environment: a value sets the variable, "" removes it.
    std::map<std::string, std::string> env{};
    Stream in{}, out{}, err{};
    // More descriptors, opened for reading on these files and inherited (no close-on-exec).
    std::map<int, std::filesystem::path> also_open{};
};

// A started program. It starts as a desktop session starts programs: no signal blocked, SIGPIPE
// at its default. What still runs at the end is killed and reaped. Belongs to the thread that
// started it.
class Child {
  public:
    explicit Child(const Launch& launch);
    // A child of this process that it did not start itself (an orphan handed to a subreaper).
    explicit Child(pid_t adopted) : pid_(adopted) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // -1 when the program could not be started.
    pid_t pid() const { return pid_; }

    // The exit status (128 + the signal for a killed process), or nothing while it still runs
    // after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The exit status of a program run to its end (128 + the signal for a killed one, -1 when it did
// not start) and what it wrote to its standard output; its standard error is the test's.
struct Finished {
    int status = -1;
    std::string out;
};
// The program is looked up on PATH when `argv[0]` holds no slash.
Finished run_to_end(const std::vector<std::string>& argv);

// The processes whose parent is `parent` (this process by default), from /proc.
std::vector<pid_t> children_of(pid_t parent = -1);

// The command name the kernel shows for the process ("" once it is gone).
std::string command_name(pid_t pid);

// Kills and reaps every child of this process, again until none is left (up to 5 s): for the end
// of tests that adopt orphans as a subreaper.
void end_all_children();

}  // namespace mz::testing

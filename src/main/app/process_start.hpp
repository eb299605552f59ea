#pragma once

namespace mz::app {

// The first thing `main` does, before logging is set up and before any other thread exists.
// A desktop launcher may start the program with standard input, output or error closed: each of
// descriptors 0, 1 and 2 that is closed is opened on /dev/null, so that the next descriptor the
// program opens (the display connection, say) is never taken for a standard stream and a log
// record never lands in it. SIGPIPE is ignored for the process, so a standard error whose reader
// has gone makes a write fail with EPIPE and the record is lost, instead of the program ending.
// Children get SIGPIPE back at its default from their spawn. The executable's path is remembered
// before anything can replace its file.
void prepare_process_start() noexcept;

}  // namespace mz::app

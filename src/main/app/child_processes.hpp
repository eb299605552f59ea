#pragma once

namespace mz::app {

// Ends, by force, every child process that the child-process facility started and has not yet
// seen end; failures are ignored. Used at exit and on relaunch.
void terminate_registered_children() noexcept;

}  // namespace mz::app

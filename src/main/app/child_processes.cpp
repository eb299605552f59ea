/*
 * Wraps companion::terminate_all so the app layer can end all registered child processes in one
 * call.
 */
#include "app/child_processes.hpp"

#include "companion/process.hpp"

namespace mz::app {

// Being noexcept, any exception escaping terminate_all here would call std::terminate.
void terminate_registered_children() noexcept { companion::terminate_all(); }

}  // namespace mz::app

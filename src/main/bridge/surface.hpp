#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "bridge/requests.hpp"

// Which modules and operations of the script API this build offers, each offered one with the
// reader of its fields. Fixed when the program is built: nothing read at run time turns an
// operation on. Pure; any thread.
namespace mz::bridge {

struct Offered {
    ReadFields read;
};
struct ModuleAbsent {};
struct NotAllowed {};
using Lookup = std::variant<Offered, ModuleAbsent, NotAllowed>;

// Modules are named as the page names them ("fs", "dialog", "window", ...). Every other module
// name (the operating-system, command-line, global-shortcut and clipboard modules among them) is
// absent; an operation that a present module does not offer, listed or not, is not allowed.
Lookup look_up(std::string_view module, std::string_view operation);

struct SurfaceEntry {
    std::string_view module;
    std::string_view operation;
    bool offered;
};
// Every operation that the build names, offered and refused, for whoever lists the surface.
std::span<const SurfaceEntry> surface();

}  // namespace mz::bridge

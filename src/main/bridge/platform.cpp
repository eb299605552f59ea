#include "bridge/platform.hpp"

namespace mz::bridge {

// Each member is bound to its operation of src/main/ops as that concern lands; until then the
// operation answers kUnavailable.
Platform platform_operations() { return Platform{}; }

}  // namespace mz::bridge

#pragma once

#include "assets/asset_table.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

// The shell origin's scheme on a web view's context. Main thread only, like the context itself.
namespace mz::assets {

// Registers the shell's scheme as secure and CORS-enabled on `context` and answers its requests
// from `table`, which must outlive the context. Call it before any view of the context exists.
void register_shell_scheme(WebKitWebContext* context, const AssetTable& table = embedded());

}  // namespace mz::assets

#pragma once

#include <webkit2/webkit2.h>

// Built only into a test build of the executable (MEDLUNE_TEST_HOOKS), never into the shipped
// program: process tests drive the real page through it, as a user's click would.
namespace mz::app {

// When MEDLUNE_TEST_PAGE_SCRIPT names a file, reads it, removes it (so that an instance this one
// starts anew does not run it again) and runs it in the page's own world once the page has
// loaded. Main thread, before the run loop.
void run_test_page_script(WebKitWebView* view);

}  // namespace mz::app

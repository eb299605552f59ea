/*
 * In a test build, reads a script file named by an environment variable, deletes the file, and
 * attaches the script to the view so that it runs after each finished page load.
 */
#include "app/test_hook.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mz::app {

void run_test_page_script(WebKitWebView* view) {
    const char* file = std::getenv("MEDLUNE_TEST_PAGE_SCRIPT");
    // Nothing happens when the variable is unset, there is no view, or the file cannot be opened.
    if (!file || !view) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    // The script is kept on the heap because the handler needs it after this function returns; the
    // destroy callback deletes it once the handler is disconnected.
    auto* script = new std::string(std::istreambuf_iterator<char>(in), {});
    in.close();
    std::error_code ignored;
    std::filesystem::remove(file, ignored);

    g_signal_connect_data(
        view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
            // Runs the script again on every finished load of this view, not only the first.
            if (event != WEBKIT_LOAD_FINISHED) return;
            const auto* text = static_cast<const std::string*>(data);
            webkit_web_view_evaluate_javascript(v, text->c_str(), static_cast<gssize>(text->size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }),
        script, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
        G_CONNECT_DEFAULT);
}

}  // namespace mz::app

#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace mz::app::testing {

// Runs `body` as the body of an async function in the view's page, iterating the main loop until
// it settles. Answers the result as text; "" for null or undefined, "error: …" for an exception.
inline std::string run_in_page(WebKitWebView* view, const std::string& body) {
    struct Result {
        bool done = false;
        std::string value;
    } result;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, &error);
            if (error) {
                r->value = std::string("error: ") + error->message;
                g_error_free(error);
            } else if (v && !jsc_value_is_null(v) && !jsc_value_is_undefined(v)) {
                gchar* s = jsc_value_to_string(v);
                r->value = s;
                g_free(s);
            }
            if (v) g_object_unref(v);
            r->done = true;
        },
        &result);
    while (!result.done) g_main_context_iteration(nullptr, TRUE);
    return result.value;
}

}  // namespace mz::app::testing

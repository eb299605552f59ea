#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <string_view>

// Page scripts in a real web view, for the tests that drive the shell's window. Main thread.
namespace mz::testing {

// Page code defining `id()`, a fresh callback number, and `call(module, cmd, fields)`, which
// posts a call as the page's bridge module does and settles with its answer or its refusal.
inline constexpr std::string_view kBridgeCall = R"(
    const id = () => (Math.random() * 2 ** 32) >>> 0;
    const call = (module, cmd, fields) => new Promise((ok, fail) => {
        const yes = id(), no = id();
        const done = (f) => (v) => { delete window['_' + yes]; delete window['_' + no]; f(v); };
        window['_' + yes] = done(ok);
        window['_' + no] = done(fail);
        window.__MEDLUNE__.post(Object.assign({}, fields, { cmd, callback: yes, error: no, __module: module }));
    });
)";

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

// An answer from a page that is up: not empty (the page answers null while its bridge is not
// there yet) and no exception (it was loading or reloading).
inline bool page_was_up(const std::string& answer) {
    return !answer.empty() && !answer.starts_with("error: ");
}

// Runs `body` again every 50 ms until `accepted` takes its answer or `limit` has passed; answers
// the last answer. For the first calls of a test, while the page or its bridge may not be up.
template <typename Accepted = bool (*)(const std::string&)>
std::string run_in_page_until(WebKitWebView* view, const std::string& body,
                              std::chrono::milliseconds limit, Accepted accepted = page_was_up) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string answer;
    while (std::chrono::steady_clock::now() < deadline) {
        answer = run_in_page(view, body);
        if (accepted(answer)) break;
        g_usleep(50'000);
    }
    return answer;
}

}  // namespace mz::testing

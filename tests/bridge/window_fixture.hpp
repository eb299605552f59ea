#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "support/loopback_http.hpp"
#include "support/main_loop.hpp"

namespace mz::bridge::testing {

using ::mz::testing::drain_events;
using ::mz::testing::run_until;
using ::mz::testing::settle;

// A loopback HTTP server on 127.0.0.1 that answers every request with one HTML page.
class LoopbackPage {
  public:
    explicit LoopbackPage(std::string html);
    std::string url() const { return server_.url("/"); }

  private:
    ::mz::testing::LoopbackHttp server_;
};

// A real window with a web view on a web context of its own, the shell's scheme served from a
// small table of test pages, and a bridge attached. Main thread.
class BridgeWindow : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Attaches the bridge and opens the test page, which loads shellBridge.js as `window.sb`;
    // waits until the page is ready. The bridge has the shell's whole surface; of the
    // application's rows only those that a stand-in (a row of the same name) replaces have a
    // handler, the others answer kUnavailable.
    void open(std::vector<OperationRow> stand_ins = {});
    // The same with the shell's real operations, with the companion program of the build folder.
    void open_shell();

    // Evaluates `expression` in the page (or in the named script world of its top frame) and
    // answers its JSON value (null for undefined).
    nlohmann::json eval(const std::string& expression, const char* world = nullptr);
    // Evaluates a promise expression and waits for it: {"ok": value} or {"err": reason}.
    nlohmann::json await(const std::string& promise_expression);
    void load(const std::string& uri);
    void open_with(std::vector<OperationRow> operations);

    asio::thread_pool pool_{2};
    std::string key_;
    std::map<std::string, std::string> pages_;  // path → HTML or script served on the shell scheme
    WebKitWebContext* context_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<Bridge> bridge_;
    int awaited_ = 0;
};

}  // namespace mz::bridge::testing

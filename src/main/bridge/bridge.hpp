#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/message.hpp"
#include "bridge/platform.hpp"

// The page's bridge to the shell: the page script, the message handler, the checks, the module
// table and the answers through the page's one-shot functions.
namespace mz::bridge {

inline constexpr std::string_view kFrameworkVersion = "1.0.0";
inline constexpr std::string_view kNoAnswer = "the shell gave no answer to this call";

class Core;

// The answer to one call of the page. Copies share the call; the first resolve or reject is the
// answer, later ones do nothing, and a call that nobody answered is refused with kNoAnswer when
// its last copy goes. Any thread; the answer reaches the page through the main thread.
class Reply {
  public:
    void resolve(nlohmann::json value) const;
    void reject(std::string text) const;
    // A value resolves, a text rejects: the shape of a synchronous command such as
    // trust::dispatch_invoke.
    void settle(std::expected<nlohmann::json, std::string> result) const;

  private:
    friend class Core;
    struct State;
    explicit Reply(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// A native command of the page: a message without a module.
struct Invocation {
    std::string command;
    nlohmann::json args;  // the message without cmd, callback, error and the bridge's own fields
    Reply reply;          // null for success, a text for failure
};

// Called on the main thread; answers through the invocation's reply.
using CommandHandler = std::function<void(Invocation)>;
// A shell-side listener of the page's events; called on the main thread.
using EventHandler = std::function<void(const nlohmann::json& payload)>;

// Sends events to the page's listeners. Copyable; any thread; does nothing once the bridge is gone.
class PageEmitter {
  public:
    void emit(std::string event, nlohmann::json payload) const;

  private:
    friend class Bridge;
    explicit PageEmitter(std::weak_ptr<Core> core) : core_(std::move(core)) {}
    std::weak_ptr<Core> core_;
};

// Main thread only (except emit_to_page). Attach it to the view before the view loads its first
// page; it keeps the view alive and detaches from it when destroyed. Blocking operations run on
// `runtime`; `platform` is normally platform_operations(runtime, the shell's executable).
class Bridge {
  public:
    Bridge(WebKitWebView* view, GtkWindow* window, std::string key, asio::any_io_executor runtime,
           Platform platform);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void set_command_handler(CommandHandler handler);
    // Runs after the relaunch call has been answered.
    void set_relaunch(std::function<void()> relaunch);

    // Shell-side listeners of the events that the page emits (e.g. "update-check").
    void listen(std::string event, EventHandler handler);

    // Any thread.
    void emit_to_page(std::string event, nlohmann::json payload) const;
    PageEmitter emitter() const;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace mz::bridge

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
#include <type_traits>
#include <vector>

#include "bridge/message.hpp"
#include "bridge/surface.hpp"

// The page's bridge to the shell: the page script, the message handler, the checks, the module
// table and the answers through the page's one-shot functions.
namespace mz::bridge {

inline constexpr std::string_view kFrameworkVersion = "1.0.0";
inline constexpr std::string_view kNoAnswer = "the shell gave no answer to this call";
// The answer of an offered operation whose row has no handler.
inline constexpr std::string_view kUnavailable =
    "the shell does not provide this operation on this platform";

class Core;

// The answer to one call of the page. Copies share the call; the first resolve or reject is the
// answer, later ones do nothing, and a call that nobody answered is refused with kNoAnswer when
// its last copy goes. Any thread; the answer reaches the page through the main thread.
class Reply {
  public:
    void resolve(nlohmann::json value) const;
    void reject(std::string text) const;
    // A value resolves (nothing resolves null), a text rejects: the shape of a synchronous
    // command such as trust::dispatch_invoke and of most operations.
    template <typename T>
    void settle(std::expected<T, std::string> result) const {
        if (!result) {
            reject(std::move(result.error()));
        } else if constexpr (std::is_void_v<T>) {
            resolve(nullptr);
        } else {
            resolve(nlohmann::json(std::move(*result)));
        }
    }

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

// One call of an offered operation as its row's handler gets it: the reply and what the bridge
// lends the operation. Main thread only, and only while the handler runs: what a handler keeps
// for later (the reply, a grant, a page function) it copies out. Nothing that waits outside the
// process goes to `runtime()`: its few workers serve every task of the shell.
class Call {
  public:
    Reply reply;

    GtkWindow* window() const;
    WebKitWebView* view() const;
    const asio::any_io_executor& runtime() const;
    // Lets the page write `path` for the rest of the run: the user chose it in the save dialog.
    // Call the result on the main thread; it does nothing once the bridge is gone.
    std::function<void(const std::string& path)> grant_write() const;
    // Calls the page's function `handler` with one value; the result may be called from any
    // thread and does nothing once the bridge is gone.
    std::function<void(nlohmann::json value)> page_function(std::uint32_t handler) const;

  private:
    friend class Core;
    Call(Reply reply, Core& core) : reply(std::move(reply)), core_(core) {}
    Core& core_;
};

// The application's rows (app/page_operations.hpp) with the bridge's own: the events, the
// application's queries, the path module, relaunch and the notification permission.
OperationTable operation_table(std::vector<OperationRow> rows);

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

// Main thread only (except emitter()). Attach it to the view before the view loads its first
// page; it keeps the view alive and detaches from it when destroyed. Blocking operations run on
// `runtime`; `operations` are the application's rows, normally
// platform_operations(runtime, the shell's executable).
class Bridge {
  public:
    Bridge(WebKitWebView* view, GtkWindow* window, std::string key, asio::any_io_executor runtime,
           std::vector<OperationRow> operations);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    void set_command_handler(CommandHandler handler);
    // Runs after the relaunch call has been answered.
    void set_relaunch(std::function<void()> relaunch);

    // Shell-side listeners of the events that the page emits (e.g. "update-check").
    void listen(std::string event, EventHandler handler);

    // The emitter may be used on any thread.
    PageEmitter emitter() const;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace mz::bridge

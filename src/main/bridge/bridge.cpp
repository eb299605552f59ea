/*
 * Connects one web view's page to the shell. Bridge owns a Core, which injects the bridge's script
 * into a named world, injects the page script, and receives messages that expect a reply.
 * evaluate() sorts each message into drop, refusal, native command or table operation, and each
 * answerable one gets a Reply whose shared State holds a weak Core, the page's reply handle and
 * the document count at arrival. Answers hop to the main thread: if the same document is still
 * loaded they return through the message reply, otherwise a script calls the page function
 * directly. Page listeners come from the "event" operations and are cleared at each committed
 * load.
 */
#include "bridge/bridge.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "bridge/page_script.hpp"
#include "bridge/path_calls.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/gobject.hpp"
#include "platform/main_thread.hpp"

namespace mz::bridge {
namespace {

// Lets std::visit take one lambda for each kind of outcome.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

using platform::on_main_thread;

// settle turns the expected result into a resolve or a reject.
void answer_path_call(Call& call, PathCall path) { call.reply.settle(run_path_call(path)); }

// The with-reply handle of one message: the answer text goes back to the bridge's half of the
// page that posted it. A handle that goes without an answer gives null, which that half ignores
// (a dropped message leaves the page's promise unsettled). Main thread only.
class PageReply {
  public:
    // The reply and the JS context are both referenced, so an answer can still be built after the
    // signal handler has returned.
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(platform::GRef<JSCContext>::share(context)) {}
    // A handle that was never given an answer returns null, so WebKit's reply is always completed.
    ~PageReply() { give(nullptr); }
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    // Giving is one-shot: reply_ is cleared after the first call, so later calls and the
    // destructor do nothing.
    void give(const std::string* text) {
        if (reply_ == nullptr) return;
        const auto value = platform::GRef<JSCValue>::adopt(
            text == nullptr ? jsc_value_new_null(context_.get())
                            : jsc_value_new_string(context_.get(), text->c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
        webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
    }

  private:
    WebKitScriptMessageReply* reply_;
    platform::GRef<JSCContext> context_;
};

// handler is the page's function id, which call_page_function invokes.
struct PageListener {
    std::string event;
    std::uint32_t handler;
};

struct ShellListener {
    std::string event;
    EventHandler handler;
};

}  // namespace

// Main thread only; other threads reach it through on_main_thread with a weak reference.
class Core : public std::enable_shared_from_this<Core> {
  public:
    Core(WebKitWebView* view, GtkWindow* window, std::string key, asio::any_io_executor runtime,
         std::vector<OperationRow> operations);
    ~Core();

    // The rows of the operations that the bridge answers itself.
    static std::vector<OperationRow> own_operations();

    void attach();
    void answer(AnswerIds ids, bool success, const nlohmann::json& value,
                std::shared_ptr<PageReply> page, std::uint64_t document);
    void emit_now(const std::string& event, const nlohmann::json& payload);

    CommandHandler command;
    std::function<void()> relaunch;
    std::vector<ShellListener> shell_listeners;

  private:
    // A handler reaches the window, the view, the runtime and the write grants through its call.
    friend class Call;

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self);
    static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self);

    void handle(std::string_view text, std::shared_ptr<PageReply> page);
    Reply reply_for(AnswerIds ids, std::shared_ptr<PageReply> page);
    void run(Reply reply, OperationCall& call);
    void run_script(const std::string& script);

    platform::GRef<WebKitWebView> view_;
    GtkWindow* window_;
    platform::GRef<WebKitUserContentManager> content_;
    platform::GRef<WebKitUserScript, &webkit_user_script_unref> page_script_;
    platform::GRef<WebKitUserScript, &webkit_user_script_unref> world_script_;
    std::string key_;
    // Counts the documents that the view committed; an answer for an earlier one goes to the
    // page that is there now.
    std::uint64_t document_ = 0;
    asio::any_io_executor runtime_;
    OperationTable operations_;
    WriteGrants grants_;
    std::map<std::uint64_t, PageListener> page_listeners_;
    // Listener ids start at 1 and only grow, so an id is never reused while the Core lives, even
    // across documents.
    std::uint64_t next_event_ = 1;
    platform::SignalConnection message_connection_;
    platform::SignalConnection load_connection_;
};

// Every copy of a Reply points to this one State. When the last copy goes, the destructor refuses
// any call that was never answered.
struct Reply::State {
    std::weak_ptr<Core> core;
    AnswerIds ids;
    std::shared_ptr<PageReply> page;  // moved to the main thread with the answer
    std::uint64_t document = 0;
    std::atomic<bool> answered{false};

    void send(bool success, nlohmann::json value) {
        // exchange lets exactly one caller through, even when resolve and reject race on different
        // threads.
        if (answered.exchange(true)) return;
        // page is moved into the task; this is safe because answered is already set, so no later
        // send reads it.
        on_main_thread([core = core, ids = ids, success, value = std::move(value),
                        page = std::move(page), document = document]() mutable {
            if (const auto alive = core.lock()) {
                alive->answer(ids, success, value, std::move(page), document);
            }
        });
    }
    // If the call was already answered, the flag makes this send do nothing.
    ~State() { send(false, std::string(kNoAnswer)); }
};

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

void Reply::resolve(nlohmann::json value) const { state_->send(true, std::move(value)); }

void Reply::reject(std::string text) const { state_->send(false, std::move(text)); }

GtkWindow* Call::window() const { return core_.window_; }

WebKitWebView* Call::view() const { return core_.view_.get(); }

const asio::any_io_executor& Call::runtime() const { return core_.runtime_; }

// The grant reaches grants_ without changing thread, which is why its result must be called on the
// main thread. The weak reference makes it a no-op after the Core is gone.
std::function<void(const std::string&)> Call::grant_write() const {
    return [core = core_.weak_from_this()](const std::string& path) {
        if (const auto alive = core.lock()) alive->grants_.grant(path);
    };
}

// Unlike grant_write, this result moves its work to the main thread, so workers may call it.
std::function<void(nlohmann::json)> Call::page_function(std::uint32_t handler) const {
    return [core = core_.weak_from_this(), handler](nlohmann::json value) {
        on_main_thread([core, handler, value = std::move(value)] {
            if (const auto alive = core.lock()) {
                alive->run_script(call_page_function(handler, value));
            }
        });
    };
}

// The application's rows come first and the bridge's own rows are appended after them.
OperationTable operation_table(std::vector<OperationRow> rows) {
    std::vector<OperationRow> own = Core::own_operations();
    rows.insert(rows.end(), std::make_move_iterator(own.begin()),
                std::make_move_iterator(own.end()));
    return OperationTable(std::move(rows));
}

// The content manager is taken from the view, so scripts and the handler belong to that view
// alone.
Core::Core(WebKitWebView* view, GtkWindow* window, std::string key, asio::any_io_executor runtime,
           std::vector<OperationRow> operations)
    : view_(platform::GRef<WebKitWebView>::share(view)),
      window_(window),
      content_(platform::GRef<WebKitUserContentManager>::share(
          webkit_web_view_get_user_content_manager(view))),
      key_(std::move(key)),
      runtime_(std::move(runtime)),
      operations_(operation_table(std::move(operations))) {}

void Core::attach() {
    // The page script's Ctrl+Shift+I opens WebKit's inspector, which needs the developer extras.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_.get()), TRUE);
    const std::string world(kWorldName);
    // The bridge's half first: the page's half calls the shell at document start already.
    world_script_.reset(webkit_user_script_new_for_world(
        world_script(key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), world_script_.get());
    page_script_.reset(
        webkit_user_script_new(page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), page_script_.get());
    // The handler is registered in the bridge's world, so only the world script can post messages
    // that reach on_message.
    const std::string handler(kHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_.get(), handler.c_str(), world.c_str());
    const std::string signal = "script-message-with-reply-received::" + handler;
    message_connection_ = platform::SignalConnection(
        content_.get(),
        g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(&Core::on_message), this));
    load_connection_ = platform::SignalConnection(
        view_.get(),
        g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&Core::on_load), this));
}

// Signals are disconnected first so no callback reaches a Core that is being destroyed; then the
// handler and both scripts are removed.
Core::~Core() {
    message_connection_.disconnect();
    load_connection_.disconnect();
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        content_.get(), std::string(kHandlerName).c_str(), std::string(kWorldName).c_str());
    webkit_user_content_manager_remove_script(content_.get(), page_script_.get());
    webkit_user_content_manager_remove_script(content_.get(), world_script_.get());
}

gboolean Core::on_message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer self) {
    // The handle is made before the type check, so a message that is not a string is still
    // answered with null when page goes out of scope.
    auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        log::warn(kDroppedWithoutKey);
        return TRUE;
    }
    const auto text = platform::GCharsRef::adopt(jsc_value_to_string(value));
    static_cast<Core*>(self)->handle(text.get(), std::move(page));
    return TRUE;
}

void Core::on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document has none of the old one's listener functions.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* core = static_cast<Core*>(self);
    core->page_listeners_.clear();
    // Replies created before this commit keep the old count, so answer() sends them by script
    // instead.
    ++core->document_;
}

void Core::handle(std::string_view text, std::shared_ptr<PageReply> page) {
    Outcome outcome = evaluate(text, key_, grants_, operations_);
    std::visit(
        Overloaded{
            [](Drop& drop) { log::warn(drop.warning); },
            [&](Refuse& refuse) { reply_for(refuse.ids, page).reject(std::move(refuse.text)); },
            [&](NativeCall& call) {
                // The reply is made before the handler check, so a missing command handler still
                // refuses the call.
                Reply reply = reply_for(call.ids, page);
                if (!command) {
                    reply.reject(fmt::format("command {} not found", call.command));
                    return;
                }
                // If the command handler lets every copy of the reply go unanswered, State's
                // destructor refuses the call with kNoAnswer.
                command(Invocation{std::move(call.command), std::move(call.args), reply});
            },
            [&](OperationCall& call) { run(reply_for(call.ids, page), call); },
        },
        outcome);
}

// The document count is read now, when the message arrives, not when it is answered.
Reply Core::reply_for(AnswerIds ids, std::shared_ptr<PageReply> page) {
    auto state = std::make_shared<Reply::State>();
    state->core = weak_from_this();
    state->ids = ids;
    state->page = std::move(page);
    state->document = document_;
    return Reply(std::move(state));
}

void Core::answer(AnswerIds ids, bool success, const nlohmann::json& value,
                  std::shared_ptr<PageReply> page, std::uint64_t document) {
    // With ids {callback 7, error 8}, a rejection goes to function 8.
    const std::uint32_t id = success ? ids.callback : ids.error;
    // page can be null here only after it has been moved out.
    if (page && document == document_) {
        const std::string text = answer_text(id, value);
        page->give(&text);
        return;
    }
    // The document that asked is gone: the page that is there now warns in its console.
    run_script(call_page_function(id, value));
}

void Core::run_script(const std::string& script) {
    // The script's result is ignored; no callback is given.
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void Core::emit_now(const std::string& event, const nlohmann::json& payload) {
    // Listeners run in ascending id order; each one whose event matches gets the event name, its
    // own id and the payload.
    for (const auto& [id, listener] : page_listeners_) {
        if (listener.event != event) continue;
        run_script(call_page_function(
            listener.handler, nlohmann::json{{"event", event}, {"id", id}, {"payload", payload}}));
    }
}

void Core::run(Reply reply, OperationCall& operation) {
    // A row offered without a handler is refused with kUnavailable.
    if (!operation.row->handle) return reply.reject(std::string(kUnavailable));
    Call call(std::move(reply), *this);
    operation.row->handle(call, operation.request);
}

std::vector<OperationRow> Core::own_operations() {
    // The handlers run on the main thread while the bridge that called them is alive.
    const auto core = [](Call& call) -> Core& { return call.core_; };
    const auto app_query = [](std::string_view answer) {
        return [answer](Call& call, NoFields) { call.reply.resolve(answer); };
    };
    return {
        offer("notification", "isPermissionGranted", read_nothing,
              [](Call& call, NoFields) { call.reply.resolve(true); }),
        offer("notification", "requestPermission", read_nothing,
              [](Call& call, NoFields) { call.reply.resolve("granted"); }),

        offer("path", "resolveDirectory", read_path_resolve_directory, answer_path_call),
        offer("path", "resolve", read_paths<PathOperation::PathResolve>, answer_path_call),
        offer("path", "normalize", read_path<PathOperation::PathNormalize>, answer_path_call),
        offer("path", "join", read_paths<PathOperation::PathJoin>, answer_path_call),
        offer("path", "dirname", read_path<PathOperation::PathDirname>, answer_path_call),
        offer("path", "extname", read_path<PathOperation::PathExtname>, answer_path_call),
        offer("path", "basename", read_path_basename, answer_path_call),
        offer("path", "isAbsolute", read_path<PathOperation::PathIsAbsolute>, answer_path_call),

        offer("event", "listen", read_listen,
              [core](Call& call, Listen listen) {
                  Core& self = core(call);
                  const std::uint64_t id = self.next_event_++;
                  self.page_listeners_[id] = PageListener{std::move(listen.event), listen.handler};
                  call.reply.resolve(id);
              }),
        offer("event", "unlisten", read_unlisten,
              [core](Call& call, Unlisten unlisten) {
                  auto& listeners = core(call).page_listeners_;
                  const auto it = listeners.find(unlisten.event_id);
                  // Removal needs both the id and the event name to match; the call resolves with
                  // null either way.
                  if (it != listeners.end() && it->second.event == unlisten.event) {
                      listeners.erase(it);
                  }
                  call.reply.resolve(nullptr);
              }),
        offer("event", "emit", read_emit,
              [core](Call& call, Emit emit) {
                  Core& self = core(call);
                  // The answer is queued before the listeners run, so a listener that throws
                  // cannot leave the page without one.
                  call.reply.resolve(nullptr);
                  // Handlers are copied out first, so a handler that calls Bridge::listen cannot
                  // invalidate the loop over shell_listeners.
                  std::vector<EventHandler> handlers;
                  for (const ShellListener& listener : self.shell_listeners) {
                      if (listener.event == emit.event) handlers.push_back(listener.handler);
                  }
                  for (const EventHandler& handler : handlers) handler(emit.payload);
                  // Shell listeners run first, then the page's own listeners for the same event.
                  self.emit_now(emit.event, emit.payload);
              }),

        offer("app", "version", read_nothing, app_query(config::kConfig.package.version)),
        offer("app", "name", read_nothing, app_query(config::kConfig.package.product_name)),
        offer("app", "frameworkVersion", read_nothing, app_query(kFrameworkVersion)),
        refuse("app", "show"),
        refuse("app", "hide"),

        offer("process", "relaunch", read_nothing,
              [core](Call& call, NoFields) {
                  // A copy is taken so the function stays alive while it runs, even if running it
                  // replaces or destroys the bridge's copy.
                  const std::function<void()> relaunch = core(call).relaunch;
                  if (!relaunch) return call.reply.reject(std::string(kUnavailable));
                  call.reply.resolve(nullptr);
                  relaunch();
              }),
        refuse("process", "exit"),
    };
}

void PageEmitter::emit(std::string event, nlohmann::json payload) const {
    // The event is delivered on the main thread, and only if the Core still exists.
    on_main_thread([core = core_, event = std::move(event), payload = std::move(payload)] {
        if (const auto alive = core.lock()) alive->emit_now(event, payload);
    });
}

// The Core is placed in a shared_ptr before attach connects any signal, so weak_from_this works
// for every message that arrives.
Bridge::Bridge(WebKitWebView* view, GtkWindow* window, std::string key,
               asio::any_io_executor runtime, std::vector<OperationRow> operations)
    : core_(std::make_shared<Core>(view, window, std::move(key), std::move(runtime),
                                   std::move(operations))) {
    core_->attach();
}

// Only weak references to the Core leave this class, so destroying the Bridge ends the Core; its
// destructor then detaches from the view.
Bridge::~Bridge() = default;

void Bridge::set_command_handler(CommandHandler handler) { core_->command = std::move(handler); }

void Bridge::set_relaunch(std::function<void()> relaunch) { core_->relaunch = std::move(relaunch); }

// Listeners are appended; registering the same event twice calls both handlers.
void Bridge::listen(std::string event, EventHandler handler) {
    core_->shell_listeners.push_back(ShellListener{std::move(event), std::move(handler)});
}

PageEmitter Bridge::emitter() const { return PageEmitter(core_); }

}  // namespace mz::bridge

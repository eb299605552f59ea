/*
 * Builds the table of page operations the application provides: each row either offers a named
 * operation, with a reader for its arguments, a handler and sometimes a scope check, or refuses it
 * by name. The shared workers (HTTP clients, a small disk pool and the companion programs) are
 * made once per call and captured by shared_ptr into the handlers that use them, so they live as
 * long as any row that holds them. Each handler answers through call.reply, either at once or
 * later from a callback on another thread. The helpers above turn the ops layer's results into the
 * JSON the page receives.
 */
#include "app/page_operations.hpp"

#include <asio/co_spawn.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <variant>

#include "bridge/bridge.hpp"
#include "config/config.hpp"
#include "ops/blocking_work.hpp"
#include "ops/companion_programs.hpp"
#include "ops/dialogs.hpp"
#include "ops/file_write.hpp"
#include "ops/http_client.hpp"
#include "ops/notify.hpp"
#include "ops/open_link.hpp"
#include "ops/window_queries.hpp"

namespace mz::app {

// The rows are made of the bridge's values throughout.
using namespace mz::bridge;

namespace {

// Writes to the disk at once: enough for the page's saves, few enough to cost nothing idle.
constexpr std::size_t kDiskThreads = 2;

// Reject text for an execute whose coroutine ended with an exception rather than with an error
// string of its own.
constexpr std::string_view kExecuteFailed =
    "the companion program's run ended in an internal error";

// Moved field by field: a body of up to the client's limit is not copied on its way to the page.
nlohmann::json response_json(ops::HttpResponse response) {
    // Each header becomes a two-element [name, value] array in the order of response.headers, so
    // repeated names stay apart instead of merging as object keys would.
    nlohmann::json headers = nlohmann::json::array();
    for (auto& [name, value] : response.headers) {
        nlohmann::json pair = nlohmann::json::array();
        // Name and value are moved out of the response, which this function owns since it is taken
        // by value.
        pair.push_back(std::move(name));
        pair.push_back(std::move(value));
        headers.push_back(std::move(pair));
    }
    nlohmann::json answer = nlohmann::json::object();
    answer["status"] = response.status;
    answer["url"] = std::move(response.url);
    answer["headers"] = std::move(headers);
    answer["body"] = std::move(response.body);
    return answer;
}

// The page's optional limits are widened to long for the client, and an absent one stays absent:
// timeout_ms 5000 becomes 5000L, while no timeout_ms gives nullopt.
ops::HttpRequest request_of(const HttpSend& send) {
    return {.method = send.method,
            .url = send.url,
            .headers = send.headers,
            .body = send.body,
            .timeout_ms = send.timeout_ms ? std::optional<long>(static_cast<long>(*send.timeout_ms))
                                          : std::nullopt,
            .max_redirections = send.max_redirections
                                    ? std::optional<long>(static_cast<long>(*send.max_redirections))
                                    : std::nullopt};
}

// An absent value becomes JSON null rather than being left out, so the page always finds both
// "code" and "signal".
nlohmann::json nullable(const std::optional<std::int32_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A companion program's event as the page's listener receives it.
nlohmann::json event_json(const companion::SidecarEvent& event) {
    // Every event has the shape {"event", "payload"}; the last branch covers each alternative not
    // named above and reads it as a termination, whose payload holds the code and the signal.
    return std::visit(
        [](const auto& e) -> nlohmann::json {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, companion::StdoutLine>) {
                return {{"event", "Stdout"}, {"payload", e.text}};
            } else if constexpr (std::is_same_v<E, companion::StderrLine>) {
                return {{"event", "Stderr"}, {"payload", e.text}};
            } else if constexpr (std::is_same_v<E, companion::ErrorText>) {
                return {{"event", "Error"}, {"payload", e.text}};
            } else {
                return {{"event", "Terminated"},
                        {"payload",
                         {{"code", nullable(e.info.code)}, {"signal", nullable(e.info.signal)}}}};
            }
        },
        event);
}

// The result of a finished execute: how it ended, both outputs as text, and the collected errors.
nlohmann::json output_json(const ops::ProgramOutput& output) {
    return {{"code", nullable(output.code)},
            {"signal", nullable(output.signal)},
            {"stdout", output.stdout_text},
            {"stderr", output.stderr_text},
            {"errors", output.errors}};
}

}  // namespace

// The three shared workers below are created here, once per table, and shared by every row that
// captures them.
std::vector<OperationRow> platform_operations(asio::any_io_executor runtime,
                                              std::filesystem::path executable) {
    auto clients = std::make_shared<ops::HttpClients>();
    auto disk = std::make_shared<ops::BlockingWork>(kDiskThreads);
    auto programs = std::make_shared<ops::CompanionPrograms>(runtime, std::move(executable));
    // One handler serves every window query row; the row's reader has already fixed which query
    // runs, and the result goes to settle as it is.
    const auto window_query = [](Call& call, WindowQuery query) {
        call.reply.settle(ops::query_window(call.window(), query.query));
    };
    // Shared by ask and confirm: confirm shows OK/Cancel, ask shows Yes/No, and a missing title
    // falls back to the product name from the configuration.
    const auto question = [](Call& call, Question question) {
        ops::ask(call.window(),
                 question.title.value_or(std::string(config::kConfig.package.product_name)),
                 question.message,
                 question.confirm ? ops::AskButtons::OkCancel : ops::AskButtons::YesNo,
                 [reply = call.reply](bool yes) { reply.resolve(yes); });
    };
    return {
        // On threads of its own: a slow disk holds no worker of the runtime.
        offer(
            "fs", "writeFile", read_write_file,
            [disk](Call& call, WriteFile write) {
                // The request is moved into the disk job and the reply is copied into it, so
                // neither depends on the Call once the handler returns.
                disk->run([write = std::move(write), reply = call.reply] {
                    reply.settle(ops::write_file(write.path, write.contents, write.append));
                });
            },
            check_write_scope),
        refuse("fs", "readFile"),
        refuse("fs", "readTextFile"),
        refuse("fs", "readDir"),
        refuse("fs", "copyFile"),
        refuse("fs", "createDir"),
        refuse("fs", "removeDir"),
        refuse("fs", "removeFile"),
        refuse("fs", "renameFile"),
        refuse("fs", "exists"),

        offer("dialog", "open", read_open_dialog,
              [](Call& call, OpenDialog open) {
                  // Read before open is moved into open_dialog, which would leave nothing to read
                  // afterwards.
                  const bool multiple = open.multiple;
                  ops::open_dialog(call.window(), std::move(open),
                                   [reply = call.reply, multiple](auto paths) {
                                       // A cancelled or empty choice answers null; with multiple
                                       // set the page gets the whole list, otherwise only the
                                       // first path.
                                       if (!paths || paths->empty()) return reply.resolve(nullptr);
                                       if (multiple) return reply.resolve(*paths);
                                       reply.resolve(paths->front());
                                   });
              }),
        // The chosen path may be written for the rest of the run.
        offer("dialog", "save", read_save_dialog,
              [](Call& call, SaveDialog save) {
                  // The grant is taken from the call while it is still alive and used only when a
                  // path was chosen, before the reply, so the page may write there as soon as it
                  // hears the answer.
                  ops::save_dialog(call.window(), std::move(save),
                                   [reply = call.reply,
                                    grant = call.grant_write()](std::optional<std::string> path) {
                                       if (!path) return reply.resolve(nullptr);
                                       grant(*path);
                                       reply.resolve(*path);
                                   });
              }),
        offer("dialog", "ask", read_ask, question),
        offer("dialog", "confirm", read_confirm, question),
        refuse("dialog", "message"),

        offer("window", "scaleFactor", read_window_query<"scale_factor">, window_query),
        offer("window", "innerPosition", read_window_query<"inner_position">, window_query),
        offer("window", "outerPosition", read_window_query<"outer_position">, window_query),
        offer("window", "innerSize", read_window_query<"inner_size">, window_query),
        offer("window", "outerSize", read_window_query<"outer_size">, window_query),
        offer("window", "isFullscreen", read_window_query<"is_fullscreen">, window_query),
        offer("window", "isMinimized", read_window_query<"is_minimized">, window_query),
        offer("window", "isMaximized", read_window_query<"is_maximized">, window_query),
        offer("window", "isFocused", read_window_query<"is_focused">, window_query),
        offer("window", "isDecorated", read_window_query<"is_decorated">, window_query),
        offer("window", "isResizable", read_window_query<"is_resizable">, window_query),
        offer("window", "isMaximizable", read_window_query<"is_maximizable">, window_query),
        offer("window", "isMinimizable", read_window_query<"is_minimizable">, window_query),
        offer("window", "isClosable", read_window_query<"is_closable">, window_query),
        offer("window", "isVisible", read_window_query<"is_visible">, window_query),
        offer("window", "title", read_window_query<"title">, window_query),
        offer("window", "currentMonitor", read_window_query<"current_monitor">, window_query),
        offer("window", "primaryMonitor", read_window_query<"primary_monitor">, window_query),
        offer("window", "availableMonitors", read_window_query<"available_monitors">, window_query),
        offer("window", "theme", read_window_query<"theme">, window_query),
        offer("window", "toggleDevtools", read_nothing,
              [](Call& call, NoFields) {
                  // Answered with null at once; the toggle itself reports nothing.
                  ops::toggle_devtools(call.view());
                  call.reply.resolve(nullptr);
              }),
        refuse("window", "create"),
        refuse("window", "setTitle"),
        refuse("window", "setSize"),
        refuse("window", "setMinSize"),
        refuse("window", "setMaxSize"),
        refuse("window", "setPosition"),
        refuse("window", "center"),
        refuse("window", "setFocus"),
        refuse("window", "maximize"),
        refuse("window", "unmaximize"),
        refuse("window", "toggleMaximize"),
        refuse("window", "minimize"),
        refuse("window", "unminimize"),
        refuse("window", "setFullscreen"),
        refuse("window", "setAlwaysOnTop"),
        refuse("window", "setResizable"),
        refuse("window", "setMaximizable"),
        refuse("window", "setMinimizable"),
        refuse("window", "setClosable"),
        refuse("window", "setDecorations"),
        refuse("window", "setContentProtected"),
        refuse("window", "setSkipTaskbar"),
        refuse("window", "setIcon"),
        refuse("window", "setCursorGrab"),
        refuse("window", "setCursorVisible"),
        refuse("window", "setCursorIcon"),
        refuse("window", "setCursorPosition"),
        refuse("window", "setIgnoreCursorEvents"),
        refuse("window", "show"),
        refuse("window", "hide"),
        refuse("window", "close"),
        refuse("window", "requestUserAttention"),
        refuse("window", "startDragging"),
        refuse("window", "print"),

        offer(
            "shell", "open", read_open_link,
            [](Call& call, OpenLink link) { call.reply.settle(ops::open_link(link.url)); },
            check_link_scope),
        // The program's events reach the page function that the call names, from any thread.
        offer(
            "shell", "spawn", read_spawn,
            [programs](Call& call, StartProgram start) {
                // Each event the program raises is turned into JSON and passed to the page
                // function named by on_event.
                auto pid = programs->start(
                    start.program,
                    [deliver = call.page_function(start.on_event)](companion::SidecarEvent event) {
                        deliver(event_json(event));
                    });
                // A start that failed rejects with its error; otherwise the page gets the pid as
                // an unsigned 32-bit number.
                if (!pid) return call.reply.reject(std::move(pid.error()));
                call.reply.resolve(static_cast<std::uint32_t>(*pid));
            },
            check_program_scope),
        // The answer comes once the program has ended; the wait runs on the runtime.
        offer(
            "shell", "execute", read_execute,
            [programs, runtime](Call& call, StartProgram start) {
                // The wait runs as a coroutine on the runtime; the completion handler captures
                // programs so the companion programs outlive every execute still in flight.
                asio::co_spawn(runtime, programs->execute(start.program),
                               [programs, reply = call.reply](
                                   std::exception_ptr failure,
                                   std::expected<ops::ProgramOutput, std::string> output) {
                                   // An exception is reported to the page only as the fixed text
                                   // above, and a failed run passes on its own error string.
                                   if (failure) return reply.reject(std::string(kExecuteFailed));
                                   if (!output) return reply.reject(std::move(output.error()));
                                   reply.resolve(output_json(*output));
                               });
            },
            check_program_scope),
        // Answered once the bytes are in the program's input; nothing waits while it is full.
        offer("shell", "stdinWrite", read_write_stdin,
              [programs](Call& call, WriteStdin write) {
                  // The page's bytes are copied into a string for the write; the reply is settled
                  // from the write's callback and not here.
                  programs->write(static_cast<pid_t>(write.pid),
                                  std::string(write.bytes.begin(), write.bytes.end()),
                                  [reply = call.reply](std::expected<void, std::string> written) {
                                      reply.settle(std::move(written));
                                  });
              }),
        offer("shell", "kill", read_kill,
              [programs](Call& call, KillProgram kill) {
                  // The result of the kill, success or its error, goes to the page as it is.
                  call.reply.settle(programs->kill(static_cast<pid_t>(kill.pid)));
              }),

        offer("http", "createClient", read_nothing,
              [clients](Call& call, NoFields) { call.reply.resolve(clients->create()); }),
        offer("http", "dropClient", read_http_drop_client,
              [clients](Call& call, HttpDropClient drop) {
                  // The client is dropped and the call is answered with null at once.
                  clients->drop(drop.rid);
                  call.reply.resolve(nullptr);
              }),
        // Answered from the transfers' thread when the exchange is over; nothing waits for it.
        offer(
            "http", "send", read_http_send,
            [clients](Call& call, HttpSend send) {
                // The page's fields are copied into a request before the send, so the exchange
                // keeps nothing from the call; a failed exchange rejects with its error, and a
                // finished one resolves with the moved response.
                clients->send(send.rid, request_of(send),
                              [reply = call.reply](ops::HttpResult response) {
                                  if (!response) return reply.reject(std::move(response.error()));
                                  reply.resolve(response_json(std::move(*response)));
                              });
            },
            check_http_scope),

        // Shown without waiting for the desktop.
        offer("notification", "notify", read_notify,
              [](Call& call, Notify notify) {
                  // A missing body is sent as an empty string, and a missing icon stays absent;
                  // the reply is settled from notify's callback once it reports.
                  ops::notify(
                      notify.title, notify.body.value_or(""),
                      notify.icon ? std::optional<std::string_view>(*notify.icon) : std::nullopt,
                      [reply = call.reply](std::expected<void, std::string> shown) {
                          reply.settle(std::move(shown));
                      });
              }),
    };
}

}  // namespace mz::app

#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/requests.hpp"

// The platform operations behind the offered operations of the script API. Members marked
// "runtime" are called on a worker of the asynchronous runtime, all others on the main thread;
// callbacks that they take run on the main thread unless said otherwise. An empty member makes
// its operation answer kUnavailable.
namespace mz::bridge {

inline constexpr std::string_view kUnavailable =
    "the shell does not provide this operation on this platform";

struct Platform {
    // runtime
    std::function<std::expected<void, std::string>(
        const std::string& path, std::span<const std::uint8_t> bytes, bool append)>
        write_file;
    std::function<void(GtkWindow*, const OpenDialog&,
                       std::function<void(std::optional<std::vector<std::string>>)>)>
        open_dialog;
    std::function<void(GtkWindow*, const SaveDialog&,
                       std::function<void(std::optional<std::string>)>)>
        save_dialog;
    // The yes/no question, or the confirmation question; closing it without a choice is false.
    std::function<void(GtkWindow*, const Question&, std::function<void(bool)>)> ask;
    std::function<std::expected<nlohmann::json, std::string>(GtkWindow*, std::string_view query)>
        query_window;
    std::function<void(WebKitWebView*)> toggle_devtools;
    std::function<std::expected<void, std::string>(std::string_view url)> open_link;
    // Shows the notification without waiting for the desktop; `done` runs once it was shown or
    // could not be.
    std::function<void(const Notify&, std::function<void(std::expected<void, std::string>)> done)>
        notify;
    std::function<std::expected<std::uint64_t, std::string>()> http_create_client;
    std::function<void(std::uint64_t rid)> http_drop_client;
    // runtime; answers the response as the page reads it
    std::function<std::expected<nlohmann::json, std::string>(const HttpSend&)> http_send;
    // Starts the companion program with its output as events; `on_event` may be called from any
    // thread. Answers the process identifier.
    std::function<std::expected<std::uint32_t, std::string>(
        const StartProgram&, std::function<void(nlohmann::json event)> on_event)>
        spawn;
    // Starts the companion program and answers its status and output through `done` (any
    // thread) once it has ended.
    std::function<void(const StartProgram&,
                       std::function<void(std::expected<nlohmann::json, std::string>)> done)>
        execute;
    // runtime; may block while the program's input is full
    std::function<std::expected<void, std::string>(std::uint32_t pid,
                                                   std::span<const std::uint8_t>)>
        write_stdin;
    std::function<std::expected<void, std::string>(std::uint32_t pid)> kill;
};

}  // namespace mz::bridge

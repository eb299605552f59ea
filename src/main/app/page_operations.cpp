#include "app/page_operations.hpp"

#include <asio/co_spawn.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <variant>

#include "config/config.hpp"
#include "ops/companion_programs.hpp"
#include "ops/dialogs.hpp"
#include "ops/file_write.hpp"
#include "ops/http_client.hpp"
#include "ops/notify.hpp"
#include "ops/open_link.hpp"
#include "ops/window_queries.hpp"

namespace mz::bridge {
namespace {

constexpr std::string_view kExecuteFailed =
    "the companion program's run ended in an internal error";

nlohmann::json response_json(const ops::HttpResponse& response) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : response.headers) headers.push_back({name, value});
    return {{"status", response.status},
            {"url", response.url},
            {"headers", std::move(headers)},
            {"body", response.body}};
}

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

nlohmann::json nullable(const std::optional<std::int32_t>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A companion program's event as the page's listener receives it.
nlohmann::json event_json(const companion::SidecarEvent& event) {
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

nlohmann::json output_json(const ops::ProgramOutput& output) {
    return {{"code", nullable(output.code)},
            {"signal", nullable(output.signal)},
            {"stdout", output.stdout_text},
            {"stderr", output.stderr_text},
            {"errors", output.errors}};
}

}  // namespace

Platform platform_operations(asio::any_io_executor runtime, std::filesystem::path executable) {
    Platform p;
    p.write_file = [](const std::string& path, std::span<const std::uint8_t> bytes, bool append) {
        return ops::write_file(path, bytes, append);
    };
    p.open_dialog = [](GtkWindow* parent, const OpenDialog& open, auto done) {
        ops::open_dialog(parent, open, std::move(done));
    };
    p.save_dialog = [](GtkWindow* parent, const SaveDialog& save, auto done) {
        ops::save_dialog(parent, save, std::move(done));
    };
    p.ask = [](GtkWindow* parent, const Question& question, std::function<void(bool)> done) {
        ops::ask(parent, question.title.value_or(std::string(config::kConfig.package.product_name)),
                 question.message,
                 question.confirm ? ops::AskButtons::OkCancel : ops::AskButtons::YesNo,
                 std::move(done));
    };
    p.query_window = &ops::query_window;
    p.toggle_devtools = &ops::toggle_devtools;
    p.open_link = &ops::open_link;
    p.notify = [](const Notify& notify, auto done) {
        ops::notify(notify.title, notify.body.value_or(""),
                    notify.icon ? std::optional<std::string_view>(*notify.icon) : std::nullopt,
                    std::move(done));
    };
    auto clients = std::make_shared<ops::HttpClients>();
    p.http_create_client = [clients]() -> std::expected<std::uint64_t, std::string> {
        return clients->create();
    };
    p.http_drop_client = [clients](std::uint64_t rid) { clients->drop(rid); };
    p.http_send = [clients](const HttpSend& send) -> std::expected<nlohmann::json, std::string> {
        auto response = clients->send(send.rid, request_of(send));
        if (!response) return std::unexpected(std::move(response.error()));
        return response_json(*response);
    };

    auto programs = std::make_shared<ops::CompanionPrograms>(runtime, std::move(executable));
    p.spawn = [programs](const StartProgram& start, std::function<void(nlohmann::json)> on_event)
        -> std::expected<std::uint32_t, std::string> {
        auto pid = programs->start(start.program, [on_event](companion::SidecarEvent event) {
            on_event(event_json(event));
        });
        if (!pid) return std::unexpected(std::move(pid.error()));
        return static_cast<std::uint32_t>(*pid);
    };
    p.execute = [programs, runtime](const StartProgram& start, auto done) {
        asio::co_spawn(runtime, programs->execute(start.program),
                       [programs, done](std::exception_ptr failure,
                                        std::expected<ops::ProgramOutput, std::string> output) {
                           if (failure) return done(std::unexpected(std::string(kExecuteFailed)));
                           if (!output) return done(std::unexpected(std::move(output.error())));
                           done(output_json(*output));
                       });
    };
    p.write_stdin = [programs](std::uint32_t pid, std::span<const std::uint8_t> bytes) {
        return programs->write(
            static_cast<pid_t>(pid),
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    p.kill = [programs](std::uint32_t pid) { return programs->kill(static_cast<pid_t>(pid)); };
    return p;
}

}  // namespace mz::bridge

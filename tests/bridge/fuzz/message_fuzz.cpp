// Feeds the page's message reader whatever bytes the fuzzer makes: as they are, and as the
// message of a document of the shell and of another origin behind this run's key, so that the
// checks behind the key (origin, module, operation, fields, scope) are reached too. Every keyed
// message that names its two page functions must be answered: a drop of such a message is a
// fault, as is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "../envelope.hpp"
#include "bridge/message.hpp"
#include "bridge/requests.hpp"
#include "bridge/surface.hpp"

namespace {

constexpr std::string_view kKey = "0123456789abcdefghij";
constexpr std::string_view kShellOrigin = "medlune://zadovi.localhost";

// Whether the message, read as the bridge reads it (lone surrogates and invalid bytes mended, a
// message too deep for a whole read taken at its top level), names two page functions.
bool names_two_page_functions(std::string_view message) {
    const mz::bridge::Mended mended = mz::bridge::mend(message);
    const std::string_view text = mended.changed ? std::string_view(mended.text) : message;
    const nlohmann::json json = nlohmann::json::parse(
        text,
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            using Event = nlohmann::json::parse_event_t;
            return depth == 0 || (event != Event::object_start && event != Event::array_start);
        },
        false);
    if (!json.is_object()) return false;
    for (const char* field : {"callback", "error"}) {
        const auto it = json.find(field);
        if (it == json.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 0xffffffffu)
            return false;
    }
    return true;
}

// Every field reader and scope check of the shell's operations under an operation's name, and a
// refused row; the fuzzer reads messages and runs none, so no row has a handler. (The shell's own
// rows need the whole program, which the fuzz build does not make.)
const mz::bridge::OperationTable& operations() {
    using namespace mz::bridge;
    static const OperationTable table({
        offer("fs", "writeFile", read_write_file, nullptr, check_write_scope),
        refuse("fs", "readFile"),
        offer("dialog", "open", read_open_dialog, nullptr),
        offer("dialog", "save", read_save_dialog, nullptr),
        offer("dialog", "ask", read_ask, nullptr),
        offer("window", "title", read_window_query<"title">, nullptr),
        offer("shell", "open", read_open_link, nullptr, check_link_scope),
        offer("shell", "spawn", read_spawn, nullptr, check_program_scope),
        offer("shell", "execute", read_execute, nullptr, check_program_scope),
        offer("shell", "stdinWrite", read_write_stdin, nullptr),
        offer("shell", "kill", read_kill, nullptr),
        offer("http", "createClient", read_nothing, nullptr),
        offer("http", "dropClient", read_http_drop_client, nullptr),
        offer("http", "send", read_http_send, nullptr, check_http_scope),
        offer("notification", "notify", read_notify, nullptr),
        offer("path", "resolveDirectory", read_path_resolve_directory, nullptr),
        offer("path", "join", read_paths<PathOperation::PathJoin>, nullptr),
        offer("path", "basename", read_path_basename, nullptr),
        offer("path", "dirname", read_path<PathOperation::PathDirname>, nullptr),
        offer("event", "listen", read_listen, nullptr),
        offer("event", "unlisten", read_unlisten, nullptr),
        offer("event", "emit", read_emit, nullptr),
        offer("app", "version", read_nothing, nullptr),
    });
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mz::bridge::WriteGrants grants;
    grants.grant("/tmp/chosen.pdf");
    (void)mz::bridge::evaluate(text, kKey, grants, operations());

    const bool answerable = names_two_page_functions(text);
    for (std::string_view origin : {kShellOrigin, std::string_view("http://127.0.0.1:9")}) {
        const auto outcome = mz::bridge::evaluate(mz::bridge::envelope(kKey, origin, text), kKey,
                                                  grants, operations());
        if (answerable && std::holds_alternative<mz::bridge::Drop>(outcome)) std::abort();
    }
    return 0;
}

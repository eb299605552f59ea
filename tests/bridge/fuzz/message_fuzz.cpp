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

#include "bridge/message.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mz::bridge::WriteGrants grants;
    grants.grant("/tmp/chosen.pdf");
    (void)mz::bridge::evaluate(text, kKey, grants);

    const bool answerable = names_two_page_functions(text);
    for (std::string_view origin : {kShellOrigin, std::string_view("http://127.0.0.1:9")}) {
        const auto outcome =
            mz::bridge::evaluate(mz::bridge::envelope(kKey, origin, text), kKey, grants);
        if (answerable && std::holds_alternative<mz::bridge::Drop>(outcome)) std::abort();
    }
    return 0;
}

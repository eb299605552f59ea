// Feeds the page's message reader whatever bytes the fuzzer makes: as they are, and, when they
// read as a JSON object, once more with this run's key put in, so that the checks behind the key
// (origin, module, operation, fields, scope) are reached too.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "bridge/message.hpp"

namespace {

constexpr std::string_view kKey = "0123456789abcdefghij";
constexpr std::string_view kShellPage = "medlune://zadovi.localhost/index.html";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mz::bridge::WriteGrants grants;
    grants.grant("/tmp/chosen.pdf");
    (void)mz::bridge::evaluate(text, kKey, kShellPage, grants);

    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return 0;
    message[mz::bridge::kKeyField] = kKey;
    const std::string keyed =
        message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)mz::bridge::evaluate(keyed, kKey, kShellPage, grants);
    (void)mz::bridge::evaluate(keyed, kKey, "http://127.0.0.1:9/", grants);
    return 0;
}

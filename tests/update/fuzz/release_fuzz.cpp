// Reads arbitrary bytes as an update document, and as the version, time and URL texts inside
// one. Whatever reads must not crash, and what is written out must read back as itself.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "update/release.hpp"
#include "update/rfc3339.hpp"
#include "update/url.hpp"
#include "update/version.hpp"

using namespace mz::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto v = parse_version(text)) {
        auto again = parse_version(v->to_string());
        if (!again || *again != *v || v->to_string() != text) std::abort();
        if ((*v <=> *again) != 0) std::abort();
    }
    if (auto t = parse_rfc3339(text)) {
        if (format_offer_date(*t).empty()) std::abort();
    }
    if (auto url = parse_url(text)) {
        auto again = parse_url(url->href);
        if (!again || again->href != url->href) std::abort();
    }

    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) return 0;
    if (auto release = read_latest_release(document)) {
        (void)offer_payload(release->version, release->pub_date, release->notes).dump();
        (void)pick_package(*release, "windows-x86_64");
    }
    return 0;
}

#include "update/http.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <array>

namespace mz::update::http {
namespace {

// libsoup's phrases are those of RFC 2616 and it knows none of the codes registered since; these
// are the registry's current words, which the update errors have always shown.
constexpr std::array<std::pair<long, std::string_view>, 13> kNewerPhrases{{
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {416, "Range Not Satisfiable"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {506, "Variant Also Negotiates"},
    {508, "Loop Detected"},
    {511, "Network Authentication Required"},
}};

}  // namespace

std::string status_text(long status) {
    auto newer =
        std::ranges::find(kNewerPhrases, status, &std::pair<long, std::string_view>::first);
    if (newer != kNewerPhrases.end()) return fmt::format("{} {}", status, newer->second);
    // The library's answer for a code it does not know is no reason phrase; the code stands alone.
    std::string_view phrase =
        status >= 0 && status <= 999 ? soup_status_get_phrase(static_cast<unsigned>(status)) : "";
    if (phrase.empty() || phrase == "Unknown Error") return fmt::format("{}", status);
    return fmt::format("{} {}", status, phrase);
}

}  // namespace mz::update::http

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// Absolute URLs as libcurl reads them, serialised with the URL standard's percent-encoding (and a
// few of its readings that libcurl lacks); international domain names are refused rather than
// converted. The update settings, the check URL and the package URLs of update documents are read
// so. Plain values; any thread.
namespace mz::update {

struct Url {
    std::string scheme;                 // lower case, without ":"
    std::optional<std::string> host;    // serialised; absent for URLs like "mailto:x"
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default

    // The serialisation: what the URL is stored and requested as.
    std::string href;
};

// The error names the fault, for example "relative URL without a base" or "invalid IPv4 address".
std::expected<Url, std::string> parse_url(std::string_view input);

}  // namespace mz::update

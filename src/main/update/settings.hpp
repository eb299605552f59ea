#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "update/version.hpp"

// The update settings fixed at build time, and the check URL made from them. Read-only values
// and pure functions; any thread.
namespace mz::update {

struct Settings {
    // The update service URL as stored: the serialisation of the parsed URL, so the braces of
    // the placeholders "{{target}}", "{{arch}}" and "{{current_version}}" are percent-encoded.
    std::string endpoint;
    // Base64 of the maker's minisign public-key file; empty in builds without one, which makes
    // every install fail its signature check.
    std::string public_key;
};

// MEDLUNE_UPDATE_ENDPOINT and MEDLUNE_UPDATE_PUBKEY as the build stored them.
Settings build_settings();

// The stored endpoint must parse as a URL; the program stops at start when it does not. The
// error names the setting and the parser's reason.
std::expected<void, std::string> validate_settings(const Settings& settings);

// What a check starts from: the whole stored text percent-decoded, invalid UTF-8 replaced by
// U+FFFD, which gives back the braces of the placeholders.
std::string prepare_endpoint(std::string_view stored);

// The words a check sends for the platform the update is meant for.
struct Platform {
    std::string target;
    std::string arch;
    std::string key() const { return target + "-" + arch; }  // as in `platforms` of a document
};

enum class Os { Windows, Linux };

// "windows"/"linux" and the arch word as given; the Windows build sends platform_for(Windows,
// "x86_64").
Platform platform_for(Os os, std::string_view arch);

// This build's platform: "linux" and the architecture it was compiled for.
Platform current_platform();

// The running version as it goes into the URL: control characters, "+" and non-ASCII bytes
// percent-encoded, so build metadata reaches the service as "%2B…".
std::string encode_version_for_url(std::string_view version);

// The prepared endpoint with "{{current_version}}", then "{{target}}", then "{{arch}}" filled
// in, parsed and serialised; the error is the URL parser's reason.
std::expected<std::string, std::string> check_url(std::string_view prepared_endpoint,
                                                  const Version& running, const Platform& platform);

}  // namespace mz::update

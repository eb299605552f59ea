#pragma once

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "update/rfc3339.hpp"
#include "update/version.hpp"

// The update service's answer document and the offer made from it. Plain values and pure
// functions; any thread.
namespace mz::update {

struct PlatformPackage {
    std::string url;        // serialised absolute URL
    std::string signature;  // base64 of the minisign signature file
    bool with_elevated_task = false;
};

struct LatestRelease {
    Version version;  // leading "v"s removed
    std::string notes;
    std::optional<DateTime> pub_date;
    // The `platforms` object, or the top-level package of a document without one.
    std::variant<std::map<std::string, PlatformPackage>, PlatformPackage> packages;
};

// Reads an update document. The error is the reader's message, among them the exact texts
// "invalid value for `pub_date`: …", "the `url` field was not set on the updater response" and
// "the `signature` field was not set on the updater response".
std::expected<LatestRelease, std::string> read_latest_release(const nlohmann::json& document);

// The package for `platform_key`: the `platforms` entry, or the top-level one. Fails with
// "the platform `{key}` was not found on the response `platforms` object".
std::expected<PlatformPackage, std::string> pick_package(const LatestRelease& release,
                                                         std::string_view platform_key);

// The payload of `update-available`: {"version", "date" (text or null), "body"}.
nlohmann::json offer_payload(const Version& version, const std::optional<DateTime>& pub_date,
                             std::string_view notes);

inline constexpr std::string_view kPubDateInvalid = "invalid value for `pub_date`: ";
inline constexpr std::string_view kUrlNotSet =
    "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureNotSet =
    "the `signature` field was not set on the updater response";
inline constexpr std::string_view kPlatformNotFound =
    "the platform `{}` was not found on the response `platforms` object";

}  // namespace mz::update

/*
 * Turns the update service's JSON document into a LatestRelease and picks the package for one
 * platform. read_latest_release checks each field's type itself, reports errors in the form
 * "invalid type: …, expected … for `field`" and treats null as absent. It strips leading "v"s
 * before parsing the version, then reads either a `platforms` object of packages or one top-level
 * package. pick_package resolves that variant, and offer_payload shapes the values sent with an
 * update offer.
 */
#include "update/release.hpp"

#include <fmt/format.h>

#include "fields/fields.hpp"
#include "update/url.hpp"

namespace mz::update {
namespace {

using nlohmann::json;

// Example: a number in `notes` gives "invalid type: …, expected a string for `notes`", with the
// found part worded by fields::describe_found.
std::string invalid_type(const json& value, std::string_view expected, std::string_view field) {
    return fmt::format("invalid type: {}, expected {} for `{}`", fields::describe_found(value),
                       expected, field);
}

// A present, non-null member, or nothing; null counts as absent for every optional field.
const json* member(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::expected<std::optional<std::string>, std::string> optional_string(const json& object,
                                                                       std::string_view key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", key));
    return v->get<std::string>();
}

std::expected<bool, std::string> optional_bool(const json& object, std::string_view key) {
    const json* v = member(object, key);
    // An absent or null member reads as false.
    if (!v) return false;
    if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean", key));
    return v->get<bool>();
}

// What is stored is the parser's serialised href, not the text as given, and a parse failure is
// reported under `url`.
std::expected<std::string, std::string> absolute_url(const std::string& text) {
    auto url = parse_url(text);
    if (!url) return std::unexpected(fmt::format("invalid value for `url`: {}", url.error()));
    return url->href;
}

// `missing_url` and `missing_signature` differ between a `platforms` entry and the top level.
std::expected<PlatformPackage, std::string> read_package(const json& object,
                                                         std::string_view missing_url,
                                                         std::string_view missing_signature) {
    // The order of the checks decides which error is reported: a url that is not a string, then a
    // missing url, then one that does not parse, all before the signature is looked at.
    auto url = optional_string(object, "url");
    if (!url) return std::unexpected(url.error());
    if (!*url) return std::unexpected(std::string(missing_url));
    auto href = absolute_url(**url);
    if (!href) return std::unexpected(href.error());
    auto signature = optional_string(object, "signature");
    if (!signature) return std::unexpected(signature.error());
    if (!*signature) return std::unexpected(std::string(missing_signature));
    auto elevated = optional_bool(object, "with_elevated_task");
    if (!elevated) return std::unexpected(elevated.error());
    return PlatformPackage{std::move(*href), std::move(**signature), *elevated};
}

}  // namespace

std::expected<LatestRelease, std::string> read_latest_release(const json& document) {
    // A document that is not an object fails at once, before any field is read.
    if (!document.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected an update document",
                                           fields::describe_found(document)));
    LatestRelease release;

    // `name` is another name for `version`; giving both is as wrong as giving one twice.
    const json* version = member(document, "version");
    const json* name = member(document, "name");
    if (version && name) return std::unexpected(std::string("duplicate field `version`"));
    if (!version) version = name;
    if (!version) return std::unexpected(std::string("missing field `version`"));
    if (!version->is_string())
        return std::unexpected(invalid_type(*version, "a string", "version"));
    std::string_view version_text = version->get_ref<const std::string&>();
    while (version_text.starts_with('v')) version_text.remove_prefix(1);
    auto parsed = parse_version(version_text);
    if (!parsed)
        return std::unexpected(fmt::format("invalid value for `version`: {}", parsed.error()));
    release.version = std::move(*parsed);

    auto notes = optional_string(document, "notes");
    if (!notes) return std::unexpected(notes.error());
    // Absent or null notes become an empty string.
    release.notes = notes->value_or("");

    auto pub_date = optional_string(document, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    // A missing date stays empty; a present one must parse as RFC 3339, and a failure puts the
    // parser's message after the `pub_date` prefix.
    if (*pub_date) {
        auto t = parse_rfc3339(**pub_date);
        if (!t) return std::unexpected(std::string(kPubDateInvalid) + t.error());
        release.pub_date = *t;
    }

    // Any `platforms` member, even an empty object, takes the place of the top-level package,
    // whose url and signature are then never read; an empty object later makes every pick_package
    // call fail.
    if (const json* platforms = member(document, "platforms")) {
        if (!platforms->is_object())
            return std::unexpected(invalid_type(*platforms, "an object", "platforms"));
        std::map<std::string, PlatformPackage> packages;
        // The first bad entry ends the reading, and its error names that entry, as in "in
        // `platforms.x`: missing field `url`".
        for (const auto& [key, entry] : platforms->items()) {
            if (!entry.is_object())
                return std::unexpected(
                    invalid_type(entry, "an object", fmt::format("platforms.{}", key)));
            auto package = read_package(entry, "missing field `url`", "missing field `signature`");
            if (!package)
                return std::unexpected(fmt::format("in `platforms.{}`: {}", key, package.error()));
            packages.emplace(key, std::move(*package));
        }
        release.packages = std::move(packages);
    } else {
        // At the top level, the missing-field errors are the longer updater-response texts.
        auto package = read_package(document, kUrlNotSet, kSignatureNotSet);
        if (!package) return std::unexpected(package.error());
        release.packages = std::move(*package);
    }
    return release;
}

std::expected<PlatformPackage, std::string> pick_package(const LatestRelease& release,
                                                         std::string_view platform_key) {
    // A top-level package serves every platform key without looking at the key.
    if (const auto* top = std::get_if<PlatformPackage>(&release.packages)) return *top;
    const auto& platforms = std::get<std::map<std::string, PlatformPackage>>(release.packages);
    if (auto it = platforms.find(std::string(platform_key)); it != platforms.end())
        return it->second;
    // The key fills the single {} of kPlatformNotFound.
    return std::unexpected(fmt::format(fmt::runtime(kPlatformNotFound), platform_key));
}

nlohmann::json offer_payload(const Version& version, const std::optional<DateTime>& pub_date,
                             std::string_view notes) {
    // The date is JSON null when absent and otherwise the text from format_offer_date; the notes
    // are sent as `body`.
    return {{"version", version.to_string()},
            {"date", pub_date ? json(format_offer_date(*pub_date)) : json(nullptr)},
            {"body", notes}};
}

}  // namespace mz::update

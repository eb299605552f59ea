#include "trust/command.hpp"

#include <fmt/format.h>


#include "fields/fields.hpp"
#include "trust/file_meta.hpp"

namespace mz::trust {

namespace {

constexpr std::string_view kPathKey = "path";
constexpr std::string_view kFileNotFound = "Datei nicht gefunden.";
constexpr std::string_view kCommandNotFound = "command {} not found";
constexpr std::string_view kInvalidArgs = "invalid args `{}` for command `{}`: {}";
constexpr std::string_view kMissingKey = "command {} missing required key {}";
constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
constexpr std::string_view kExpectedString = "a string";

std::string invalid_args(std::string_view reason) {
    return fmt::format(kInvalidArgs, kPathKey, kTrustCommand, reason);
}

}  // namespace

ImportResult trust_imported_certificate(const std::filesystem::path& path) {
    if (!entry_exists(path)) return std::unexpected(std::string(kFileNotFound));
    return install_root_certificate(path);
}

std::expected<nlohmann::json, std::string> dispatch_invoke(std::string_view command,
                                                           const nlohmann::json& arguments) {
    if (command != kTrustCommand) {
        return std::unexpected(fmt::format(kCommandNotFound, command));
    }
    // find() gives end() for anything but an object, which counts as a missing key too.
    const auto entry = arguments.find(kPathKey);
    if (entry == arguments.end()) {
        return std::unexpected(invalid_args(fmt::format(kMissingKey, kTrustCommand, kPathKey)));
    }
    if (!entry->is_string()) {
        return std::unexpected(
            invalid_args(fmt::format(kInvalidType, bridge::describe_found(*entry), kExpectedString)));
    }
    if (const ImportResult result = trust_imported_certificate(entry->get<std::string>());
        !result) {
        return std::unexpected(result.error());
    }
    return nlohmann::json(nullptr);
}

}  // namespace mz::trust

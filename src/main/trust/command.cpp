/*
 * Routes the page's one native call: the command name is checked, the `path` field is read through
 * the bridge's field reader, and something must exist at that path. The file then goes to the
 * root-store import, and its outcome becomes JSON null or a text.
 */
#include "trust/command.hpp"

#include <fmt/format.h>

#include "fields/fields.hpp"
#include "trust/file_meta.hpp"

namespace mz::trust {

namespace {

constexpr std::string_view kPathKey = "path";
constexpr std::string_view kFileNotFound = "Datei nicht gefunden.";
constexpr std::string_view kCommandNotFound = "command {} not found";

}  // namespace

ImportResult trust_imported_certificate(const std::filesystem::path& path) {
    // The check is made here because install_root_certificate tests nothing itself. entry_exists
    // counts every failed query as absent, so an unreadable path gets this same text.
    if (!entry_exists(path)) return std::unexpected(std::string(kFileNotFound));
    return install_root_certificate(path);
}

std::expected<nlohmann::json, std::string> dispatch_invoke(std::string_view command,
                                                           const nlohmann::json& arguments) {
    // Any other name is refused with that name in the text, e.g. "command foo not found".
    if (command != kTrustCommand) {
        return std::unexpected(fmt::format(kCommandNotFound, command));
    }
    // The argument errors are the bridge's own: arguments that are not an object miss the key.
    fields::FieldReader fields(arguments, kTrustCommand);
    const std::string path = fields.string(kPathKey);
    // A field error ends the call before any file is looked at.
    if (fields.error()) return std::unexpected(*fields.error());
    if (const ImportResult result = trust_imported_certificate(path); !result) {
        return std::unexpected(result.error());
    }
    // JSON null is the value the page's success function receives.
    return nlohmann::json(nullptr);
}

}  // namespace mz::trust

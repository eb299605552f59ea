#include "trust/command.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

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

// A number that is not whole, shown in plain decimal with the fewest digits that read back as the
// same value, and always with a decimal point.
std::string float_text(double value) {
    std::array<char, 512> buffer{};
    const auto end =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed)
            .ptr;
    std::string text(buffer.data(), end);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// How the framework names the JSON value it found where a string was expected.
std::string found_text(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Type::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Type::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Type::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Type::array:
            return "sequence";
        case Type::object:
            return "map";
        default:
            return value.type_name();
    }
}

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
            invalid_args(fmt::format(kInvalidType, found_text(*entry), kExpectedString)));
    }
    if (const ImportResult result = trust_imported_certificate(entry->get<std::string>());
        !result) {
        return std::unexpected(result.error());
    }
    return nlohmann::json(nullptr);
}

}  // namespace mz::trust

/*
 * Reads typed fields out of one JSON object of call arguments and turns each mismatch into one
 * argument-error text. Every read goes through find, which stops all further lookups once an error
 * is kept, so a reader reports only the first bad field and answers empty or fallback values from
 * then on. describe_found names the offending value for the messages, and as_unsigned accepts a
 * non-negative whole number whether nlohmann stores it as signed or unsigned. The sized readers
 * build on it: u32 bounds it by UINT32_MAX, bytes bounds each item by 255, and the 64-bit readers
 * take it as it is.
 */
#include "fields/fields.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

namespace mz::fields {
namespace {

// A number that is not whole, shown in plain decimal with the fewest digits that read back as the
// same value, and always with a decimal point (infinities and NaN are no JSON numbers).
std::string float_text(double value) {
    // Fixed notation of the largest finite double needs 309 digits, so 512 bytes is enough for any
    // finite value.
    std::array<char, 512> buffer{};
    const auto end =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed)
            .ptr;
    std::string text(buffer.data(), end);
    // A whole-valued double prints without a point: 2.0 gives "2" and then "2.0", and 1e20 gives
    // "100000000000000000000.0"; 1.5 keeps "1.5".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Whole numbers that are not negative, however the JSON value stores them.
std::optional<std::uint64_t> as_unsigned(const nlohmann::json& value) {
    // nlohmann stores parsed non-negative integers as unsigned but keeps signed storage for values
    // built from a signed type; is_number_integer is true for both kinds, so the second branch
    // handles the signed case.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace

// Objects, and any other type not listed, are named "map". Strings are dumped with their quotes
// and escapes, and the replace handler keeps invalid UTF-8 from throwing while the message is
// formatted.
std::string describe_found(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case nlohmann::json::value_t::string:
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

FieldReader::FieldReader(const nlohmann::json& fields, std::string_view command)
    : fields_(fields), command_(command) {}

// Only the first failure is kept; later failures are dropped, so the message always names the
// first bad key.
void FieldReader::fail(std::string_view key, const std::string& reason) {
    if (!error_)
        error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

void FieldReader::wrong_type(std::string_view key, const nlohmann::json& found,
                             std::string_view expected) {
    fail(key, fmt::format("invalid type: {}, expected {}", describe_found(found), expected));
}

// Once an error is kept, every read gets null here and answers its empty or fallback value. A
// non-object `fields` makes every key count as missing.
const nlohmann::json* FieldReader::find(std::string_view key, bool required) {
    if (error_) return nullptr;
    if (fields_.is_object()) {
        if (const auto it = fields_.find(key); it != fields_.end()) return &*it;
    }
    if (required) fail(key, fmt::format("command {} missing required key {}", command_, key));
    return nullptr;
}

std::string FieldReader::string(std::string_view key) {
    const nlohmann::json* value = find(key, true);
    if (value == nullptr) return {};
    if (!value->is_string()) {
        wrong_type(key, *value, "a string");
        return {};
    }
    return value->get<std::string>();
}

std::optional<std::string> FieldReader::optional_string(std::string_view key) {
    const nlohmann::json* value = find(key, false);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) {
        wrong_type(key, *value, "a string");
        return std::nullopt;
    }
    return value->get<std::string>();
}

// A missing key and an explicit null both give the fallback.
bool FieldReader::boolean(std::string_view key, bool fallback) {
    const nlohmann::json* value = find(key, false);
    if (value == nullptr || value->is_null()) return fallback;
    if (!value->is_boolean()) {
        wrong_type(key, *value, "a boolean");
        return fallback;
    }
    return value->get<bool>();
}

// A negative integer such as -3 gives "invalid value: integer `-3`, expected u64"; a float, string
// or other kind gives "invalid type".
std::optional<std::uint64_t> FieldReader::optional_u64(std::string_view key) {
    const nlohmann::json* value = find(key, false);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (const auto number = as_unsigned(*value)) return number;
    if (value->is_number_integer()) {
        fail(key, fmt::format("invalid value: {}, expected u64", describe_found(*value)));
    } else {
        wrong_type(key, *value, "u64");
    }
    return std::nullopt;
}

// The first lookup only enforces that the key is present; optional_u64 looks it up again to read
// it.
std::uint64_t FieldReader::u64(std::string_view key) {
    if (find(key, true) == nullptr) return 0;
    return optional_u64(key).value_or(0);
}

std::uint32_t FieldReader::u32(std::string_view key) {
    const nlohmann::json* value = find(key, true);
    if (value == nullptr) return 0;
    // Only integers pass this check, so 1.0 is a wrong type rather than a value.
    if (!value->is_number_integer()) {
        wrong_type(key, *value, "u32");
        return 0;
    }
    const auto number = as_unsigned(*value);
    // 4294967296 or -1 is an integer of the wrong range and is answered as "invalid value ...
    // expected u32".
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
        fail(key, fmt::format("invalid value: {}, expected u32", describe_found(*value)));
        return 0;
    }
    return static_cast<std::uint32_t>(*number);
}

// Presence is checked first, so a missing key fails as required; a present null still answers an
// empty list.
std::vector<std::string> FieldReader::strings(std::string_view key) {
    if (find(key, true) == nullptr) return {};
    return optional_strings(key);
}

std::vector<std::string> FieldReader::optional_strings(std::string_view key) {
    const nlohmann::json* value = find(key, false);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_array()) {
        wrong_type(key, *value, "a sequence");
        return {};
    }
    std::vector<std::string> out;
    out.reserve(value->size());
    for (const nlohmann::json& item : *value) {
        if (!item.is_string()) {
            wrong_type(key, item, "a string");
            return {};
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Each item must be a whole number from 0 to 255. An item of 256 or -1 fails as an invalid value
// and a non-integer as a wrong type; either way the whole result is empty.
std::vector<std::uint8_t> FieldReader::bytes(std::string_view key) {
    const nlohmann::json* value = find(key, true);
    if (value == nullptr) return {};
    if (!value->is_array()) {
        wrong_type(key, *value, "a sequence");
        return {};
    }
    std::vector<std::uint8_t> out;
    out.reserve(value->size());
    for (const nlohmann::json& item : *value) {
        if (const auto number = as_unsigned(item); number && *number <= 255) {
            out.push_back(static_cast<std::uint8_t>(*number));
        } else if (item.is_number_integer()) {
            fail(key, fmt::format("invalid value: {}, expected u8", describe_found(item)));
            return {};
        } else {
            wrong_type(key, item, "u8");
            return {};
        }
    }
    return out;
}

// Answers a copy. It is also null after an earlier failure, because find then finds nothing.
nlohmann::json FieldReader::any(std::string_view key) {
    const nlohmann::json* value = find(key, false);
    return value == nullptr ? nlohmann::json() : *value;
}

std::vector<std::pair<std::string, std::string>> FieldReader::string_map(std::string_view key) {
    const nlohmann::json* value = find(key, false);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_object()) {
        wrong_type(key, *value, "a map");
        return {};
    }
    std::vector<std::pair<std::string, std::string>> out;
    // nlohmann::json keeps its objects in a std::map, so the pairs come out sorted by key.
    for (const auto& [name, item] : value->items()) {
        if (!item.is_string()) {
            wrong_type(key, item, "a string");
            return {};
        }
        out.emplace_back(name, item.get<std::string>());
    }
    return out;
}

}  // namespace mz::fields

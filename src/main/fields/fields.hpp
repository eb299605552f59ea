#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads the fields of one call, answering a malformed field with the argument-error text
// "invalid args `{key}` for command `{command}`: {reason}". Pure; one thread at a time.
namespace mz::fields {

// What a value is, as the argument errors name it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const nlohmann::json& value);

// The reader keeps the first failure; later reads return empty values. Callers read every field
// and then ask for `error()`.
class FieldReader {
  public:
    FieldReader(const nlohmann::json& fields, std::string_view command);

    std::string string(std::string_view key);
    std::optional<std::string> optional_string(std::string_view key);
    bool boolean(std::string_view key, bool fallback);
    std::uint32_t u32(std::string_view key);
    std::optional<std::uint64_t> optional_u64(std::string_view key);
    std::uint64_t u64(std::string_view key);
    std::vector<std::string> strings(std::string_view key);
    std::vector<std::string> optional_strings(std::string_view key);
    std::vector<std::uint8_t> bytes(std::string_view key);
    // The field as it stands; null when it is missing.
    nlohmann::json any(std::string_view key);
    // An object of string values, as ordered pairs; none when the field is missing or null.
    std::vector<std::pair<std::string, std::string>> string_map(std::string_view key);
    // A sequence of objects, each read by `read_one` with a reader of its own.
    template <typename T, typename F>
    std::vector<T> objects(std::string_view key, F read_one);

    const std::optional<std::string>& error() const { return error_; }

  private:
    const nlohmann::json* find(std::string_view key, bool required);
    void fail(std::string_view key, const std::string& reason);
    void wrong_type(std::string_view key, const nlohmann::json& found, std::string_view expected);

    const nlohmann::json& fields_;
    std::string command_;
    std::optional<std::string> error_;
};

template <typename T, typename F>
std::vector<T> FieldReader::objects(std::string_view key, F read_one) {
    std::vector<T> out;
    const nlohmann::json* value = find(key, false);
    if (value == nullptr || value->is_null()) return out;
    if (!value->is_array()) {
        wrong_type(key, *value, "a sequence");
        return out;
    }
    for (const nlohmann::json& item : *value) {
        FieldReader inner(item, command_);
        T one = read_one(inner);
        if (inner.error()) {
            error_ = inner.error();
            return {};
        }
        out.push_back(std::move(one));
    }
    return out;
}

}  // namespace mz::fields

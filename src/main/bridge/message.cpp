/*
 * Reads one posted bridge message and decides how the shell answers it. evaluate splits the text
 * "<key>\n<origin>\n<json>" and compares the key in constant time. It then has mend repair bad
 * UTF-8 and lone surrogate escapes and measure the nesting. Next it parses the message, whole or
 * only its top level, and reads the two answer ids. A message is dropped unanswered while no ids
 * exist; from then on every failure becomes a Refuse that names those ids. A message without a
 * module becomes a NativeCall; otherwise the OperationTable row reads the fields against the write
 * grants into an OperationCall.
 */
#include "bridge/message.hpp"

#include <limits>
#include <optional>

#include "bridge/refusals.hpp"
#include "bridge/surface.hpp"
#include "config/config.hpp"
#include "fields/fields.hpp"
#include "text/bytes.hpp"
#include "text/utf8.hpp"

namespace mz::bridge {
namespace {

// The comparison takes as long for a near miss as for a far one.
bool same_key(std::string_view given, std::string_view key) {
    // A length mismatch returns at once; only the comparison of equal-length contents takes the
    // same time.
    if (given.size() != key.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Differing bits are ORed together, so the loop never stops at the first mismatch.
        diff |= static_cast<unsigned char>(given[i] ^ key[i]);
    }
    return diff == 0;
}

std::optional<std::uint32_t> answer_id(const nlohmann::json& message, std::string_view field) {
    const auto it = message.find(field);
    // Negative, fractional or string ids are rejected; 4294967296 passes this test but fails the
    // 32-bit range check below.
    if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto id = it->get<std::uint64_t>();
    if (id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

// The four hex digits of a "\u" escape that starts at `at`.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = text::hex_value(text[i]);
        if (digit < 0) return std::nullopt;
        // For example, "00e9" accumulates to 0xE9.
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return value;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Only the top level of a message that is too deep to read whole: its nested values are skipped
// while they are parsed (the reader keeps its own stack, it does not recurse).
nlohmann::json parse_top_level(std::string_view text) {
    return nlohmann::json::parse(
        text,
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            using Event = nlohmann::json::parse_event_t;
            // Returning false discards the value. Scalars stay at every level, but an object or
            // array that starts below the top level is dropped, so "callback" and "error" can
            // still be read for the refusal.
            return depth == 0 || (event != Event::object_start && event != Event::array_start);
        },
        false);
}

}  // namespace

Mended mend(std::string_view message) {
    Mended out;
    std::string lossy;
    std::string_view text = message;
    // Bad UTF-8 is replaced first, so the scan below and the parser both work on `lossy`.
    if (text::find_utf8_error(message)) {
        lossy = text::to_utf8_lossy(message);
        text = lossy;
        out.changed = true;
    }
    std::string fixed;
    std::size_t copied = 0;
    bool surrogate_fixed = false;
    const auto replace = [&](std::size_t at) {
        fixed.append(text.substr(copied, at - copied));
        fixed += "\\ufffd";
        copied = at + 6;
        surrogate_fixed = true;
    };
    // Brackets are counted only outside string literals, and a closer at depth 0 is ignored so the
    // count cannot wrap.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                if (++depth > out.depth) out.depth = depth;
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\' || i + 1 >= text.size()) continue;
        // Any other escape skips its escaped character, so that \" does not end the string.
        if (text[i + 1] != 'u') {
            ++i;  // the escaped character
            continue;
        }
        const auto unit = hex4(text, i + 2);
        // Malformed hex is left for the parser to reject; only the backslash is passed.
        if (!unit) {
            ++i;
            continue;
        }
        if (is_high(*unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
            if (const auto next = hex4(text, i + 8); next && is_low(*next)) {
                i += 11;  // a pair
                continue;
            }
        }
        // A lone high or low unit is replaced; i += 5 plus ++i steps past the six-character
        // escape.
        if (is_high(*unit) || is_low(*unit)) replace(i);
        i += 5;
    }
    if (surrogate_fixed) {
        // `fixed` was built from `text`, which is already the lossy form when UTF-8 was repaired,
        // so it carries both repairs.
        fixed.append(text.substr(copied));
        out.text = std::move(fixed);
        out.changed = true;
    } else if (out.changed) {
        out.text = std::move(lossy);
    }
    return out;
}

Outcome evaluate(std::string_view posted, std::string_view key, const WriteGrants& grants,
                 const OperationTable& operations) {
    const std::size_t key_end = posted.find('\n');
    // An empty first line counts as no key.
    if (key_end == std::string_view::npos || key_end == 0) return Drop{kDroppedWithoutKey};
    if (!same_key(posted.substr(0, key_end), key)) return Drop{kDroppedWrongKey};
    const std::size_t origin_end = posted.find('\n', key_end + 1);
    if (origin_end == std::string_view::npos) return Drop{kDroppedNotJson};
    const std::string_view origin = posted.substr(key_end + 1, origin_end - key_end - 1);
    const std::string_view raw = posted.substr(origin_end + 1);

    const Mended mended = mend(raw);
    // mended.text is empty when nothing changed, so the raw view is used.
    const std::string_view text = mended.changed ? std::string_view(mended.text) : raw;
    const bool too_deep = mended.depth > kMaxDepth;
    nlohmann::json json =
        too_deep ? parse_top_level(text) : nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return Drop{kDroppedNotJson};

    const auto callback = answer_id(json, "callback");
    const auto error = answer_id(json, "error");
    // Without both ids there is no page function to settle, so the message is logged and dropped
    // instead of being refused.
    if (!callback || !error) return Drop{kDroppedWithoutAnswer};
    const AnswerIds ids{*callback, *error};

    // The origin and depth are checked only after the ids are known, so these failures reach the
    // page as refusals.
    if (origin != config::kOrigin) return Refuse{ids, origin_refused(origin)};
    if (too_deep) return Refuse{ids, std::string(kTooDeep)};

    const auto cmd = json.find("cmd");
    if (cmd == json.end() || !cmd->is_string()) return Refuse{ids, std::string(kNoCommand)};
    std::string name = cmd->get<std::string>();

    const auto module = json.find(kModuleField);
    if (module == json.end()) {
        // Only the transport fields are removed; every other member of the message becomes the
        // command's arguments.
        for (const char* field : {"cmd", "callback", "error"}) json.erase(field);
        return NativeCall{ids, std::move(name), std::move(json)};
    }
    // A module that is not a string is named in the refusal by its JSON text.
    if (!module->is_string()) return Refuse{ids, module_not_enabled(module->dump())};
    const std::string& module_name = module->get_ref<const std::string&>();

    const Lookup found = operations.look_up(module_name, name);
    if (std::holds_alternative<ModuleAbsent>(found)) {
        return Refuse{ids, module_not_enabled(module_name)};
    }
    if (std::holds_alternative<NotAllowed>(found)) {
        return Refuse{ids, operation_not_allowed(module_name, name)};
    }

    const OperationRow* row = std::get<Offered>(found).row;
    fields::FieldReader fields(json, name);
    // The row checks the fields and the grants; its error text becomes the refusal as it stands.
    auto request = row->read(fields, grants);
    if (!request) return Refuse{ids, std::move(request.error())};
    return OperationCall{ids, row, std::move(request->value)};
}

}  // namespace mz::bridge

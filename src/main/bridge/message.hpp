#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/scope.hpp"
#include "bridge/surface.hpp"

// One message from the page, read and checked in the bridge's order: bridge key, origin, native
// command, module, operation, fields, scope. Pure; any thread.
namespace mz::bridge {

// What the page script posts is one text: "<key>\n<origin>\n<message>". The key and the origin
// of the sending document are added in the page script's own script world, where no script of
// the page reaches; the message is a JSON object: "cmd" (the command or operation name),
// "callback" and "error" (the page's one-shot functions for success and failure, "_" + the
// number), the module of a built-in operation, and the call's fields.
inline constexpr std::string_view kModuleField = "__module";

inline constexpr std::string_view kDroppedWithoutKey =
    "dropped a message from the page: it carried no bridge key";
inline constexpr std::string_view kDroppedWrongKey =
    "dropped a message from the page: it carried another key than this run's bridge key";
inline constexpr std::string_view kDroppedNotJson =
    "dropped a message from the page: it is not a JSON object";
inline constexpr std::string_view kDroppedWithoutAnswer =
    "dropped a message from the page: it names no page functions for the answer";

// Deeper messages are answered with kTooDeep. The limit keeps every copy and every answer script
// of a message's values well inside the stacks of the shell and of the page's script engine.
inline constexpr std::size_t kMaxDepth = 512;
inline constexpr std::string_view kTooDeep =
    "the message is nested deeper than 512 levels; the shell does not read it";

struct AnswerIds {
    std::uint32_t callback = 0;
    std::uint32_t error = 0;
};

// No answer: the warning goes to the log, the page's promise stays unsettled.
struct Drop {
    std::string_view warning;
};
struct Refuse {
    AnswerIds ids;
    std::string text;
};
// A message without a module: the shell's native-command handler answers it.
struct NativeCall {
    AnswerIds ids;
    std::string command;
    nlohmann::json args;  // the message without cmd, callback and error
};
// An offered operation's call, read and checked: `row`'s handler runs `request`.
struct OperationCall {
    AnswerIds ids;
    const OperationRow* row;
    std::any request;
};
using Outcome = std::variant<Drop, Refuse, NativeCall, OperationCall>;

// `posted` is the text that the page script posted; `operations` names what the page may call.
Outcome evaluate(std::string_view posted, std::string_view key, const WriteGrants& grants,
                 const OperationTable& operations);

// The message's text as the JSON reader takes it: a lone UTF-16 surrogate escape ("\ud800", as
// the page's JSON.stringify writes one) becomes "\ufffd", and so does every invalid UTF-8
// sequence. Also answers the deepest nesting of arrays and objects.
struct Mended {
    std::string text;  // empty when `message` needed no change
    bool changed = false;
    std::size_t depth = 0;
};
Mended mend(std::string_view message);

}  // namespace mz::bridge

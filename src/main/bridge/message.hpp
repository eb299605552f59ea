#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/requests.hpp"
#include "bridge/scope.hpp"

// One message from the page, read and checked in the bridge's order: bridge key, origin, native
// command, module, operation, fields, scope. Pure; any thread.
namespace mz::bridge {

// The message is a JSON object: "cmd" (the command or operation name), "callback" and "error"
// (the page's one-shot functions for success and failure, "_" + the number), the page script's
// bridge key, the module of a built-in operation, and the call's fields.
inline constexpr std::string_view kKeyField = "__key";
inline constexpr std::string_view kModuleField = "__module";

inline constexpr std::string_view kDroppedWithoutKey =
    "dropped a message from the page: it did not carry this run's bridge key";
inline constexpr std::string_view kDroppedWithoutAnswer =
    "dropped a message from the page: it names no page functions for the answer";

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
    nlohmann::json args;  // the message without cmd, callback, error and the bridge's fields
};
struct OperationCall {
    AnswerIds ids;
    Request request;
};
using Outcome = std::variant<Drop, Refuse, NativeCall, OperationCall>;

// `page_uri` is the address of the page that sent the message.
Outcome evaluate(std::string_view message, std::string_view key, std::string_view page_uri,
                 const WriteGrants& grants);

}  // namespace mz::bridge

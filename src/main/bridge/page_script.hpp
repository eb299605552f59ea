#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The scripts that the bridge runs in the page. Pure; any thread.
namespace mz::bridge {

// The script world of the bridge's own half: the message handler exists only there, and only the
// top frame's copy of the world runs a script, so every message comes from the top frame's
// document and no script of the page can read what that half holds (the key).
inline constexpr std::string_view kWorldName = "medlune";
// The name under which the bridge's half posts its messages: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kHandlerName = "medlune";
// The page's half: an object whose post(message) sends a message (an object with cmd, callback,
// error and the call's fields) to the shell.
inline constexpr std::string_view kPageGlobal = "__MEDLUNE__";
// The two halves share the document: a call travels as the text of a CustomEvent of this type
// from the page's half to the bridge's half, the answer as "[id,value]" in the other.
inline constexpr std::string_view kCallEvent = "medlune-call";
inline constexpr std::string_view kAnswerEvent = "medlune-answer";
// The hand-shake of the two halves at document start.
inline constexpr std::string_view kHelloEvent = "medlune-hello";
inline constexpr std::string_view kReadyEvent = "medlune-ready";

// The page's half, injected at document start into the top frame's own script world: the
// transport of calls and answers, the notification object, alert(), confirm() and the
// developer-tools key. It keeps working when the page later replaces the standard functions
// that it uses.
std::string page_script();

// The bridge's half, injected at document start into kWorldName of the top frame: it adds this
// run's key and the document's origin to every call and hands the answers back.
std::string world_script(std::string_view key);

// The answer that the bridge's half hands to the page's half: the page calls its function
// "_" + id with `value`, or warns in its console when there is none.
std::string answer_text(std::uint32_t id, const nlohmann::json& value);

// Calls the page's global function "_" + id with `value` as a JSON literal, or, when the page
// has no such function (it was reloaded, or the call was answered already), writes a warning to
// the page's console.
std::string call_page_function(std::uint32_t id, const nlohmann::json& value);

}  // namespace mz::bridge

#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The scripts that the bridge runs in the page. Pure; any thread.
namespace mz::bridge {

// The name under which the page posts its messages: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kHandlerName = "medlune";
// The page script's one global: an object whose post(message) adds the key and sends it.
inline constexpr std::string_view kPageGlobal = "__MEDLUNE__";

// The script injected at document start into the top frame of every page: the message bridge
// with this run's key, the notification object, alert(), confirm() and the developer-tools key.
std::string page_script(std::string_view key);

// Calls the page's global function "_" + id with `value` as a JSON literal, or, when the page
// has no such function (it was reloaded, or the call was answered already), writes a warning to
// the page's console.
std::string call_page_function(std::uint32_t id, const nlohmann::json& value);

}  // namespace mz::bridge

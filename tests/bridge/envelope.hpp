#pragma once

#include <string>
#include <string_view>

namespace mz::bridge {

// The text that the page script (bridge/page_script.cpp) posts for `message`: the run's key, the
// page's origin and the message, a line each. For tests that hand evaluate() a posted text
// without a web view; the window tests post through the page script itself.
inline std::string envelope(std::string_view key, std::string_view origin,
                            std::string_view message) {
    std::string text;
    text.append(key).append(1, '\n').append(origin).append(1, '\n').append(message);
    return text;
}

}  // namespace mz::bridge

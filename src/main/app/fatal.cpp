#include "app/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace mz::app {

void fatal_stop(std::string_view message) noexcept {
    std::string line;
    try {
        line.reserve(message.size() + 1);
        line.append(message).push_back('\n');
    } catch (...) {
        line.clear();
    }
    std::string_view rest = line.empty() ? message : std::string_view(line);
    while (!rest.empty()) {
        const ssize_t n = ::write(2, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(101);
}

void fatal_build_error(std::string_view description) noexcept {
    std::string message;
    try {
        message.append(kBuildErrorSentence).append(": ").append(description);
    } catch (...) {
        fatal_stop(kBuildErrorSentence);
    }
    fatal_stop(message);
}

}  // namespace mz::app

#include "app/fatal.hpp"

#include <unistd.h>

#include <string>

#include "log/log.hpp"

namespace mz::app {

void fatal_stop(std::string_view message) noexcept {
    std::string line;
    try {
        line.reserve(message.size() + 1);
        line.append(message).push_back('\n');
    } catch (...) {
        line.clear();
    }
    // After the records before it, and within about a second even when nobody reads.
    log::end_of_process(line.empty() ? message : std::string_view(line));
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

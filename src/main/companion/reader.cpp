#include "companion/reader.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "companion/error.hpp"
#include "companion/lines.hpp"
#include "text/utf8.hpp"

namespace mz::companion::detail {

namespace {

SidecarEvent line_event(Stream stream, std::string&& line) {
    if (const auto bad = text::find_utf8_error(line)) return ErrorText{text::describe(*bad)};
    if (stream == Stream::Stdout) return StdoutLine{std::move(line)};
    return StderrLine{std::move(line)};
}

}  // namespace

void read_stream(int fd, Stream stream, const std::function<void(SidecarEvent)>& send) {
    LineAssembler lines;
    const auto on_line = [&](std::string&& line) { send(line_event(stream, std::move(line))); };
    std::array<char, kReadBufferSize> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EPIPE) {
                send(ErrorText{display_form(Error::os(errno))});
                return;
            }
            n = 0;
        }
        if (n == 0) {
            if (auto last = lines.finish()) on_line(std::move(*last));
            return;
        }
        lines.push(std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_line);
    }
}

}  // namespace mz::companion::detail

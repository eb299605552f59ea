#include "companion/reader.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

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

// The bytes of the last read that are not cut into lines yet. Used by the reader thread, or by
// the receiving side while the reader waits in a send.
class Unsent final : public PendingEvents {
  public:
    explicit Unsent(Stream stream) noexcept : stream_(stream) {}

    void fill(std::string_view read) noexcept { rest_ = read; }

    std::optional<SidecarEvent> next() override {
        while (!rest_.empty()) {
            if (auto line = lines_.take_line(rest_)) return line_event(stream_, std::move(*line));
        }
        return std::nullopt;
    }

    std::optional<SidecarEvent> last() {
        if (auto line = lines_.finish()) return line_event(stream_, std::move(*line));
        return std::nullopt;
    }

  private:
    Stream stream_;
    LineAssembler lines_;
    std::string_view rest_;
};

}  // namespace

void read_stream(int fd, Stream stream, const Send& send) {
    Unsent unsent(stream);
    std::array<char, kReadBufferSize> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EPIPE) {
                send(ErrorText{display_form(Error::os(errno))}, unsent);
                return;
            }
            n = 0;
        }
        if (n == 0) {
            if (auto last = unsent.last()) send(std::move(*last), unsent);
            return;
        }
        unsent.fill(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        while (auto event = unsent.next()) send(std::move(*event), unsent);
    }
}

}  // namespace mz::companion::detail

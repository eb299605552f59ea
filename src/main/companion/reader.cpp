#include "companion/reader.hpp"

#include <sys/uio.h>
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

// The reader's buffer and the bytes of the last read that are not cut into lines yet. Used by
// the reader thread, or by the receiving side while the reader waits in a send.
class Unsent final : public PendingEvents {
  public:
    Unsent(int fd, Stream stream) noexcept : fd_(fd), stream_(stream) {}

    // Reads and waits for output; the result of read(2).
    ssize_t read() noexcept {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) rest_ = std::string_view(buffer_.data(), static_cast<std::size_t>(n));
        return n;
    }

    std::optional<SidecarEvent> next() override {
        while (!rest_.empty()) {
            if (auto line = lines_.take_line(rest_)) return line_event(stream_, std::move(*line));
        }
        return std::nullopt;
    }

    // Only output that is there already: the end of the stream, a failure or an interrupted read
    // are left to the reader's own read, which sees them again.
    bool read_ready() override {
        if (!may_read_) return false;
        iovec into{buffer_.data(), buffer_.size()};
        const ssize_t n = ::preadv2(fd_, &into, 1, -1, RWF_NOWAIT);
        if (n > 0) {
            rest_ = std::string_view(buffer_.data(), static_cast<std::size_t>(n));
            return true;
        }
        // A kernel that cannot read a pipe without waiting: the reader reads it itself.
        if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
            may_read_ = false;
        }
        return false;
    }

    // After the end of the stream or a failed read, nobody reads it again.
    void stop_reading() noexcept { may_read_ = false; }

    std::optional<SidecarEvent> last() {
        if (auto line = lines_.finish()) return line_event(stream_, std::move(*line));
        return std::nullopt;
    }

  private:
    int fd_;
    Stream stream_;
    bool may_read_ = true;
    LineAssembler lines_;
    std::string_view rest_;
    std::array<char, kReadBufferSize> buffer_;
};

}  // namespace

void read_stream(int fd, Stream stream, const Send& send) {
    Unsent unsent(fd, stream);
    for (;;) {
        ssize_t n = unsent.read();
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EPIPE) {
                const int code = errno;
                unsent.stop_reading();
                send(ErrorText{display_form(Error::os(code))}, unsent);
                return;
            }
            n = 0;
        }
        if (n == 0) {
            unsent.stop_reading();
            if (auto last = unsent.last()) send(std::move(*last), unsent);
            return;
        }
        while (auto event = unsent.next()) send(std::move(*event), unsent);
    }
}

}  // namespace mz::companion::detail

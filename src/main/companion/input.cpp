/*
 * Writes to a child's standard input through a non-blocking pipe held by a shared State that is
 * touched only on its strand. write() and close() dispatch onto that strand. push() queues a write
 * and starts drain() unless a wait for room is pending. drain() writes the front entry until it is
 * done, or until the pipe is full and it waits for room. shut() keeps the reason, closes the pipe
 * and answers every queued write. Each handler holds its own shared pointer to State, so State
 * outlives the InputWriter.
 */
#include "companion/input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include "companion/sigpipe_guard.hpp"

namespace mz::companion {

namespace {

constexpr std::string_view kInputClosed = "the program's input is closed";

}  // namespace

// The pipe and the writes that wait for it. On its strand only, which keeps the writes of one
// child in order while the runtime's workers may run them in turn.
struct InputWriter::State : std::enable_shared_from_this<State> {
    // One write: its bytes, how many of them are in the pipe so far, and the callback that answers
    // it once.
    struct Pending {
        std::string bytes;
        std::size_t written = 0;
        Done done;
    };

    State(UniqueFd input, const asio::any_io_executor& executor)
        : strand(asio::make_strand(executor)), pipe(strand) {
        // Non-blocking, so that a full pipe makes write() return EAGAIN instead of stopping a
        // runtime thread.
        const int fd = input.get();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        asio::error_code ignored;
        // If assigning fails, the descriptor stays with `input`.
        pipe.assign(fd, ignored);
        // The descriptor now belongs to the pipe, which closes it.
        if (!ignored) (void)input.release();
    }

    void push(Pending pending) {
        // After close(), the write is answered at once with the close reason.
        if (closed) return pending.done(std::unexpected(*closed));
        queue.push_back(std::move(pending));
        // While a wait is pending, its handler drains the queue; a second drain here would start a
        // second wait.
        if (!waiting) drain();
    }

    // Writes what the pipe takes now; once it is full, waits for room without holding a thread.
    void drain() {
        while (!queue.empty()) {
            Pending& front = queue.front();
            // An empty write has written equal to its size, zero, so it is answered at once
            // without a system call.
            if (front.written < front.bytes.size()) {
                // The guard spans the write, so that a pipe nobody reads from gives EPIPE; on
                // EPIPE the guard is told to discard the signal that the write raised.
                detail::SigpipeGuard guard;
                const ssize_t n = ::write(pipe.native_handle(), front.bytes.data() + front.written,
                                          front.bytes.size() - front.written);
                if (n < 0 && errno == EINTR) continue;
                // The handler ignores its error code. After close() the wait ends, and drain()
                // finds the queue already emptied by shut().
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    waiting = true;
                    pipe.async_wait(asio::posix::stream_descriptor::wait_write,
                                    asio::bind_executor(strand, [self = shared_from_this()](
                                                                    const asio::error_code&) {
                                        self->waiting = false;
                                        self->drain();
                                    }));
                    return;
                }
                if (n < 0) {
                    const int code = errno;
                    if (code == EPIPE) guard.discard_raised();
                    // Only the front write fails; the loop goes on with the next one, so after
                    // EPIPE each queued write is answered in turn with its own failure.
                    answer_front(std::unexpected(Error::os(code)));
                    continue;
                }
                // A partial write keeps its place. For example, if the pipe takes 65536 of 100000
                // bytes, the loop writes again from byte 65536.
                front.written += static_cast<std::size_t>(n);
                if (front.written < front.bytes.size()) continue;
            }
            // Reached once every byte is in, including for an empty write.
            answer_front({});
        }
    }

    void answer_front(std::expected<void, Error> result) {
        // The entry is removed before done runs, so that a callback that writes again sees a queue
        // without it.
        Done done = std::move(queue.front().done);
        queue.pop_front();
        done(std::move(result));
    }

    void shut(Error reason) {
        // A second close keeps the first reason.
        if (closed) return;
        closed = std::move(reason);
        asio::error_code ignored;
        pipe.close(ignored);  // a wait for room ends; drain() then finds nothing to write
        // The queue is emptied before any callback runs, so a write made from a callback reaches
        // push(), which answers it with the close reason instead of adding it to this list.
        std::deque<Pending> left = std::move(queue);
        queue.clear();
        for (Pending& pending : left) pending.done(std::unexpected(*closed));
    }

    asio::strand<asio::any_io_executor> strand;
    asio::posix::basic_stream_descriptor<asio::strand<asio::any_io_executor>> pipe;
    std::deque<Pending> queue;
    bool waiting = false;
    std::optional<Error> closed;
};

InputWriter::InputWriter(UniqueFd input, const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(std::move(input), executor)) {}

// The close is dispatched with its own shared pointer to State, so it still runs after this object
// is gone.
InputWriter::~InputWriter() { close(Error::custom("BrokenPipe", std::string(kInputClosed))); }

void InputWriter::write(std::string bytes, Done done) {
    // Runs inline when already on the strand, otherwise queued on it; calls made from one thread
    // keep their order.
    asio::dispatch(state_->strand, [state = state_, bytes = std::move(bytes),
                                    done = std::move(done)]() mutable {
        state->push({.bytes = std::move(bytes), .written = 0, .done = std::move(done)});
    });
}

void InputWriter::close(Error reason) {
    // A close given after writes from the same thread runs after them, so those writes are tried
    // first.
    asio::dispatch(state_->strand, [state = state_, reason = std::move(reason)]() mutable {
        state->shut(std::move(reason));
    });
}

}  // namespace mz::companion

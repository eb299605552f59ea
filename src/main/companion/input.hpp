#pragma once

#include <asio/any_io_executor.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "companion/error.hpp"
#include "companion/unique_fd.hpp"

// A child's standard input, written without holding a thread: bytes that do not fit into the
// pipe wait, in the order they were given, until the child reads, and the answers come from the
// runtime's reactor once they are in. Any thread.
namespace mz::companion {

class InputWriter {
  public:
    using Done = std::function<void(std::expected<void, Error>)>;

    // Takes the writing end of the child's input pipe; the answers run on `executor`.
    InputWriter(UniqueFd input, const asio::any_io_executor& executor);
    // Closes the input as close() does, so that a child that reads it sees its end.
    ~InputWriter();
    InputWriter(const InputWriter&) = delete;
    InputWriter& operator=(const InputWriter&) = delete;

    // Writes all of `bytes` after the bytes of the earlier calls. `done` comes exactly once: when
    // the last byte is in the pipe, with the system's failure (BrokenPipe once nobody reads the
    // input any more; the shell is not signalled), or with close()'s reason.
    void write(std::string bytes, Done done);

    // Closes the input. Writes still waiting, and every later one, are answered with `reason`.
    void close(Error reason);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mz::companion

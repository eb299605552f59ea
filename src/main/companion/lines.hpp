#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Cutting a child's output into lines. Pure; a LineAssembler belongs to one reader thread.
namespace mz::companion {

struct Cut {
    std::size_t length;  // bytes that go into the current line
    bool ends_line;      // whether they end it
};

// Applied to the bytes that are buffered right now: up to and including the first LF if there is
// one, else up to and including the first CR if there is one, else all of them with the line
// still open.
Cut cut_line(std::string_view buffered) noexcept;

// Collects the bytes of successive reads into lines by cut_line; the terminators stay in the text.
class LineAssembler {
  public:
    // Takes the bytes of the chunk up to the end of the next line and answers that line; with no
    // line end in it, keeps all of it for the next read and answers nothing.
    std::optional<std::string> take_line(std::string_view& chunk) {
        const Cut cut = cut_line(chunk);
        partial_.append(chunk.substr(0, cut.length));
        chunk.remove_prefix(cut.length);
        if (!cut.ends_line) return std::nullopt;
        return std::exchange(partial_, std::string());
    }

    // Calls on_line(std::string&&) for every line that the chunk completes.
    template <typename OnLine>
    void push(std::string_view chunk, OnLine&& on_line) {
        while (!chunk.empty()) {
            if (auto line = take_line(chunk)) on_line(std::move(*line));
        }
    }

    // The end of the stream: the last line, if any bytes are left without a terminator.
    std::optional<std::string> finish();

  private:
    std::string partial_;
};

}  // namespace mz::companion

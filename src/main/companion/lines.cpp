/*
 * Finds where the first line in a buffer ends, and at the end of a stream hands out the unfinished
 * line that is left.
 */
#include "companion/lines.hpp"

#include <utility>

namespace mz::companion {

Cut cut_line(std::string_view buffered) noexcept {
    // LF is looked for first, so "a\r\nb" cuts at 3, after the CR LF.
    if (const auto lf = buffered.find('\n'); lf != std::string_view::npos) return {lf + 1, true};
    if (const auto cr = buffered.find('\r'); cr != std::string_view::npos) return {cr + 1, true};
    return {buffered.size(), false};
}

std::optional<std::string> LineAssembler::finish() {
    // The text is moved out, which leaves the assembler empty.
    if (partial_.empty()) return std::nullopt;
    return std::exchange(partial_, std::string());
}

}  // namespace mz::companion

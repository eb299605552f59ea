#include "companion/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mz::companion {
namespace {

struct CutCase {
    std::string_view buffered;
    std::size_t length;
    bool ends_line;
};

TEST(CutLine, EndsAfterTheFirstLineFeedElseTheFirstCarriageReturn) {
    const CutCase cases[] = {
        {"", 0, false},
        {"abc", 3, false},
        {"abc\n", 4, true},
        {"\n", 1, true},
        {"a\r\nb\n", 3, true},
        {"a\rb\n", 4, true},  // a line feed anywhere wins over an earlier
                              // carriage return
        {"a\rb", 2, true},
        {"\r", 1, true},
        {"\r\r\n", 3, true},
        {"a\nb\r", 2, true},
    };
    for (const auto& c : cases) {
        const Cut cut = cut_line(c.buffered);
        EXPECT_EQ(cut.length, c.length) << ::testing::PrintToString(std::string(c.buffered));
        EXPECT_EQ(cut.ends_line, c.ends_line) << ::testing::PrintToString(std::string(c.buffered));
    }
}

struct AssemblyCase {
    std::vector<std::string_view> reads;
    std::vector<std::string> lines;
    std::optional<std::string> last;
};

TEST(LineAssembler, CutsSuccessiveReadsIntoLinesThatKeepTheirTerminators) {
    const AssemblyCase cases[] = {
        {{"a\r\nb\n"}, {"a\r\n", "b\n"}, std::nullopt},
        {{"ab", "c\n"}, {"abc\n"}, std::nullopt},
        // What is buffered decides: a carriage return at the end of one read ends the line, and
        // the line feed of the next read is a line of its own.
        {{"a\r", "\n"}, {"a\r", "\n"}, std::nullopt},
        {{"a\rb"}, {"a\r"}, "b"},
        {{"tail"}, {}, "tail"},
        {{"x\ny", "z"}, {"x\n"}, "yz"},
        {{"a\n\n"}, {"a\n", "\n"}, std::nullopt},
        {{}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        LineAssembler assembler;
        std::vector<std::string> lines;
        for (const auto read : c.reads) {
            assembler.push(read, [&](std::string&& line) { lines.push_back(std::move(line)); });
        }
        EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.reads);
        EXPECT_EQ(assembler.finish(), c.last) << ::testing::PrintToString(c.reads);
        EXPECT_EQ(assembler.finish(), std::nullopt);
    }
}

}  // namespace
}  // namespace mz::companion

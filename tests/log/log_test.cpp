/*
 * Tests the logging module from spec parsing down to the bytes written on a descriptor. One table
 * of specs goes through parse_filter, checking both the warnings and how the resulting filter
 * answers probes of level, target and message. Another table feeds parse_style and decide_colour,
 * and format_record is checked for layout, colour and messages given in two parts. The writing
 * tests install a pipe as the destination and read the records back. The queue test makes the
 * test's own thread the queued one and leaves the pipe unread until end_of_process has run.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/filter.hpp"
#include "log/record.hpp"
#include "log/style.hpp"

namespace mz::log {
namespace {

// One call to passes and the answer it must give.
struct Probe {
    Level level;
    std::string_view target;
    std::string_view message;
    bool passes;
};

// A spec, the exact warnings parse_filter must return for it, and the probes its filter must
// answer.
struct FilterCase {
    const char* name;
    std::optional<std::string_view> spec;  // nullopt: SHELL_LOG unset, which reads as "info"
    std::vector<std::string> warnings;
    std::vector<Probe> probes;
};

constexpr std::string_view kShell = "medlune_zedazu";
constexpr std::string_view kOther = "webkit_glue";

// Worked rows: a bare target name passes every level for that target and its "::sub" children,
// while other targets get nothing. An empty spec leaves only Error. In LongestPrefixDecides,
// kShell matches both "medlune" and "medlune_zedazu", and the longer one gives info.
// "medlune_other" matches only "medlune" at error, and every other target uses trace.
const std::vector<FilterCase> kFilterCases = {
    {"Unset",
     std::nullopt,
     {},
     {{Level::Error, kOther, "x", true},
      {Level::Warn, kShell, "x", true},
      {Level::Info, kOther, "x", true},
      {Level::Debug, kShell, "x", false},
      {Level::Trace, kOther, "x", false}}},
    {"Empty",
     "",
     {},
     {{Level::Error, kShell, "x", true},
      {Level::Warn, kShell, "x", false},
      {Level::Info, kOther, "x", false}}},
    {"Warn",
     "warn",
     {},
     {{Level::Error, kOther, "x", true},
      {Level::Warn, kOther, "x", true},
      {Level::Info, kShell, "x", false}}},
    {"WarnMixedCase",
     "Warn",
     {},
     {{Level::Warn, kShell, "x", true}, {Level::Info, kShell, "x", false}}},
    {"ShellAtWarn",
     "medlune_zedazu=warn",
     {},
     {{Level::Warn, kShell, "x", true},
      {Level::Error, kShell, "x", true},
      {Level::Info, kShell, "x", false},
      {Level::Error, kOther, "x", false}}},
    {"ShellAlone",
     "medlune_zedazu",
     {},
     {{Level::Trace, kShell, "x", true},
      {Level::Debug, "medlune_zedazu::sub", "x", true},
      {Level::Error, kOther, "x", false}}},
    {"ShellOff",
     "info,medlune_zedazu=off",
     {},
     {{Level::Info, kOther, "x", true},
      {Level::Error, kShell, "x", false},
      {Level::Debug, kOther, "x", false}}},
    {"BadLevel",
     "medlune_zedazu=loud",
     {"warning: invalid logging spec 'loud', ignoring it\n"},
     {{Level::Error, kShell, "x", true}, {Level::Warn, kShell, "x", false}}},
    {"TooManySlashes",
     "a/b/c",
     {"warning: invalid logging spec 'a/b/c' (too many '/'s), ignoring it\n"},
     {{Level::Error, "a", "b", true}, {Level::Warn, "a", "b", false}}},
    {"MessageExpression",
     "info/darevidar",
     {},
     {{Level::Info, kShell, "[darevidar] up", true},
      {Level::Info, kShell, "other", false},
      {Level::Debug, kShell, "[darevidar] up", false}}},
    {"LaterReplacesEarlier",
     "warn,info",
     {},
     {{Level::Info, kOther, "x", true}, {Level::Debug, kOther, "x", false}}},
    {"BadRegex",
     "info/a(b",
     {},  // the warning's reason comes from RE2, checked below
     {{Level::Info, kShell, "anything", true}}},
    {"TwoEquals",
     "a=b=c,warn",
     {"warning: invalid logging spec 'a=b=c', ignoring it\n"},
     {{Level::Warn, kOther, "x", true}, {Level::Info, kOther, "x", false}}},
    {"LongestPrefixDecides",
     "medlune=error,medlune_zedazu=info,trace",
     {},
     {{Level::Info, kShell, "x", true},
      {Level::Debug, kShell, "x", false},
      {Level::Warn, "medlune_other", "x", false},
      {Level::Trace, kOther, "x", true}}},
    {"TrimmedPiecesAndEmptyLevel",
     " warn , medlune_zedazu= ,",
     {},
     {{Level::Trace, kShell, "x", true}, {Level::Info, kOther, "x", false}}},
};

TEST(LogFilter, TableOfSpecs) {
    for (const auto& c : kFilterCases) {
        SCOPED_TRACE(c.name);
        // An unset variable is parsed as the spec "info", which the Unset row relies on.
        const ParsedFilter parsed = parse_filter(c.spec.value_or("info"));
        // RE2 words the reason itself, so only the warning's frame is checked, and the bad
        // expression must be dropped rather than kept.
        if (std::string_view(c.name) == "BadRegex") {
            ASSERT_EQ(parsed.warnings.size(), 1u);
            EXPECT_TRUE(parsed.warnings[0].starts_with("warning: invalid regex filter - "));
            EXPECT_TRUE(parsed.warnings[0].ends_with(", ignoring it\n"));
            EXPECT_FALSE(parsed.filter.has_expression());
        } else {
            EXPECT_EQ(parsed.warnings, c.warnings);
        }
        for (const auto& p : c.probes) {
            // The streamed text names the probe, so a failing row can be found within its case.
            EXPECT_EQ(parsed.filter.passes(p.level, p.target, p.message), p.passes)
                << level_word(p.level) << " " << p.target << " '" << p.message << "'";
        }
    }
}

TEST(LogFilter, MaxLevelIsTheLeastSevereCeiling) {
    // The empty spec still gives Error. In "warn,a=debug", a's directive raises the ceiling to
    // Debug.
    EXPECT_EQ(parse_filter("").filter.max_level(), Level::Error);
    EXPECT_EQ(parse_filter("warn,a=debug").filter.max_level(), Level::Debug);
    EXPECT_EQ(parse_filter("off").filter.max_level(), Level::Off);
}

struct ColourCase {
    // A style word, with nullopt when none is given, the environment the choice reads, and whether
    // colour must follow.
    const char* name;
    std::optional<std::string_view> style;
    ColourEnvironment env;
    bool colour;
};

TEST(LogColour, TableOfEnvironments) {
    // Worked precedence: always and never ignore the environment, and an unset style acts as auto.
    // Under auto, a non-empty no_color beats clicolor_force, and a non-empty clicolor_force
    // colours even a file. clicolor "0" turns colour off on a terminal, and a dumb term turns it
    // off unless clicolor is set or ci is present. Empty values count as absent.
    const ColourCase cases[] = {
        {"AlwaysBeatsNoColor", "always", {.no_color = "1"}, true},
        {"Never", "never", {.clicolor_force = "1", .stderr_is_terminal = true}, false},
        {"CapitalisedIsAuto", "Always", {}, false},
        {"UnsetOnTerminal", std::nullopt, {.term = "xterm", .stderr_is_terminal = true}, true},
        {"RedirectedFile", "auto", {}, false},
        {"ForceOnFile", "auto", {.clicolor_force = "1"}, true},
        {"NoColorBeatsForce", "auto", {.no_color = "1", .clicolor_force = "1"}, false},
        {"EmptyNoColorIgnored", "auto", {.no_color = "", .clicolor_force = "1"}, true},
        {"EmptyForceIgnored", "auto", {.clicolor_force = ""}, false},
        {"ClicolorZero",
         "auto",
         {.clicolor = "0", .term = "xterm", .stderr_is_terminal = true},
         false},
        {"DumbTerminal", "auto", {.term = "dumb", .stderr_is_terminal = true}, false},
        {"DumbWithClicolor",
         "auto",
         {.clicolor = "1", .term = "dumb", .stderr_is_terminal = true},
         true},
        {"DumbInCi", "auto", {.term = "dumb", .ci = "", .stderr_is_terminal = true}, true},
        {"NoTermOnTerminal", "auto", {.stderr_is_terminal = true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_colour(parse_style(c.style), c.env), c.colour);
    }
}

constexpr std::time_t kMarch1st = 1772352900;  // 2026-03-01T08:15:00Z

TEST(LogRecord, Layout) {
    // Levels are padded to five characters. An empty target puts the closing bracket right after
    // the level. Each newline inside a message is followed by four spaces, so a trailing newline
    // ends in an indented blank line.
    EXPECT_EQ(format_record(kMarch1st, Level::Info, kShell, "up", false),
              "[2026-03-01T08:15:00Z INFO  medlune_zedazu] up\n");
    EXPECT_EQ(format_record(kMarch1st, Level::Error, "", "x", false),
              "[2026-03-01T08:15:00Z ERROR] x\n");
    EXPECT_EQ(format_record(kMarch1st, Level::Warn, kShell, "one\ntwo\n", false),
              "[2026-03-01T08:15:00Z WARN  medlune_zedazu] one\n    two\n    \n");
}

TEST(LogRecord, AMessageInTwoPartsIsLaidOutAsTheJoinedMessage) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[darevidar] ", "hello\n"}, {"", "one\ntwo"}, {"a\n", "b\n"}, {"a\n", ""}, {"", ""},
    };
    // Prefixes ending in a newline and empty parts must lay out exactly as the joined text, with
    // colour on and off.
    for (const auto& [prefix, text] : cases) {
        const std::string joined = std::string(prefix) + std::string(text);
        SCOPED_TRACE(::testing::PrintToString(joined));
        EXPECT_EQ(format_record(kMarch1st, Level::Info, kShell, prefix, text, false),
                  format_record(kMarch1st, Level::Info, kShell, joined, false));
        EXPECT_EQ(format_record(kMarch1st, Level::Warn, "", prefix, text, true),
                  format_record(kMarch1st, Level::Warn, "", joined, true));
    }
}

TEST(LogRecord, ColourMarksLevelAndBrackets) {
    // The brackets and the level are each wrapped in an escape sequence closed by a reset. With
    // colour off, no escape byte appears at all.
    EXPECT_EQ(format_record(kMarch1st, Level::Error, kShell, "x", true),
              "\x1b[90m[\x1b[0m2026-03-01T08:15:00Z \x1b[1;31mERROR\x1b[0m medlune_zedazu"
              "\x1b[90m]\x1b[0m x\n");
    EXPECT_EQ(format_record(kMarch1st, Level::Warn, "", "x", false).find('\x1b'),
              std::string::npos);
}

TEST(LogWrite, RecordsReachTheInstalledDescriptorWhole) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    install({.filter = parse_filter("warn").filter, .colour = false, .fd = fds[1]});
    info("dropped");
    warn("kept");
    EXPECT_FALSE(enabled(Level::Info, kTarget));
    EXPECT_TRUE(enabled(Level::Error, "anything"));
    // Closing the write end lets the read loop below reach end of file once the pipe is empty.
    close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    close(fds[0]);
    ASSERT_TRUE(got.ends_with(" WARN  medlune_zedazu] kept\n")) << got;
    EXPECT_EQ(got.find("dropped"), std::string::npos);
}

// Everything written while the filter is installed, read back once the write end is closed.
std::string written_with(std::string_view spec, const auto& write_records) {
    int fds[2];
    // EXPECT rather than ASSERT, because the helper returns a value.
    EXPECT_EQ(pipe(fds), 0);
    install({.filter = parse_filter(spec).filter, .colour = false, .fd = fds[1]});
    write_records();
    // Putting the destination back on descriptor 2 before the pipe closes keeps later records from
    // going to a closed descriptor.
    install({.filter = parse_filter("info").filter, .colour = false, .fd = 2});
    close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    close(fds[0]);
    return got;
}

TEST(LogWrite, AMessageInTwoPartsIsFilteredAsAWhole) {
    struct Case {
        std::string_view spec;
        bool kept;
    };
    // The expression spans the two parts; a level or target directive decides as for one part.
    const Case cases[] = {
        {"info", true},         {"warn", false},          {"info/ar\\] hel", true},
        {"info/^hello", false}, {"medlune_zedazu", true}, {"other=info", false},
        {"info/\\[dar", true},  {"info/goodbye", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        const std::string got =
            written_with(c.spec, [] { write(Level::Info, kTarget, "[darevidar] ", "hello\n"); });
        // The message's own trailing newline gives the indented blank line at the end.
        EXPECT_EQ(got.ends_with(" INFO  medlune_zedazu] [darevidar] hello\n    \n"), c.kept) << got;
        if (!c.kept) {
            // A filtered record leaves nothing at all in the pipe.
            EXPECT_EQ(got, "");
        }
    }
}

// The window's thread logs into a pipe that nobody reads: it never waits, what fits in the queue
// comes out in order once the pipe is read, the rest is counted in one record in its place, and
// the end of the process does not wait for ever either.
TEST(LogQueue, TheQueuedThreadNeverWaitsForAStalledDestination) {
    int fds[2];
    // O_CLOEXEC keeps any child started meanwhile from inheriting the write end.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Naming this thread as queued_thread sends its records to the queue instead of writing them
    // to the pipe, which stays unread until later.
    install({.filter = parse_filter("info").filter,
             .colour = false,
             .fd = fds[1],
             .queued_thread = std::this_thread::get_id()});
    // Four times what the pipe and the queue hold together.
    const int records = static_cast<int>(4 * kQueueLimit / 1000);
    const std::string filler(1000, 'x');
    for (int i = 0; i < records; ++i) info("record " + std::to_string(i) + " " + filler);
    // Given only 10 ms while the pipe is full, end_of_process must return without draining the
    // queue. Its line still comes after the dropped-count record.
    end_of_process("the last line\n", std::chrono::milliseconds(10));

    // A thread that may wait: its record comes after everything queued before it.
    std::thread other([] { warn("from another thread"); });
    std::string got;
    char buf[4096];
    // Reading stops at the other thread's record, which the ordering puts last.
    while (!got.ends_with("] from another thread\n")) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        // A read of 0 or -1 means the pipe ended or failed before that record arrived.
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    other.join();
    // Restores descriptor 2 before the pipe closes, as written_with does.
    install({.filter = parse_filter("info").filter, .colour = false, .fd = 2});
    close(fds[1]);
    close(fds[0]);

    std::vector<std::string> lines;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    int written = 0;
    // Counts the leading records that arrived whole and in order. The first line to break the
    // pattern must be the dropped-count record.
    while (written < static_cast<int>(lines.size()) &&
           lines[written].ends_with(" INFO  medlune_zedazu] record " + std::to_string(written) +
                                    " " + filler)) {
        ++written;
    }
    ASSERT_GT(written, 0) << got.substr(0, 200);
    // At least one record must be lost; otherwise the stall was never reached.
    ASSERT_LT(written, records);
    // Exactly three lines follow the kept records: the dropped count, the last line and the other
    // thread's warning.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(written) + 3) << got.substr(got.size() - 400);
    EXPECT_TRUE(
        lines[written].ends_with(" WARN  medlune_zedazu] " + dropped_message(records - written)))
        << lines[written];
    EXPECT_EQ(lines[written + 1], "the last line");
    EXPECT_TRUE(lines[written + 2].ends_with(" WARN  medlune_zedazu] from another thread"));
    // One record takes the singular wording and any other count the plural.
    EXPECT_EQ(dropped_message(1),
              "1 log record was dropped while standard error was not being read");
    EXPECT_EQ(dropped_message(700),
              "700 log records were dropped while standard error was not being read");
}

}  // namespace
}  // namespace mz::log

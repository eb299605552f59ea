/*
 * Starts real children through the fixture's start helper and collects every event until the
 * channel closes. It then checks the lines, decode errors and single termination that arrive, and
 * covers environment handling, missing programs, kill, terminate_all, writes to standard input and
 * what happens when nobody takes events. Because stdout and stderr are read separately, split
 * sorts the collected events into streams whose orders can be compared on their own. The last two
 * tests call detail::read_stream directly on this thread with a send callback and no child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "companion/reader.hpp"
#include "support.hpp"

namespace mz::companion {
namespace {

using testing::ChildTest;
using testing::eventually;
using testing::hex;
using testing::kStartLine;
using testing::registered;

// The events of one child, told apart by what is ordered: everything but the stderr lines comes
// from the stdout reader in order (when standard error carries no invalid line), the stderr
// lines in their own order, and the end last.
struct Streams {
    std::vector<SidecarEvent> stdout_side;
    std::vector<std::string> stderr_lines;
    std::vector<TerminationInfo> ends;
    bool end_is_last = false;
};

Streams split(const std::vector<SidecarEvent>& events) {
    Streams s;
    for (const auto& event : events) {
        if (const auto* line = std::get_if<StderrLine>(&event)) {
            s.stderr_lines.push_back(line->text);
        } else if (const auto* end = std::get_if<Terminated>(&event)) {
            s.ends.push_back(end->info);
        } else {
            s.stdout_side.push_back(event);
        }
    }
    // A Terminated anywhere but last still counts in ends but leaves end_is_last false, which the
    // tests check separately.
    s.end_is_last = !events.empty() && std::holds_alternative<Terminated>(events.back());
    return s;
}

// Expected ends: killed by signal 9 with no exit code, and exit code 0 with no signal.
const std::vector<TerminationInfo> kKilled = {{std::nullopt, 9}};
const std::vector<TerminationInfo> kExitedWith0 = {{0, std::nullopt}};

// One child run: the environment it starts with and the events expected back, the start line
// excluded.
struct OutputCase {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<SidecarEvent> stdout_side;  // after the start line
    std::vector<std::string> stderr_lines;
    TerminationInfo end;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class ChildOutput : public ChildTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(ChildOutput, ArrivesAsLinesThenOneEndThenTheChannelCloses) {
    const OutputCase& c = GetParam();
    auto child = start(c.env);
    const Streams s = split(collect(std::move(child.receiver)));

    // Every child's first stdout event is the start line, so it is put in front of the case's own
    // events.
    std::vector<SidecarEvent> stdout_side = {StdoutLine{std::string(kStartLine)}};
    stdout_side.insert(stdout_side.end(), c.stdout_side.begin(), c.stdout_side.end());
    EXPECT_EQ(s.stdout_side, stdout_side);
    EXPECT_EQ(s.stderr_lines, c.stderr_lines);
    // Exactly one termination per child.
    EXPECT_EQ(s.ends, std::vector<TerminationInfo>{c.end});
    EXPECT_TRUE(s.end_is_last);
    // Once the channel has closed, the child's pid is no longer in the registry.
    EXPECT_FALSE(registered(child.handle.pid()));
}

// A 20000-byte line, expected back whole as a single event with its line feed.
const std::string kLong(20000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildOutput,
    ::testing::Values(
        OutputCase{"CrLfAndLfInOneWrite",
                   {{"STANDIN_STDOUT_HEX", hex("one\r\ntwo\n")}},
                   {StdoutLine{"one\r\n"}, StdoutLine{"two\n"}},
                   {},
                   {0, std::nullopt}},
        OutputCase{"StderrCrLf",
                   {{"STANDIN_STDERR_HEX", hex("careful\r\n")}},
                   {},
                   {"careful\r\n"},
                   {0, std::nullopt}},
        OutputCase{"LoneCarriageReturnEndsTheLine",
                   {{"STANDIN_STDOUT_HEX", hex("progress\rrest")}},
                   {StdoutLine{"progress\r"}, StdoutLine{"rest"}},
                   {},
                   {0, std::nullopt}},
        OutputCase{"LastLineWithoutTerminator",
                   {{"STANDIN_STDOUT", "tail"}},
                   {StdoutLine{"tail"}},
                   {},
                   {0, std::nullopt}},
        OutputCase{"LineOf20000Bytes",
                   {{"STANDIN_LONG_LINE", "20000"}},
                   {StdoutLine{kLong + "\n"}},
                   {},
                   {0, std::nullopt}},
        OutputCase{
            "InvalidByteBecomesOneErrorBetweenUnchangedNeighbours",
            {{"STANDIN_STDOUT_HEX", hex("before\nab\xFC"
                                        "cd\nafter\n")}},
            {StdoutLine{"before\n"}, ErrorText{"invalid utf-8 sequence of 1 bytes from index 2"},
             StdoutLine{"after\n"}},
            {},
            {0, std::nullopt}},
        OutputCase{"IncompleteSequenceAtTheEnd",
                   {{"STANDIN_STDOUT_HEX", hex("ok\n\xE2\x82")}},
                   {StdoutLine{"ok\n"}, ErrorText{"incomplete utf-8 byte sequence from index 0"}},
                   {},
                   {0, std::nullopt}},
        OutputCase{
            "ExitCode3",
            {{"STANDIN_STDOUT", "one\n"}, {"STANDIN_STDERR", "two\n"}, {"STANDIN_EXIT_CODE", "3"}},
            {StdoutLine{"one\n"}},
            {"two\n"},
            {3, std::nullopt}},
        // exit(-1) leaves the low eight bits: status 255.
        OutputCase{"ExitMinusOne", {{"STANDIN_EXIT_CODE", "-1"}}, {}, {}, {255, std::nullopt}}),
    [](const auto& info) { return info.param.name; });

// setenv before start makes these variables part of what the child inherits; the added ORG_ADDR
// must win over the inherited one, while the inherited STANDIN_STDOUT still takes effect and
// prints its line.
TEST_F(ChildTest, AddedVariablesReplaceInheritedOnesAndTheRestIsInherited) {
    ::setenv("ORG_ADDR", "inherited:1", 1);
    ::setenv("STANDIN_STDOUT", "inherited\n", 1);
    // The test process's own environment is cleared again right after the start, so only this
    // child sees the inherited values.
    auto child = start({{"ORG_ADDR", "0.0.0.0:8090"},
                        {"ORG_DATA_DIR", "/data/orgdata"},
                        {"STANDIN_PRINT_ENV", "1"}});
    ::unsetenv("ORG_ADDR");
    ::unsetenv("STANDIN_STDOUT");
    const Streams s = split(collect(std::move(child.receiver)));
    const std::vector<SidecarEvent> expected = {
        StdoutLine{std::string(kStartLine)},
        StdoutLine{"darevidar stand-in: ORG_ADDR=0.0.0.0:8090\n"},
        StdoutLine{"darevidar stand-in: ORG_DATA_DIR=/data/orgdata\n"},
        StdoutLine{"inherited\n"},
    };
    EXPECT_EQ(s.stdout_side, expected);
}

TEST_F(ChildTest, MissingProgramIsReportedByTheStart) {
    // spawn reports a missing program as its error rather than through an event; code 2 is ENOENT.
    const auto spawned =
        spawn(Command{.program = "/nonexistent/darevidar", .added_env = {}}, pool_.get_executor());
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(debug_form(spawned.error()),
              R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
}

// companion_command places the name in the directory of the running test binary, read from
// /proc/self/exe, and succeeds although no such file is there; only spawn finds it missing.
TEST_F(ChildTest, CompanionCommandIsMadeWithoutLookingAndTheStartFindsItMissing) {
    const auto command = companion_command("darevidar");
    ASSERT_TRUE(command.has_value()) << debug_form(command.error());
    EXPECT_EQ(command->program,
              std::filesystem::read_symlink("/proc/self/exe").parent_path() / "darevidar");
    const auto spawned = spawn(*command, pool_.get_executor());
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(spawned.error().kind(), "NotFound");
}

// With no variables the child keeps running, so only kill brings its end.
TEST_F(ChildTest, KillEndsARunningChildBySignal) {
    auto child = start({});
    EXPECT_EQ(next(child.receiver), SidecarEvent(StdoutLine{std::string(kStartLine)}));
    const pid_t pid = child.handle.pid();
    EXPECT_TRUE(registered(pid));

    EXPECT_TRUE(std::move(child.handle).kill().has_value());
    const Streams s = split(collect(std::move(child.receiver)));
    EXPECT_EQ(s.ends, kKilled);
    EXPECT_FALSE(registered(pid));
}

TEST_F(ChildTest, KillOfAnEndedChildAnswersSuccess) {
    auto child = start({{"STANDIN_EXIT_CODE", "0"}});
    const Streams s = split(collect(std::move(child.receiver)));
    EXPECT_EQ(s.ends, kExitedWith0);
    // Killing a child whose end has already been collected still answers success.
    EXPECT_TRUE(std::move(child.handle).kill().has_value());
}

TEST_F(ChildTest, TerminateAllKillsEveryRegisteredChild) {
    auto first = start({});
    auto second = start({});
    EXPECT_TRUE(registered(first.handle.pid()));
    EXPECT_TRUE(registered(second.handle.pid()));

    // Both children are killed from the registry alone, without their handles.
    terminate_all();
    EXPECT_EQ(split(collect(std::move(first.receiver))).ends, kKilled);
    EXPECT_EQ(split(collect(std::move(second.receiver))).ends, kKilled);
    EXPECT_FALSE(registered(first.handle.pid()));
    EXPECT_FALSE(registered(second.handle.pid()));
    terminate_all();  // nothing left: no effect, no failure
}

TEST_F(ChildTest, WritesReachStandardInputAndReleasingTheHandleOnlyClosesIt) {
    auto child = start({{"STANDIN_ECHO_STDIN", "1"}});
    // The write is made before any event is taken; its echo arrives after the start line.
    ASSERT_TRUE(child.handle.write("hello\n").has_value());
    EXPECT_EQ(next(child.receiver), SidecarEvent(StdoutLine{std::string(kStartLine)}));
    EXPECT_EQ(next(child.receiver), SidecarEvent(StdoutLine{"hello\n"}));

    { const SidecarHandle released = std::move(child.handle); }
    // The child goes on: it sees the end of its input, says so and exits by itself.
    const Streams s = split(collect(std::move(child.receiver)));
    // After the release, only the stdin-closed line follows, then a normal exit with code 0:
    // releasing closed standard input and sent no signal.
    EXPECT_EQ(s.stdout_side,
              std::vector<SidecarEvent>{StdoutLine{"darevidar stand-in: standard input closed\n"}});
    EXPECT_EQ(s.ends, kExitedWith0);
}

TEST_F(ChildTest, WriteToAnEndedChildAnswersBrokenPipe) {
    auto child = start({{"STANDIN_EXIT_CODE", "0"}});
    collect(std::move(child.receiver));
    // The child has exited and its end of the pipe is closed, so the write fails with kind
    // BrokenPipe.
    const auto written = child.handle.write("anyone?\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), "BrokenPipe");
}

// The kernel's wchan entry names the kernel function the process is sleeping in.
std::string wait_channel(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ChildTest, AConsumerThatStopsTakingEventsStopsTheChildAndReleasingLetsItFinish) {
    // 1.6 MB: far more than the pipe, the read buffer and the one slot hold.
    auto child = start({{"STANDIN_LINES", "20000"}});
    const pid_t pid = child.handle.pid();
    // Three events are taken and then no more, so the slot fills and the stdout reader waits in
    // its send.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next(child.receiver).has_value());

    // Nobody takes events any more: the child ends up blocked writing to its full pipe.
    EXPECT_TRUE(eventually([&] {
        // pipe_write in wchan means the child sleeps writing to its full stdout pipe.
        return wait_channel(pid).find("pipe_write") != std::string::npos;
    })) << wait_channel(pid);
    // A blocked child stays registered; only dropping the receiver lets its further output be
    // dropped and the child run to its end.
    EXPECT_TRUE(registered(pid));

    { const EventReceiver released = std::move(child.receiver); }
    EXPECT_TRUE(eventually([&] { return !registered(pid); }));
}

TEST(ReadStream, AFailedReadSendsOneErrorWithTheSystemsText) {
    // A directory opened read-only makes read fail with EISDIR, errno 21.
    const UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    std::vector<SidecarEvent> events;
    // read_stream runs to completion on this thread and calls the callback for each event; after
    // the failed read it sends one ErrorText and returns.
    detail::read_stream(
        directory.get(), detail::Stream::Stdout,
        [&](SidecarEvent e, detail::PendingEvents&) { events.push_back(std::move(e)); });
    EXPECT_EQ(events, std::vector<SidecarEvent>{ErrorText{"Is a directory (os error 21)"}});
}

// The receiving side reads a waiting reader's pipe in its stead: only what is there already (a
// read that waited would hold the runtime's thread), in the stream's order, cut and decoded as
// the reader does; the end of the stream and anything after it are left to the reader.
TEST(ReadStream, WhatThePipeHoldsIsReadInTheReadersSteadWithoutWaiting) {
    // A plain pipe serves as the child's stdout: the test writes to it from inside the send
    // callback and records what read_ready answers each time.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    const auto put = [&](std::string_view bytes) {
        ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    };
    const std::string long_line = std::string(20000, 'x') + "\n";
    // Only these two lines are there at first: one read brings both, one is sent and the other is
    // left for next().
    put("one\ntwo\n");

    std::vector<SidecarEvent> events;
    std::vector<bool> readable;  // what read_ready answered, in turn
    int sends = 0;
    detail::read_stream(read_end.get(), detail::Stream::Stdout,
                        [&](SidecarEvent event, detail::PendingEvents& more) {
                            events.push_back(std::move(event));
                            // Only the first send writes more to the pipe; later sends only drain.
                            if (++sends == 1) {
                                // The pipe is empty and still open: nothing to read, no wait.
                                while (auto e = more.next()) events.push_back(std::move(*e));
                                // Nothing more has been written and the write end is still open,
                                // so this answer is false and read_ready does not wait.
                                readable.push_back(more.read_ready());
                                // In "bad \xfc\n" the bytes b, a, d and the space are indices 0 to
                                // 3, so the invalid byte is at index 4; "ta" stays buffered as the
                                // start of a line.
                                put("three\r\n" + long_line + "bad \xfc\nta");
                            }
                            // In the reader's stead while the pipe has output ready.
                            for (;;) {
                                while (auto e = more.next()) events.push_back(std::move(*e));
                                const bool got = more.read_ready();
                                readable.push_back(got);
                                // Stops at the first read_ready that finds the pipe empty.
                                if (!got) break;
                            }
                            if (sends == 1) {
                                put("il");
                                // Closing the write end after "il" lets the reader itself read
                                // "il", see the end and send "tail" in a second send.
                                write_end.reset();
                            }
                        });

    const std::vector<SidecarEvent> expected = {
        StdoutLine{"one\n"},
        StdoutLine{"two\n"},
        StdoutLine{"three\r\n"},
        StdoutLine{long_line},
        ErrorText{"invalid utf-8 sequence of 1 bytes from index 4"},
        StdoutLine{"tail"}};
    EXPECT_EQ(events, expected);
    // The first send: an empty pipe, then the reads of what came (the long line takes several),
    // then an empty pipe again. The last line's send, after the end: no read.
    ASSERT_GE(readable.size(), 5u);
    EXPECT_FALSE(readable.front());
    // Traced: false for the first empty pipe, true for each read that found bytes, false once the
    // pipe is empty again, and false in the send of "tail"; three false answers in all.
    EXPECT_EQ(std::count(readable.begin(), readable.end(), true),
              static_cast<long>(readable.size()) - 3);
    // The second to last answer is the empty pipe at the end of the first send.
    EXPECT_FALSE(readable[readable.size() - 2]);
    EXPECT_FALSE(readable.back());
}

}  // namespace
}  // namespace mz::companion

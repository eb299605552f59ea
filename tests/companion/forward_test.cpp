/*
 * Runs the forwarder over a child's events or over a hand-fed channel, and checks from the
 * captured log text which level each kind of event is logged at and that its text arrives
 * unchanged behind "[darevidar] ". parse_records cuts the captured text back into level and
 * message pairs, undoing the four spaces the log puts after each line break inside a message.
 * messages_at then picks one level's messages in their order. The parameterised test repeats one
 * child's run under three log filters, and the second test sends one event of each kind through a
 * ChannelState and then finishes it.
 */
#include "companion/forward.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "companion/channel_state.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace mz::companion {
namespace {

using testing::ChildTest;
using testing::hex;

// One parsed log record: the level word without its padding, and the message with the log's
// indentation undone.
struct Record {
    std::string level;
    std::string message;
};

// "[2026-03-01T08:15:00Z INFO  medlune_zedazu] message\n", a line break inside the message
// followed by four spaces: a record starts wherever a line starts with "[".
std::vector<Record> parse_records(const std::string& log) {
    std::vector<Record> records;
    std::size_t at = 0;
    while (at < log.size()) {
        // A record ends just before the next line that begins with "[", or at the end of the text;
        // end + 1 keeps the line feed with the record it closes.
        std::size_t end = log.find("\n[", at);
        end = end == std::string::npos ? log.size() : end + 1;
        std::string record = log.substr(at, end - at);
        at = end;
        // For "[ts INFO  medlune_zedazu] msg", head becomes "INFO  medlune_zedazu": it runs from
        // after the first space up to the "] " that closes the target.
        const std::size_t level_at = record.find(' ') + 1;
        const std::size_t target_end = record.find("] ");
        const std::string head = record.substr(level_at, target_end - level_at);
        std::string message = record.substr(target_end + 2);
        message.pop_back();  // the record's own line end
        // Traced: a record ending "[darevidar] hello\n    \n" loses its last line feed above,
        // leaving "hello\n    ", and the erase here removes the four spaces after the inner line
        // feed, giving "[darevidar] hello\n".
        for (std::size_t p; (p = message.find("\n    ")) != std::string::npos;) {
            message.erase(p + 1, 4);
        }
        // The level is head up to its first space, so the padding after "INFO" is dropped.
        records.push_back({head.substr(0, head.find(' ')), std::move(message)});
        // Levels are padded to five characters, so character 5 onward is the target: for "WARN
        // medlune_zedazu" and "ERROR medlune_zedazu" alike that is " medlune_zedazu".
        EXPECT_EQ(head.substr(5), " medlune_zedazu") << head;
    }
    return records;
}

// Keeps the records' order, so the expected vectors check sequence as well as content.
std::vector<std::string> messages_at(const std::vector<Record>& records, std::string_view level) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        if (r.level == level) out.push_back(r.message);
    }
    return out;
}

// One log filter and whether INFO and WARN records are expected to pass it; ERROR records are
// expected under all three filters used.
struct FilterCase {
    std::string filter;
    bool info_shows;
    bool warn_shows;
};

// Lets gtest print a case as its filter alone.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.filter; }

class Forwarding : public ChildTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Forwarding, LogsEachEventByItsKindUntilTheChannelCloses) {
    const FilterCase& c = GetParam();
    mz::testing::LogCapture capture(c.filter);
    // The literal is split after \xFC because a hex escape would otherwise go on consuming the hex
    // digits c and d; that byte makes the second stdout line fail decoding.
    auto child = start({{"STANDIN_STDOUT_HEX", hex("hello\nab\xFC"
                                                   "cd\n")},
                        {"STANDIN_STDERR", "careful\r\n"},
                        {"STANDIN_EXIT_CODE", "3"}});
    // The forwarder takes the receiver by value and completes once the channel closes, so a ready
    // future means every event has been logged.
    auto done =
        asio::co_spawn(pool_, forward_sidecar_output(std::move(child.receiver)), asio::use_future);
    ASSERT_EQ(done.wait_for(testing::kPatience), std::future_status::ready);
    done.get();
    const std::string log = capture.text();
    const std::vector<Record> records = parse_records(log);

    const std::vector<std::string> info = {"[darevidar] darevidar stand-in: started\n",
                                           "[darevidar] hello\n"};
    const std::vector<std::string> warn = {
        "[darevidar] careful\r\n",
        "[darevidar] Prozess beendet: TerminationInfo { code: Some(3), signal: None }"};
    EXPECT_EQ(messages_at(records, "INFO"), c.info_shows ? info : std::vector<std::string>{});
    EXPECT_EQ(messages_at(records, "WARN"), c.warn_shows ? warn : std::vector<std::string>{});
    // The decode error is logged at ERROR under every filter here, including "error", which hides
    // the other two levels.
    EXPECT_EQ(
        messages_at(records, "ERROR"),
        std::vector<std::string>{"[darevidar] invalid utf-8 sequence of 1 bytes from index 2"});
    if (c.warn_shows) {
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().message, warn.back());
        // A message that ends in a line break leaves a line of four spaces in the log.
        EXPECT_NE(log.find(" medlune_zedazu] [darevidar] careful\r\n    \n"), std::string::npos);
    }
    if (c.info_shows) {
        // The "hello\n" message is likewise followed by an indented empty line.
        EXPECT_NE(log.find(" medlune_zedazu] [darevidar] hello\n    \n"), std::string::npos);
    }
}

class ForwardedEvents : public ChildTest {};

// Each event kind goes straight through a ChannelState with no child; the "info" filter lets all
// three levels through, so the records match the cases one for one and in order.
TEST_F(ForwardedEvents, LevelByKindAndTheTextUnchanged) {
    const struct {
        SidecarEvent event;
        std::string level;
        std::string message;
    } cases[] = {
        {StdoutLine{"hello\n"}, "INFO", "[darevidar] hello\n"},
        {StderrLine{"INFO: fine\r\n"}, "WARN", "[darevidar] INFO: fine\r\n"},
        {StdoutLine{"  no terminator "}, "INFO", "[darevidar]   no terminator "},
        {ErrorText{"invalid utf-8 sequence of 1 bytes from index 2"}, "ERROR",
         "[darevidar] invalid utf-8 sequence of 1 bytes from index 2"},
        {Terminated{{0, std::nullopt}}, "WARN",
         "[darevidar] Prozess beendet: TerminationInfo { code: Some(0), signal: None }"},
        {Terminated{{std::nullopt, 9}}, "WARN",
         "[darevidar] Prozess beendet: TerminationInfo { code: None, signal: Some(9) }"},
    };
    mz::testing::LogCapture capture("info");
    auto state = std::make_shared<detail::ChannelState>(pool_.get_executor());
    auto done =
        asio::co_spawn(pool_, forward_sidecar_output(EventReceiver(state)), asio::use_future);
    // A send waits while the forwarder has not taken the event before it.
    std::thread sender([&] {
        for (const auto& c : cases) state->send(c.event);
        state->finish();
    });
    const bool forwarded = done.wait_for(testing::kPatience) == std::future_status::ready;
    // The sender is joined before the assertion can return, since a std::thread destroyed while
    // still joinable ends the program.
    sender.join();
    ASSERT_TRUE(forwarded);
    done.get();
    const std::vector<Record> records = parse_records(capture.text());
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, cases[i].level) << cases[i].message;
        EXPECT_EQ(records[i].message, cases[i].message);
    }
}

// The lambda names each instance after its filter, so the three runs show as .../info, .../warn
// and .../error.
INSTANTIATE_TEST_SUITE_P(Filters, Forwarding,
                         ::testing::Values(FilterCase{"info", true, true},
                                           FilterCase{"warn", false, true},
                                           FilterCase{"error", false, false}),
                         [](const auto& info) { return info.param.filter; });

}  // namespace
}  // namespace mz::companion

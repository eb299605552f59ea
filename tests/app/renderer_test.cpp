// When an ended renderer is started again: the count of ends within a minute.
#include "app/renderer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace mz::app {
namespace {

using namespace std::chrono_literals;

// Each case feeds end times to a budget of three ends per minute and expects one answer per end;
// in "the first falls out of the minute", ends at 0s, 30s and 60s are all allowed, so an end a
// full minute after the first no longer counts against it.
TEST(RestartBudget, TheThirdEndWithinAMinuteIsNotRestarted) {
    struct Case {
        const char* name;
        std::vector<std::chrono::seconds> ends;  // since the start
        // One answer per entry of `ends`, in the same order.
        std::vector<bool> allowed;
    } const cases[] = {
        {"one end", {0s}, {true}},
        {"three ends at once", {0s, 0s, 0s}, {true, true, false}},
        {"three ends within the minute", {0s, 30s, 59s}, {true, true, false}},
        {"the first falls out of the minute", {0s, 30s, 60s}, {true, true, true}},
        {"ends a minute apart never add up", {0s, 60s, 120s, 180s}, {true, true, true, true}},
        {"after giving up, a later burst",
         {0s, 1s, 2s, 200s, 201s, 202s},
         {true, true, false, true, true, false}},
        {"the fourth in a row is not restarted either",
         {0s, 1s, 2s, 3s},
         {true, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh budget for each case, so that ends from one case never count in the next.
        RestartBudget budget(3, 1min);
        // An hour past the clock's zero, so that a minute before any end still lies after that
        // zero.
        const auto start = RestartBudget::Clock::time_point{} + 1h;
        std::vector<bool> allowed;
        for (const auto at : c.ends) allowed.push_back(budget.allow(start + at));
        EXPECT_EQ(allowed, c.allowed);
    }
}

TEST(RendererEndReason, EveryReasonOfWebKitIsNamed) {
    EXPECT_EQ(renderer_end_reason(WEBKIT_WEB_PROCESS_CRASHED), "it crashed or was killed");
    EXPECT_EQ(renderer_end_reason(WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT),
              "it exceeded its memory limit");
    EXPECT_EQ(renderer_end_reason(WEBKIT_WEB_PROCESS_TERMINATED_BY_API), "it was ended on request");
}

}  // namespace
}  // namespace mz::app

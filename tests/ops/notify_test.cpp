#include "ops/notify.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "notification_standin.hpp"
#include "platform/gobject.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace mz::ops {
namespace {

namespace fs = std::filesystem;
using testing::NotificationService;
using testing::PrivateBus;

// The build folder is marked by `CMakeCache.txt` under `build`. The cases expect the build folder
// itself and a folder nested inside it to count as built in place, while a separate install tree
// and a system path do not.
TEST(NotificationIdentity, BuildFoldersKeepTheProgramsOwnName) {
    const mz::testing::TempDir temp{"mz-ops-notify"};
    const fs::path& root = temp.path();
    fs::create_directories(root / "build" / "tests" / "ops");
    fs::create_directories(root / "opt" / "medlune");
    std::ofstream(root / "build" / "CMakeCache.txt") << "# cache\n";
    const struct {
        fs::path executable;
        bool built_in_place;
    } cases[] = {
        {root / "build" / "medlune-zadovi", true},
        {root / "build" / "tests" / "ops" / "ops_tests", true},
        {root / "opt" / "medlune" / "medlune-zadovi", false},
        {"/usr/bin/medlune-zadovi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable.string());
        EXPECT_EQ(runs_from_build_folder(c.executable), c.built_in_place);
        const NotificationIdentity identity = notification_identity(c.executable, "program");
        if (c.built_in_place) {
            EXPECT_EQ(identity.app_name, "program");
            EXPECT_EQ(identity.desktop_entry, std::nullopt);
        } else {
            EXPECT_EQ(identity.app_name, "de.quillat.medlune.zadovi");
            EXPECT_EQ(identity.desktop_entry, "de.quillat.medlune.zadovi");
        }
    }
}

// Shows one notification and runs the main loop until it is answered.
std::expected<void, std::string> show(std::string_view title, std::string_view body,
                                      std::optional<std::string_view> icon) {
    // If `notify` answers before returning, the loop is skipped; otherwise each iteration blocks
    // until some source dispatches, and the loop ends once the callback has set `answer`.
    std::optional<std::expected<void, std::string>> answer;
    notify(title, body, icon,
           [&answer](std::expected<void, std::string> shown) { answer = shown; });
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    return *answer;
}

TEST(Notify, ReachesTheNotificationServiceUnderTheProgramsIdentity) {
    PrivateBus bus;
    NotificationService service(bus.address());
    mz::testing::LogCapture log;
    EXPECT_TRUE(show("Sicherung fertig", "Alle Daten sind gesichert.", "dialog-information"));
    const auto shown = service.shown();
    // Shows the captured log when no notification arrived.
    ASSERT_TRUE(shown.has_value()) << log.text();
    // The test program runs from its build folder, so it keeps its own name.
    const char* program = g_get_prgname();
    // `g_get_prgname` may be null when nothing set it; the fallback is the test binary's name.
    EXPECT_EQ(shown->app_name, program ? program : "ops_tests");
    EXPECT_FALSE(shown->has_desktop_entry);
    EXPECT_EQ(shown->summary, "Sicherung fertig");
    EXPECT_EQ(shown->body, "Alle Daten sind gesichert.");
    EXPECT_EQ(shown->icon, "dialog-information");
    EXPECT_EQ(log.text(), "");
}

// No service on the bus, or no bus: the failure is answered and logged, once per notification.
TEST(Notify, ANotificationThatCannotBeShownIsAnsweredWithTheReasonAndLogged) {
    // The bus of one iteration is destroyed at its end. The next iteration either starts a new bus
    // or points the address at a socket path that cannot exist.
    for (const bool with_bus : {true, false}) {
        SCOPED_TRACE(with_bus ? "a bus without the service" : "no bus");
        std::optional<PrivateBus> bus;
        if (with_bus) {
            bus.emplace();
        } else {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/mz-ops-bus", 1);
        }
        mz::testing::LogCapture log;
        // Two notifications, so that the log check below must find two separate records with the
        // same text.
        const auto first = show("Titel", "Text", std::nullopt);
        const auto second = show("Titel", "noch einmal", std::nullopt);
        ASSERT_FALSE(first.has_value());
        ASSERT_FALSE(second.has_value());
        EXPECT_TRUE(first.error().starts_with("desktop notification not shown: ")) << first.error();
        if (with_bus) {
            EXPECT_NE(first.error().find("org.freedesktop.Notifications"), std::string::npos)
                << first.error();
        }
        const std::string text = log.text();
        const std::string record = "WARN  medlune_zedazu] " + first.error() + "\n";
        EXPECT_NE(text.find(record), std::string::npos) << text;
        // Searching from one past the first match finds the second record only if the warning was
        // logged again.
        EXPECT_NE(text.find(record, text.find(record) + 1), std::string::npos) << text;
    }
}

// A service that takes the call and never answers: notify returns at once, the main loop goes
// on, and nothing is answered before the service's time is up.
TEST(Notify, AServiceThatNeverAnswersDoesNotHoldTheMainLoop) {
    PrivateBus bus;
    NotificationService service(bus.address(), NotificationService::Answers::Never);
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        // Each call's callback would count an answer; the test expects none while the service
        // holds all 100 calls.
        notify("Titel", "Text", std::nullopt, [&answered](auto) { ++answered; });
    }
    bool ticked = false;
    // A 20 ms timer proves that the main loop keeps dispatching its own sources while the calls
    // stay open.
    g_timeout_add(
        20,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &ticked);
    // The service's thread is no source of the main loop: look, let the loop run, look again.
    while (service.held() < 100 || !ticked) {
        // Drains all pending sources without blocking, then sleeps 1 ms. The service thread's
        // progress does not wake this context, so blocking here could wait forever.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(1000);
    }
    EXPECT_EQ(answered, 0);
}

}  // namespace
}  // namespace mz::ops

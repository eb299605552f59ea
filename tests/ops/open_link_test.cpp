#include "ops/open_link.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"

namespace mz::ops {
namespace {

namespace fs = std::filesystem;

// A desktop of its own: XDG folders in which one handler, a script that records the link it got,
// is the mail program. Set before GIO first looks at the desktop's applications.
class OpenLink : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "data" / "applications");
        fs::create_directories(root_ / "config");
        const fs::path handler = root_ / "handler.sh";
        std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > \""
                               << (root_ / "got.tmp").string() << "\"\nmv \""
                               << (root_ / "got.tmp").string() << "\" \"" << received_.string()
                               << "\"\n";
        fs::permissions(handler, fs::perms::owner_all);
        std::ofstream(root_ / "data" / "applications" / "mz-probe-mail.desktop")
            << "[Desktop Entry]\nType=Application\nName=Probe Mail\nExec=" << handler.string()
            << " %u\nMimeType=x-scheme-handler/mailto;\n";
        std::ofstream(root_ / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/mailto=mz-probe-mail.desktop\n";
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root_ / "config").c_str(), 1);
        // No portal or desktop session stands between GIO and the handler.
        unsetenv("XDG_CURRENT_DESKTOP");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    mz::testing::TempDir temp_{"mz-ops-link"};
    const fs::path root_ = temp_.path();
    fs::path received_ =
        fs::temp_directory_path() / ("mz-ops-link-got-" + std::to_string(getpid()));
};

TEST_F(OpenLink, TheDesktopsHandlerGetsTheLink) {
    const auto opened = open_link("mailto:praxis@example.org");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The handler runs on its own; wait for its record.
    ASSERT_TRUE(mz::testing::wait_for_file(received_));
    const std::string got = mz::testing::read_file(received_);
    fs::remove(received_);
    EXPECT_EQ(got, "mailto:praxis@example.org");
}

TEST_F(OpenLink, ALinkWithoutHandlerAnswersTheDesktopsReason) {
    const auto opened = open_link("tel:0301234567");
    ASSERT_FALSE(opened.has_value());
    const std::string prefix = "cannot open tel:0301234567: ";
    EXPECT_TRUE(opened.error().starts_with(prefix)) << opened.error();
    EXPECT_GT(opened.error().size(), prefix.size());
}

}  // namespace
}  // namespace mz::ops

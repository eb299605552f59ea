#include "ops/file_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace mz::ops {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

using mz::testing::read_file;

class FileWrite : public ::testing::Test {
  protected:
    void TearDown() override {
        // A case leaves the folder read-only; removing what is in it needs the permission back.
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, ignored);
    }
    mz::testing::TempDir temp_{"mz-ops-write"};
    const fs::path dir_ = temp_.path();
};

struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: the file does not exist
    std::string written;
    bool append;
    std::string after;
};

TEST_F(FileWrite, CreatesReplacesAndAppends) {
    // The bytes include NUL and bytes above 0x7f: the file must hold them exactly.
    const std::string binary("\x00\xff\x80zz\n", 6);
    const Case cases[] = {
        {"create", std::nullopt, "fresh", false, "fresh"},
        {"create empty", std::nullopt, "", false, ""},
        {"replace longer", "a much longer old content", "new", false, "new"},
        {"replace with nothing", "old", "", false, ""},
        {"binary", std::nullopt, binary, false, binary},
        {"append", "head-", "tail", true, "head-tail"},
        {"append creates", std::nullopt, "only", true, "only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.name;
        if (c.before) std::ofstream(path, std::ios::binary) << *c.before;
        const auto data = bytes(c.written);
        const auto result = write_file(path, data, c.append);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(read_file(path), c.after);
    }
}

TEST_F(FileWrite, ReplacingKeepsTheFileItself) {
    // Other names of the file (hard links) see the new content: it is the same file.
    const fs::path path = dir_ / "data.bin";
    std::ofstream(path) << "old";
    fs::create_hard_link(path, dir_ / "other-name");
    ASSERT_TRUE(write_file(path, bytes("new"), false).has_value());
    EXPECT_EQ(read_file(dir_ / "other-name"), "new");
}

TEST_F(FileWrite, ErrorsCarryThePathAndTheSystemReason) {
    const fs::path missing = dir_ / "no-such-folder" / "file.txt";
    const auto result = write_file(missing, bytes("x"), false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "cannot open " + missing.string() +
                                  " for writing: No such file or directory (os error 2)");

    const auto onto_folder = write_file(dir_, bytes("x"), false);
    ASSERT_FALSE(onto_folder.has_value());
    EXPECT_EQ(onto_folder.error(),
              "cannot open " + dir_.string() + " for writing: Is a directory (os error 21)");
}

TEST_F(FileWrite, ReadOnlyFolderIsRefusedByTheSystem) {
    if (geteuid() == 0) GTEST_SKIP() << "the superuser may write into read-only folders";
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    const auto result = write_file(dir_ / "f", bytes("x"), false);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("Permission denied (os error 13)"), std::string::npos);
}

TEST_F(FileWrite, FullDeviceIsAnError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const auto result = write_file("/dev/full", bytes("x"), false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "cannot write to /dev/full: No space left on device (os error 28)");
}

}  // namespace
}  // namespace mz::ops

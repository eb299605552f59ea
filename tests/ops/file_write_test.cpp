#include "ops/file_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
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

// The names in a folder, sorted: a write leaves nothing of its own beside the file.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

TEST_F(FileWrite, ReplacingKeepsTheModeAndWritesThroughLinks) {
    const fs::path kept = dir_ / "kept.txt";
    std::ofstream(kept) << "old";
    const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(kept, mode);
    ASSERT_TRUE(write_file(kept, bytes("new"), false).has_value());
    EXPECT_EQ(read_file(kept), "new");
    EXPECT_EQ(mode_of(kept), mode);

    // A new file gets what the umask leaves of rw for everyone, as a file made in place would.
    const mode_t old_mask = ::umask(022);
    const auto made = write_file(dir_ / "made.txt", bytes("x"), false);
    ::umask(old_mask);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(mode_of(dir_ / "made.txt"), fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);

    // A link in one folder to a file in another: the file gets the bytes, the link stays.
    fs::create_directories(dir_ / "real");
    std::ofstream(dir_ / "real" / "target.txt") << "old target";
    fs::create_symlink("real/target.txt", dir_ / "link.txt");
    ASSERT_TRUE(write_file(dir_ / "link.txt", bytes("through"), false).has_value());
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
    EXPECT_EQ(fs::read_symlink(dir_ / "link.txt"), "real/target.txt");
    EXPECT_EQ(read_file(dir_ / "real" / "target.txt"), "through");
    EXPECT_EQ(names_in(dir_ / "real"), std::vector<std::string>{"target.txt"});

    // A link that leads nowhere yet: the write makes the file it names.
    fs::create_symlink("real/later.txt", dir_ / "dangling.txt");
    ASSERT_TRUE(write_file(dir_ / "dangling.txt", bytes("later"), false).has_value());
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.txt"));
    EXPECT_EQ(read_file(dir_ / "real" / "later.txt"), "later");

    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"dangling.txt", "kept.txt", "link.txt",
                                                        "made.txt", "real"}));
}

TEST_F(FileWrite, ReplacedFileIsANewFileUnderTheOldName) {
    // Other names of the old file (hard links) keep the old bytes: the new ones never went into
    // it, so no reader of the old file ever saw a part of them.
    const fs::path path = dir_ / "data.bin";
    std::ofstream(path) << "old";
    fs::create_hard_link(path, dir_ / "other-name");
    ASSERT_TRUE(write_file(path, bytes("new"), false).has_value());
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(read_file(dir_ / "other-name"), "old");
}

// A write in a child whose files may not grow beyond 4096 bytes, as on a disk that fills up
// part-way: the write fails, and the file is as it was, or not there if it was not.
TEST_F(FileWrite, FailedWriteLeavesTheFileAsItWas) {
    constexpr const char* kLimit = "4096";
    const struct {
        const char* name;
        std::optional<std::string> before;  // nullopt: the file does not exist
        const char* mode;
        const char* size;
        bool fails;
        std::optional<std::string> after;  // nullopt: the file does not exist
    } cases[] = {
        {"replace", std::string(3000, 'o'), "replace", "10000", true, std::string(3000, 'o')},
        {"create", std::nullopt, "replace", "10000", true, std::nullopt},
        {"append", std::string(3000, 'o'), "append", "10000", true, std::string(3000, 'o')},
        {"append creates", std::nullopt, "append", "10000", true, std::nullopt},
        {"within the limit", std::string("old"), "replace", "4000", false, std::string(4000, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / c.name;
        fs::create_directories(folder);
        const fs::path path = folder / "file.bin";
        if (c.before) std::ofstream(path, std::ios::binary) << *c.before;
        const auto run =
            mz::testing::run_to_end({MZ_OPS_WRITE_CHILD, kLimit, path.string(), c.mode, c.size});
        ASSERT_EQ(run.status, 0);
        if (c.fails)
            EXPECT_EQ(run.out,
                      "cannot write to " + path.string() + ": File too large (os error 27)");
        else
            EXPECT_EQ(run.out, "ok");
        if (c.after) {
            EXPECT_EQ(read_file(path), *c.after);
            EXPECT_EQ(names_in(folder), std::vector<std::string>{"file.bin"});
        } else {
            EXPECT_FALSE(fs::exists(path));
            EXPECT_TRUE(names_in(folder).empty()) << names_in(folder).front();
        }
    }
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

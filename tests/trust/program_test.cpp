/*
 * Checks the helpers that find and run the powershell program. It covers the candidate lists built
 * from the program's own folder and a PATH text on both platforms, the turning of a wait status
 * into an exit code, the error description, and find_program against real files. The candidate
 * tests are pure and fix both the order and which PATH entries are dropped. The FindProgram tests
 * copy the recording program into temporary folders with chosen modes and change PATH and the
 * current folder.
 */
#include "trust/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/child_start.hpp"
#include "support.hpp"

namespace mz::trust {
namespace {

using testing::TempDir;

// The two inputs, and the full candidate paths expected in order.
struct CandidateCase {
    const char* executable_folder;
    const char* search_path;
    std::vector<std::string> expected;
};

TEST(ProgramCandidates, OwnFolderFirstThenAbsoluteSearchPathEntries) {
    // Case two drops the empty, ".", "bin" and "./tools" entries, and does not double the slash of
    // "/sbin/". An empty own folder adds nothing, and an empty PATH leaves only the own folder.
    const CandidateCase cases[] = {
        {"/opt/medlune",
         "/usr/local/bin:/usr/bin",
         {"/opt/medlune/powershell", "/usr/local/bin/powershell", "/usr/bin/powershell"}},
        // Empty and relative entries would mean the current folder.
        {"/opt/medlune",
         ":/usr/bin::.:bin:./tools:/sbin/",
         {"/opt/medlune/powershell", "/usr/bin/powershell", "/sbin/powershell"}},
        {"", "/usr/bin", {"/usr/bin/powershell"}},
        {"/opt/medlune", "", {"/opt/medlune/powershell"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& p : program_candidates("powershell", c.executable_folder, c.search_path)) {
            got.push_back(p.string());
        }
        EXPECT_EQ(got, c.expected)
            << "folder " << c.executable_folder << ", PATH " << c.search_path;
    }
}

TEST(WindowsProgramCandidates, FollowsTheSystemOrderAndNeverTheCurrentFolder) {
    // The folders are given directly rather than read from the system, so the order can be pinned:
    // own folder, system folder, Windows folder, then the PATH entries.
    const WindowsFolders folders{
        .executable = R"(C:\Program Files\Medlune Zadovi)",
        .system = R"(C:\Windows\system32)",
        .windows = R"(C:\Windows)",
    };
    // The first case shows that ".exe" is appended and that a trailing backslash on an entry is
    // not doubled.
    const CandidateCase cases[] = {
        {"",
         R"(C:\Windows\System32\WindowsPowerShell\v1.0\;C:\Tools)",
         {R"(C:\Program Files\Medlune Zadovi\powershell.exe)",
          R"(C:\Windows\system32\powershell.exe)", R"(C:\Windows\powershell.exe)",
          R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)",
          R"(C:\Tools\powershell.exe)"}},
        // Quotes are dropped and protect a ';' inside them.
        {"",
         R"("C:\Odd;Name";D:/tools/)",
         {R"(C:\Program Files\Medlune Zadovi\powershell.exe)",
          R"(C:\Windows\system32\powershell.exe)", R"(C:\Windows\powershell.exe)",
          R"(C:\Odd;Name\powershell.exe)", R"(D:/tools/powershell.exe)"}},
        // Relative, drive-relative and root-relative entries all depend on the current folder or
        // drive; a share name does not.
        {"",
         R"(;.;tools;C:tools;\rooted;\\server\share)",
         {R"(C:\Program Files\Medlune Zadovi\powershell.exe)",
          R"(C:\Windows\system32\powershell.exe)", R"(C:\Windows\powershell.exe)",
          R"(\\server\share\powershell.exe)"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_program_candidates("powershell", folders, c.search_path), c.expected)
            << "PATH " << c.search_path;
    }
}

TEST(ExitCodeOf, NormalEndGivesItsCodeASignalGives128PlusItsNumber) {
    struct Case {
        int status;
        int expected;
    };
    // Linux encodes a normal end as code << 8 and a death by signal as the signal's number.
    const Case cases[] = {{0 << 8, 0}, {1 << 8, 1}, {255 << 8, 255}, {9, 137}, {15, 143}};
    for (const auto& c : cases) {
        EXPECT_EQ(platform::exit_code_of(c.status), c.expected) << "status " << c.status;
    }
}

TEST(Describe, NotFoundAndOsErrors) {
    // A RunError with no error number means the search found nothing. With a number, the text is
    // the system's message followed by "(os error N)".
    EXPECT_EQ(describe(RunError{}), "program not found");
    EXPECT_EQ(describe(RunError{ENOENT}), "No such file or directory (os error 2)");
    EXPECT_EQ(describe(RunError{ENOEXEC}), "Exec format error (os error 8)");
}

class FindProgram : public ::testing::Test {
  protected:
    // The copy is a real executable; 0644 then removes the execute permission.
    static void place(const std::filesystem::path& path, mode_t mode) {
        std::filesystem::copy_file(testing::kStandinDir / "powershell", path);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    TempDir first;
    TempDir second;
};

// The copy in the first folder cannot run and is skipped. Once the second folder holds a folder of
// that name instead, nothing runnable remains and the result is nullopt.
TEST_F(FindProgram, SkipsWhatCannotRunAndTakesTheNextFolder) {
    place(first / "powershell", 0644);
    place(second / "powershell", 0755);
    ::setenv("PATH", (first.path().string() + ":" + second.path().string()).c_str(), 1);
    EXPECT_EQ(find_program("powershell"), second / "powershell");

    std::filesystem::remove(second / "powershell");
    std::filesystem::create_directory(second / "powershell");
    EXPECT_EQ(find_program("powershell"), std::nullopt);
}

// ".", the empty entry and "./" all mean the current folder, which holds a runnable copy, yet none
// of them is searched.
TEST_F(FindProgram, NeverLooksInTheCurrentFolder) {
    place(first / "powershell", 0755);
    ASSERT_EQ(::chdir(first.path().c_str()), 0);
    ::setenv("PATH", (std::string(".::./:") + second.path().string()).c_str(), 1);
    EXPECT_EQ(find_program("powershell"), std::nullopt);

    ::setenv("PATH", first.path().c_str(), 1);
    // The same file is found once its folder is named absolutely, so the earlier miss came from
    // the entries, not from the file.
    EXPECT_EQ(find_program("powershell"), first / "powershell");
}

}  // namespace
}  // namespace mz::trust

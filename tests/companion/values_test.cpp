/*
 * Checks the companion code's pure value helpers without starting any process. It covers how
 * TerminationInfo and Error render in their debug and display forms, and which kind name kind_of
 * gives each errno value. It also covers how the companion's path is built from the executable's
 * folder, and how merge_environment combines inherited variables with added ones. Most tests walk
 * a table of inputs and expected strings.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "companion/command.hpp"
#include "companion/error.hpp"
#include "companion/event.hpp"

namespace mz::companion {
namespace {

// Each optional field prints as Some(n) or None, so a zero code, a negative code and an absent
// code all read differently.
TEST(TerminationInfo, DebugFormWritesSomeOrNone) {
    const struct {
        TerminationInfo info;
        std::string_view form;
    } cases[] = {
        {{0, std::nullopt}, "TerminationInfo { code: Some(0), signal: None }"},
        {{3, std::nullopt}, "TerminationInfo { code: Some(3), signal: None }"},
        {{-1, std::nullopt}, "TerminationInfo { code: Some(-1), signal: None }"},
        {{std::nullopt, 9}, "TerminationInfo { code: None, signal: Some(9) }"},
        {{std::nullopt, std::nullopt}, "TerminationInfo { code: None, signal: None }"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_form(c.info), c.form);
}

TEST(Error, RendersKindCodeAndTheSystemsMessage) {
    // An Os error shows the errno number, its kind name and the system's message. The display form
    // puts the message first and the number last.
    EXPECT_EQ(debug_form(Error::os(ENOENT)),
              R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
    EXPECT_EQ(debug_form(Error::os(EACCES)),
              R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
    EXPECT_EQ(display_form(Error::os(EISDIR)), "Is a directory (os error 21)");
    // The debug form quotes a custom message and escapes its inner quotes, while the display form
    // prints the message as it is.
    EXPECT_EQ(debug_form(Error::custom("Other", "say \"no\"")),
              R"(Custom { kind: Other, error: "say \"no\"" })");
    EXPECT_EQ(display_form(Error::custom("Other", "plain")), "plain");
}

TEST(Error, KindsOfCommonErrnoValues) {
    const struct {
        int code;
        std::string_view kind;
    } cases[] = {
        {ENOENT, "NotFound"},       {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
        {EPIPE, "BrokenPipe"},      {EISDIR, "IsADirectory"},     {EEXIST, "AlreadyExists"},
        {ENOEXEC, "Uncategorized"}, {ENOTDIR, "NotADirectory"},   {EINVAL, "InvalidInput"},
    };
    // ENOEXEC has no kind of its own and falls to Uncategorized; the streamed code names the
    // failing row.
    for (const auto& c : cases) EXPECT_EQ(kind_of(c.code), c.kind) << c.code;
}

TEST(CompanionPath, IsTheExecutablesFolderJoinedWithTheName) {
    EXPECT_EQ(companion_path("/opt/medlune/medlune-zadovi", "darevidar").value(),
              "/opt/medlune/darevidar");
    // An executable at the root keeps the single slash rather than producing an empty folder.
    EXPECT_EQ(companion_path("/medlune-zadovi", "darevidar").value(), "/darevidar");
    // With no slash there is no folder to join, and that comes back as a NotFound error rather
    // than a bare name.
    const auto no_folder = companion_path("medlune-zadovi", "darevidar");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error().kind(), "NotFound");
}

TEST(CompanionPath, WindowsFormAddsBackslashAndExe) {
    EXPECT_EQ(windows_companion_path(R"(C:\Program Files\Medlune Zadovi)", "darevidar"),
              R"(C:\Program Files\Medlune Zadovi\darevidar.exe)");
    // A bare drive also gets the backslash before the name.
    EXPECT_EQ(windows_companion_path("C:", "darevidar"), R"(C:\darevidar.exe)");
}

TEST(MergeEnvironment, AddedVariablesReplaceInheritedOnesOfTheSameName) {
    const std::vector<std::string_view> inherited = {"PATH=/usr/bin", "ORG_ADDR=127.0.0.1:1",
                                                     "HOME=/root", "ORG_ADDR=twice", "ODD"};
    const std::map<std::string, std::string> added = {{"ORG_ADDR", "0.0.0.0:8090"},
                                                      {"ORG_DATA_DIR", "/data/orgdata"}};
    const std::vector<std::string> expected = {"PATH=/usr/bin", "ORG_ADDR=0.0.0.0:8090",
                                               "HOME=/root", "ODD", "ORG_DATA_DIR=/data/orgdata"};
    // Worked case: ORG_ADDR is replaced at its first position and its second occurrence is
    // dropped. ODD, which has no '=', is kept, and ORG_DATA_DIR, absent from the inherited list,
    // is appended last.
    EXPECT_EQ(merge_environment(inherited, added), expected);
    // With nothing added, the inherited list comes back unchanged, including the duplicate name
    // and the entry without '='.
    EXPECT_EQ(merge_environment(inherited, {}),
              std::vector<std::string>(inherited.begin(), inherited.end()));
}

}  // namespace
}  // namespace mz::companion

/*
 * Tests the update installer's helpers: telling a downloaded package's kind from its leading
 * bytes, building the command lines given to NSIS installers, msiexec and schtasks, quoting and
 * splitting Windows arguments, and unpacking zip packages under containment and size limits. The
 * quoting tests feed quote_windows_argument output through join_arguments into
 * split_windows_arguments, so the three are checked as one round trip. The zip tests build
 * archives in memory with testing::make_zip and unpack them into a testing::TempDir. They check
 * the exact error text, and also that the target folder was left empty or holds no more than was
 * allowed.
 */
#include "update/installer.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "update/unpack.hpp"

namespace mz::update {
namespace {

using Args = std::vector<std::string>;

// Detection goes by prefix alone, with a different length needed for each kind. The two bytes "PK"
// already count as Zip. The compound-file prefix must be complete, so seven of its eight bytes
// give Invalid. A single byte and empty input also give Invalid.
TEST(PackageKind, IsKnownByTheFirstBytes) {
    EXPECT_EQ(detect_package_kind("PK\x03\x04rest"), PackageKind::Zip);
    EXPECT_EQ(detect_package_kind("PK"), PackageKind::Zip);
    EXPECT_EQ(detect_package_kind("MZ\x90"), PackageKind::Executable);
    EXPECT_EQ(detect_package_kind("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1..."),
              PackageKind::CompoundFile);
    EXPECT_EQ(detect_package_kind("\xD0\xCF\x11\xE0\xA1\xB1\x1A"), PackageKind::Invalid);
    EXPECT_EQ(detect_package_kind("#!/bin/sh"), PackageKind::Invalid);
    EXPECT_EQ(detect_package_kind("P"), PackageKind::Invalid);
    EXPECT_EQ(detect_package_kind(""), PackageKind::Invalid);
}

// The mode flag comes first: Passive gives /P and Quiet gives /S. Both then get /R and /NS, while
// BasicUi gets none of the three. Then come the fixed /UPDATE /ARGS, then the program's own
// arguments quoted for Windows, then the extra installer arguments as given.
TEST(InstallerCommandLine, NsisGetsModeUpdateAndTheProgramsArguments) {
    EXPECT_EQ(nsis_arguments(InstallMode::Passive, {}, {}),
              (Args{"/P", "/R", "/NS", "/UPDATE", "/ARGS"}));
    // "C:\My Files\" ends in a backslash, so quoting doubles it; the closing quote then still
    // closes the argument instead of being escaped.
    EXPECT_EQ(
        nsis_arguments(InstallMode::Quiet, Args{"--open", "C:\\My Files\\"}, Args{"/D=x"}),
        (Args{"/S", "/R", "/NS", "/UPDATE", "/ARGS", "--open", "\"C:\\My Files\\\\\"", "/D=x"}));
    EXPECT_EQ(nsis_arguments(InstallMode::BasicUi, {}, {}), (Args{"/UPDATE", "/ARGS"}));
    // join_arguments only puts single spaces between the pieces. The quotes around "a b" come from
    // nsis_arguments.
    EXPECT_EQ(join_arguments(nsis_arguments(InstallMode::Passive, Args{"a b"}, {})),
              "/P /R /NS /UPDATE /ARGS \"a b\"");
}

// The msiexec arguments are /i with the quoted package path, the mode flag, /promptrestart, the
// caller's properties, and then AUTOLAUNCHAPP=True. When the program has arguments, one more
// property carries them all.
TEST(InstallerCommandLine, MsiGetsPackageModeRestartAndRelaunch) {
    EXPECT_EQ(msi_arguments("C:\\Temp\\x\\setup.msi", InstallMode::Passive, {}, {}),
              (Args{"/i", "\"C:\\Temp\\x\\setup.msi\"", "/passive", "/promptrestart",
                    "AUTOLAUNCHAPP=True"}));
    const Args program{"--flag", "a b", "say \"hi\"", "C:\\dir\\"};
    Args args = msi_arguments("p.msi", InstallMode::Quiet, Args{"TARGETDIR=x"}, program);
    // That makes six fixed pieces plus the LAUNCHAPPARGS property, which is checked on its own
    // below.
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(
        (Args{args.begin(), args.begin() + 6}),
        (Args{"/i", "\"p.msi\"", "/quiet", "/promptrestart", "TARGETDIR=x", "AUTOLAUNCHAPP=True"}));
    // The program's arguments are first quoted for Windows and joined into one line. Then every
    // quote in that line is doubled and the whole is wrapped in quotes. So "a b" becomes ""a b""
    // inside the property value.
    EXPECT_EQ(args[6], R"(LAUNCHAPPARGS="--flag ""a b"" ""say \""hi\"""" C:\dir\")");
    // Windows Installer reads "" inside a quoted value as one quote; the relaunched program
    // then splits the value back into its arguments.
    std::string value = args[6].substr(15, args[6].size() - 16);
    // The value has lost the 15 characters of `LAUNCHAPPARGS="` and the final quote. The loop
    // keeps one quote of each doubled pair, giving back the line the relaunched program receives.
    std::string unquoted;
    for (std::size_t i = 0; i < value.size(); ++i) {
        unquoted += value[i];
        if (value[i] == '"' && i + 1 < value.size() && value[i + 1] == '"') ++i;
    }
    // Splitting that line must give back all four original arguments, embedded quotes and trailing
    // backslash included.
    EXPECT_EQ(split_windows_arguments(unquoted), program);
    EXPECT_EQ(msi_mode_argument(InstallMode::BasicUi), "/qb+");
}

// These inputs cover every quoting rule: empty text, spaces and tabs, inner quotes, trailing
// backslashes, a backslash run before a quote, a lone quote, leading double backslashes and a
// newline.
TEST(InstallerCommandLine, QuotedArgumentsSplitBackAsTheyWere) {
    const Args args{"plain",
                    "",
                    "two words",
                    "tab\there",
                    "quote\"inside",
                    "trailing\\",
                    "C:\\path with space\\",
                    "back\\\\slashes\\\"q",
                    "\"",
                    "\\\\server\\share",
                    "new\nline"};
    Args quoted;
    for (const auto& a : args) quoted.push_back(quote_windows_argument(a));
    EXPECT_EQ(split_windows_arguments(join_arguments(quoted)), args);
    // Text with nothing to protect is passed through bare. Empty text becomes two quotes so that
    // it still counts as an argument.
    EXPECT_EQ(quote_windows_argument("plain"), "plain");
    EXPECT_EQ(quote_windows_argument(""), "\"\"");
    // Backslashes are doubled only where a quote follows them. The inner one stays single; the
    // trailing one meets the closing quote and is doubled.
    EXPECT_EQ(quote_windows_argument("a\\b c\\"), "\"a\\b c\\\\\"");
    // Each inner quote is escaped with one backslash.
    EXPECT_EQ(quote_windows_argument("say \"hi\""), "\"say \\\"hi\\\"\"");
}

// Each case shows one splitting rule. Runs of spaces and tabs separate arguments. Backslashes stay
// literal unless a quote follows them, and two before a quote give one. An escaped quote is
// literal. Inside quotes, a doubled quote is literal and quoting goes on. Quotes may open in the
// middle of an argument. An unclosed quote runs to the end of the line. An empty line gives no
// arguments.
TEST(InstallerCommandLine, SplittingFollowsTheRuntimesRules) {
    struct Case {
        std::string_view line;
        Args args;
    };
    const Case cases[] = {
        {"  a   b\t c ", {"a", "b", "c"}},
        {R"("a b" c)", {"a b", "c"}},
        {R"(a\\b "c\\" d)", {"a\\\\b", "c\\", "d"}},
        {R"(a\"b)", {"a\"b"}},
        {R"("a ""b"" c")", {"a \"b\" c"}},
        {R"(x="y z"w)", {"x=y zw"}},
        {R"(LAUNCHAPPARGS="--flag ""a b""")", {"LAUNCHAPPARGS=--flag \"a b\""}},
        {R"("unterminated)", {"unterminated"}},
        {"", {}},
    };
    // The line is streamed into the failure message so that a failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(split_windows_arguments(c.line), c.args) << c.line;
}

// elevated_task_name removes ".exe" wherever it occurs, not only at the end: "a.exe.b.exe" becomes
// "a.b". elevated_package_name swaps or adds the ending for .msi. msiexec_path falls back to the
// bare program name when no Windows folder is known.
TEST(InstallerCommandLine, WindowsProgramsAndTheElevatedTask) {
    EXPECT_EQ(msiexec_path("C:\\Windows"), "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(msiexec_path(std::nullopt), "msiexec.exe");
    EXPECT_EQ(elevated_task_name("medlune-zadovi.exe"), "Update medlune-zadovi - Skip UAC");
    EXPECT_EQ(elevated_task_name("a.exe.b.exe"), "Update a.b - Skip UAC");
    EXPECT_EQ(elevated_task_name("medlune-zadovi"), "Update medlune-zadovi - Skip UAC");
    EXPECT_EQ(elevated_package_name("medlune-zadovi.exe"), "medlune-zadovi.msi");
    EXPECT_EQ(elevated_package_name("medlune-zadovi"), "medlune-zadovi.msi");
    EXPECT_EQ(schtasks_query_arguments("T"), (Args{"/QUERY", "/TN", "T"}));
    EXPECT_EQ(schtasks_run_arguments("T"), (Args{"/RUN", "/TN", "T"}));
}

// Containment is judged on the name's text. ".." as a whole component is refused anywhere, while
// names that only hold dots, such as "a..b", "..a" and "./x", pass. Leading slashes of either
// kind, backslash separators around "..", and drive prefixes with or without a separator are all
// refused.
TEST(ZipPackage, EntryNamesMustStayInside) {
    for (std::string_view name : {"setup.exe", "dir/setup.exe", "dir/", "a..b/c", "./x", "..a"})
        EXPECT_TRUE(entry_name_is_contained(name)) << name;
    for (std::string_view name :
         {"../x", "a/../../x", "a/..", "..", "/etc/x", "\\x", "a\\..\\x", "C:x", "C:\\x"})
        EXPECT_FALSE(entry_name_is_contained(name)) << name;
}

// The directory entry "docs/" is unpacked as a folder. find_installer looks only at the top level,
// so the nested setup.exe is ignored, and the .msi is picked over the differently cased Setup.EXE.
TEST(ZipPackage, UnpacksNestedEntriesAndFindsTheTopLevelInstaller) {
    testing::TempDir dir;
    std::string zip = testing::make_zip({{"docs/", ""},
                                         {"docs/readme.txt", "read me"},
                                         {"lib/deep/setup.exe", "nested"},
                                         {"Setup.EXE", "upper"},
                                         {"setup.msi", "the installer"}});
    ASSERT_TRUE(unpack_zip(zip, dir.path()));
    EXPECT_EQ(testing::read_file(dir.path() / "docs/readme.txt"), "read me");
    EXPECT_EQ(testing::read_file(dir.path() / "lib/deep/setup.exe"), "nested");
    auto installer = find_installer(dir.path());
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->filename(), "setup.msi");
}

// Each archive puts a good entry first. "into" staying empty shows that every name is judged
// before the first file is written. The third name is an absolute path.
TEST(ZipPackage, RefusesEscapingEntriesBeforeWritingAnything) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "into");
    for (std::string name : {std::string("../evil.exe"), std::string("a/../../evil.exe"),
                             (dir.path() / "evil.exe").string()}) {
        std::string zip = testing::make_zip({{"setup.exe", "fine"}, {name, "evil"}});
        auto unpacked = unpack_zip(zip, dir.path() / "into");
        ASSERT_FALSE(unpacked) << name;
        // The error quotes the entry name as it is stored in the archive.
        EXPECT_EQ(unpacked.error(),
                  "the archive entry `" + name +
                      "` would be written outside the folder it is unpacked into");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil.exe")) << name;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "into")) << name;
    }
}

// Writes `size` as every entry's uncompressed size, in the local headers and in the central
// directory: an archive that lies about what it unpacks to.
std::string declaring_size(std::string zip, std::uint32_t size) {
    // Writes the 32-bit size least significant byte first into the four bytes at the given offset.
    const auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    // Every local header signature is patched 22 bytes past it. Stepping 4 past each hit lets find
    // go on to the next header.
    for (std::size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4)
        put(at + 22);
    // Each central directory signature is patched 24 bytes past it.
    for (std::size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4)
        put(at + 24);
    return zip;
}

// Two limits are checked. UnpackLimits::entries caps the number of entries, and total_bytes caps
// the sum of the sizes the archive declares. Both checks must fail before any file is created.
TEST(ZipPackage, TheLimitsAreJudgedBeforeAnythingIsWritten) {
    // The entry count is judged with a small limit (an archive of 100,001 entries takes seconds to
    // make); the shipped limits are the defaults checked below.
    std::vector<std::pair<std::string, std::string>> many;
    // i runs from 0 to 100 inclusive, so this makes 101 entries named "0" to "100", one over the
    // limit.
    for (int i = 0; i <= 100; ++i) many.emplace_back(std::to_string(i), "");
    struct Case {
        std::string name;
        std::string zip;
        UnpackLimits limits;
        std::string error;
    };
    // The second archive has two entries of 3 GiB each. That is 6 GiB in all, over the default 4
    // GiB, even though each size still fits in 32 bits. The limit appears in the error as
    // size_text writes it.
    const Case cases[] = {
        {"101 entries against a limit of 100", testing::make_zip(many),
         UnpackLimits{.entries = 100}, "the archive has 101 entries, more than the limit of 100"},
        {"two entries declaring 3 GiB each",
         declaring_size(testing::make_zip({{"setup.exe", "x"}, {"data.bin", "y"}}), 3u << 30),
         UnpackLimits{}, "the archive would unpack to more than the limit of 4 GiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto unpacked = unpack_zip(c.zip, dir.path(), c.limits);
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error(), c.error);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    EXPECT_EQ(UnpackLimits{}.entries, 100'000u);
    EXPECT_EQ(UnpackLimits{}.total_bytes, std::uint64_t{4} << 30);
}

// The declared size is 10 bytes, but the real contents are 1000 bytes that compress well and 16
// bytes that do not. Writing must stop at 10 bytes either way, and the unpack must fail.
TEST(ZipPackage, AnEntryStopsAtItsDeclaredSize) {
    for (const std::string& content : {std::string(1000, 'a'), std::string("not compressible")}) {
        testing::TempDir dir;
        auto unpacked =
            unpack_zip(declaring_size(testing::make_zip({{"setup.exe", content}}), 10), dir.path());
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error(),
                  "the archive entry `setup.exe` holds more than its declared size of 10 bytes");
        std::error_code ec;
        EXPECT_LE(std::filesystem::file_size(dir.path() / "setup.exe", ec), 10u);
    }
}

// size_text uses the largest unit that divides the size exactly. 1536 MiB is not a whole number of
// GiB, so it stays in MiB, and 1000 stays in bytes. Zero is written in bytes.
TEST(ZipPackage, SizesAreWrittenInTheirLargestUnit) {
    EXPECT_EQ(size_text(std::uint64_t{4} << 30), "4 GiB");
    EXPECT_EQ(size_text(std::uint64_t{16} << 20), "16 MiB");
    EXPECT_EQ(size_text(std::uint64_t{1536} << 20), "1536 MiB");
    EXPECT_EQ(size_text(2048), "2 KiB");
    EXPECT_EQ(size_text(1000), "1000 bytes");
    EXPECT_EQ(size_text(0), "0 bytes");
}

// Only the presence of an error text is checked, because its wording comes from the zip reader.
TEST(ZipPackage, ABrokenArchiveGivesTheReadersError) {
    testing::TempDir dir;
    auto unpacked = unpack_zip("PK\x03\x04 not really", dir.path());
    ASSERT_FALSE(unpacked);
    EXPECT_FALSE(unpacked.error().empty());
}

}  // namespace
}  // namespace mz::update

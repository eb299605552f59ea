/*
 * Tests the pieces of install_root_certificate. These are quoting a path for a PowerShell
 * single-quoted string, quoting an argument for a Windows command line, the two failure texts, and
 * the runner that starts powershell with a certutil script. To check the quoting without Windows,
 * the recorded script is read back through a separate model of both layers. argument_list undoes
 * the single-quote doubling, certutil_arguments joins the values with blanks, and
 * split_command_line splits that line again. A path passes when certutil would receive it whole as
 * its fourth argument.
 */
#include "trust/root_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"

namespace mz::trust {
namespace {

using testing::read_record;
using testing::TempDir;
using testing::use_standin;
using namespace std::string_literals;

// The expected script is this head, the quoted path, then this tail. Any change to the runner's
// script text must be mirrored here.
constexpr std::string_view kScriptHead =
    "try { Start-Process certutil -ArgumentList '-addstore','-f','Root','";
constexpr std::string_view kScriptTail =
    "' -Verb RunAs -Wait -WindowStyle Hidden } catch { exit 1 }";

// For example, script_for("o''b") puts o''b between the quote after 'Root', and the closing quote
// before -Verb.
std::string script_for(std::string_view quoted_path) {
    return std::string(kScriptHead) + std::string(quoted_path) + std::string(kScriptTail);
}

// Takes the code as text, so callers can pass the hex form used for codes with the top bit set.
std::string exit_text(std::string_view code) {
    return "Zertifikat-Eintragung abgebrochen oder fehlgeschlagen (Exit-Code " + std::string(code) +
           ") \u2014 der Administrator-Dialog wurde vermutlich nicht best\u00e4tigt.";
}

constexpr std::string_view kStartFailurePrefix =
    "Zertifikat-Eintragung konnte nicht gestartet werden: ";

// --- What happens to the script after the shell: an independent reading of both quoting layers.

// Length of the single quotation mark at text[i] (U+0027, U+2018–U+201B), or 0.
std::size_t quote_at(std::string_view text, std::size_t i) {
    // The ASCII apostrophe takes one byte.
    if (text[i] == '\'') return 1;
    // U+2018 to U+201B are E2 80 followed by 98 to 9B in UTF-8, so the third byte decides. The i +
    // 2 < size test keeps that read in range.
    if (i + 2 < text.size() && text.substr(i, 2) == "\xE2\x80" &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
        return 3;
    }
    return 0;
}

// The values of the -ArgumentList array as PowerShell reads its single-quoted strings: a quotation
// mark followed by another one stands for itself, a lone one ends the string.
std::vector<std::string> argument_list(std::string_view script) {
    std::vector<std::string> values;
    // Reading starts right after the first "-ArgumentList ", where each value must open with an
    // apostrophe.
    std::size_t i = script.find("-ArgumentList ") + std::string_view("-ArgumentList ").size();
    while (true) {
        // EXPECT is used, not ASSERT, because gtest's ASSERT cannot be used in a function that
        // returns a value. A mismatch is reported and reading goes on.
        EXPECT_EQ(script[i], '\'') << script;
        ++i;
        std::string value;
        while (i < script.size()) {
            const std::size_t q = quote_at(script, i);
            if (q == 0) {
                value += script[i++];
                continue;
            }
            // Looks ahead for a second mark. At the end of the script there is none, so the mark
            // closes the string.
            const std::size_t next = i + q < script.size() ? quote_at(script, i + q) : 0;
            if (next == 0) {
                i += q;
                break;
            }
            // A pair stands for its first mark alone, and the two marks may be of different kinds.
            // For o''b, one apostrophe is kept and i skips both marks.
            value.append(script.substr(i, q));
            i += q + next;
        }
        values.push_back(value);
        // A comma after the closing mark means another value follows. Anything else, here "
        // -Verb", ends the list.
        if (script[i] != ',') break;
        ++i;
    }
    return values;
}

// Splits a Windows command line the way the C runtime does for certutil's main().
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) arg += '"', ++i;
                } else {
                    arg.append(n, '\\');
                }
            } else if (c == '"') {
                // Inside quotes, two double quotes give one literal quote and quoting goes on.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"', i += 2;
                } else {
                    // Otherwise a double quote only switches quoting and is not copied, which is
                    // how "" becomes an empty argument.
                    quoted = !quoted, ++i;
                }
            } else if ((c == ' ' || c == '\t') && !quoted) {
                break;
            } else {
                arg += c, ++i;
            }
        }
        args.push_back(arg);
    }
    return args;
}

// What the elevated certutil would receive: Start-Process joins the list with blanks.
std::vector<std::string> certutil_arguments(std::string_view script) {
    std::string line;
    for (const auto& value : argument_list(script)) {
        if (!line.empty()) line += ' ';
        line += value;
    }
    // For example, the values -addstore, -f, Root and "C:\Meine Praxis\\" join into one line. Its
    // last part splits back to C:\Meine Praxis\.
    return split_command_line(line);
}

// --- Pure parts.

TEST(QuoteForPowerShell, DoublesExactlyTheFiveSingleQuotationMarks) {
    struct Case {
        std::string_view text, expected;
    };
    // Only the five single marks are doubled. Double quotes, backticks and $ stay as they are,
    // because PowerShell expands nothing inside single quotes.
    const Case cases[] = {
        {"", ""},
        {"/daten/praxis/cert.pem", "/daten/praxis/cert.pem"},
        {"o'brien", "o''brien"},
        {"'''", "''''''"},
        {"\u2018a\u2019b\u201Ac\u201Bd", "\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd"},
        // Same first two bytes as the quotation marks, but not one of them.
        {"a\u2014b\u201Cc\u201Dd\u2017", "a\u2014b\u201Cc\u201Dd\u2017"},
        {"M\u00fcller \"x\" `$y`", "M\u00fcller \"x\" `$y`"},
        {"\u2019", "\u2019\u2019"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_for_powershell(c.text), c.expected) << c.text;
}

TEST(QuoteForCommandLine, QuotesOnlyWhatWouldSplitAndKeepsTrailingBackslashes) {
    struct Case {
        std::string_view argument, expected;
    };
    // Quotes are added only for a blank, a tab, a double quote or the empty argument. Backslashes
    // are doubled only in front of a quote, including the closing one.
    const Case cases[] = {
        {R"(C:\Daten\tls_cert.pem)", R"(C:\Daten\tls_cert.pem)"},
        {R"(C:\Meine Praxis\cert.pem)", R"("C:\Meine Praxis\cert.pem")"},
        {R"(C:\Meine Praxis\)", R"("C:\Meine Praxis\\")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {"tab\there", "\"tab\there\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_for_command_line(c.argument), c.expected) << c.argument;
        // Round trip: the quoted form must split back into exactly the original argument.
        EXPECT_EQ(split_command_line(quote_for_command_line(c.argument)),
                  std::vector<std::string>{std::string(c.argument)})
            << c.argument;
    }
}

TEST(ExitCodeFailureText, DecimalUnlessTheHighestBitIsSet) {
    struct Case {
        std::uint32_t code;
        std::string_view shown;
    };
    // Codes up to 0x7fffffff are shown in decimal. From 0x80000000 on, they are shown as
    // lower-case hex with a 0x prefix.
    const Case cases[] = {{1, "1"},
                          {255, "255"},
                          {0x7fffffff, "2147483647"},
                          {0x80000000, "0x80000000"},
                          {0xc000013a, "0xc000013a"},
                          {0xffffffff, "0xffffffff"}};
    for (const auto& c : cases) EXPECT_EQ(exit_code_failure_text(c.code), exit_text(c.shown));
}

TEST(StartFailureText, PutsTheErrorAfterTheColon) {
    EXPECT_EQ(start_failure_text("program not found"),
              "Zertifikat-Eintragung konnte nicht gestartet werden: program not found");
}

// --- The runner with the stand-in for PowerShell.

class Runner : public ::testing::Test {
  protected:
    // The same setup as the command tests: the recording program on PATH and exit code 0.
    void SetUp() override { use_standin(record_file(), 0); }
    std::filesystem::path record_file() const { return scratch / "record"; }
    TempDir scratch;
};

struct PathCase {
    const char* name;
    std::string path;          // the bytes of the path
    std::string in_script;     // what stands between the single quotes
    std::string for_certutil;  // the fourth argument certutil receives

    friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class RunnerPaths : public Runner, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RunnerPaths, ScriptHoldsThePathQuotedAndCertutilGetsItWhole) {
    const PathCase& c = GetParam();
    ASSERT_TRUE(install_root_certificate(c.path).has_value());

    const auto record = read_record(record_file());
    ASSERT_TRUE(record);
    // Exactly three arguments: the path travels only inside the script, never as a powershell
    // argument of its own.
    ASSERT_EQ(record->arguments.size(), 3u);
    EXPECT_EQ(record->arguments[0], "-NoProfile");
    EXPECT_EQ(record->arguments[1], "-Command");
    EXPECT_EQ(record->arguments[2], script_for(c.in_script));
    // The model must read back four certutil arguments, ending in the path as certutil receives
    // it.
    EXPECT_EQ(certutil_arguments(record->arguments[2]),
              (std::vector<std::string>{"-addstore", "-f", "Root", c.for_certutil}));
}

// A path with a blank is wrapped in double quotes inside the single-quoted string, so certutil
// keeps it whole. A trailing backslash is doubled in front of the closing double quote. Each byte
// that is not valid UTF-8 becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Paths, RunnerPaths,
    ::testing::Values(
        PathCase{"NoQuote", "/daten/praxis/tls_cert.pem", "/daten/praxis/tls_cert.pem",
                 "/daten/praxis/tls_cert.pem"},
        PathCase{"Apostrophe", "/daten/o'brien/tls_cert.pem", "/daten/o''brien/tls_cert.pem",
                 "/daten/o'brien/tls_cert.pem"},
        PathCase{"RightQuotationMark", "/daten/praxis\u2019/cert.pem",
                 "/daten/praxis\u2019\u2019/cert.pem", "/daten/praxis\u2019/cert.pem"},
        PathCase{"OtherTypographicMarks", "/d/\u2018\u201A\u201B.pem",
                 "/d/\u2018\u2018\u201A\u201A\u201B\u201B.pem", "/d/\u2018\u201A\u201B.pem"},
        PathCase{"Blanks", "/daten/Meine Praxis/tls cert.pem",
                 "\"/daten/Meine Praxis/tls cert.pem\"", "/daten/Meine Praxis/tls cert.pem"},
        PathCase{"BlanksAndApostrophe", "/daten/Dr. O'Brien/cert.pem",
                 "\"/daten/Dr. O''Brien/cert.pem\"", "/daten/Dr. O'Brien/cert.pem"},
        PathCase{"BlanksAndTrailingBackslash", "C:\\Meine Praxis\\", "\"C:\\Meine Praxis\\\\\"",
                 "C:\\Meine Praxis\\"},
        PathCase{"NotText", "/daten/\xff\xfe/cert.pem", "/daten/\uFFFD\uFFFD/cert.pem",
                 "/daten/\uFFFD\uFFFD/cert.pem"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    int exit_code;
    const char* signal;  // ends the stand-in by this signal instead
    // Without a value, success is expected. Otherwise, the exact failure text.
    std::optional<std::string> failure;

    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class RunnerEnds : public Runner, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RunnerEnds, ExitCodeAloneDecides) {
    const EndCase& c = GetParam();
    ::setenv("MZ_POWERSHELL_EXIT", std::to_string(c.exit_code).c_str(), 1);
    if (c.signal) ::setenv("MZ_POWERSHELL_SIGNAL", c.signal, 1);
    // The child keeps the shell's current folder.
    ASSERT_EQ(::chdir(scratch.path().c_str()), 0);

    // The runner does not look at the file: a path that names nothing is fine.
    const ImportResult result = install_root_certificate(scratch / "not-a-certificate.txt");
    if (c.failure) {
        EXPECT_EQ(result, std::unexpected(*c.failure));
    } else {
        EXPECT_TRUE(result.has_value()) << result.error();
    }
    const auto record = read_record(record_file());
    ASSERT_TRUE(record);
    // The recorded folder must equal scratch with links and dots resolved, which shows that the
    // child ran in the test's current folder.
    EXPECT_EQ(record->folder, std::filesystem::canonical(scratch.path()).string());
}

// Killed has exit code 0 set, but the signal wins: 128 + 9 = 137 is reported like any code other
// than zero.
INSTANTIATE_TEST_SUITE_P(Ends, RunnerEnds,
                         ::testing::Values(EndCase{"Zero", 0, nullptr, std::nullopt},
                                           EndCase{"Declined", 1, nullptr, exit_text("1")},
                                           EndCase{"Highest", 255, nullptr, exit_text("255")},
                                           EndCase{"Killed", 0, "KILL", exit_text("137")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runner, NoPowerShellAnywhere) {
    ::setenv("PATH", scratch.path().c_str(), 1);
    // Neither PATH nor the test binary's folder holds powershell, so the start fails before any
    // child runs.
    EXPECT_EQ(install_root_certificate("/daten/tls_cert.pem"),
              std::unexpected(std::string(kStartFailurePrefix) + "program not found"));
}

TEST_F(Runner, PowerShellThatCannotStartGivesTheSystemsError) {
    const TempDir bin;
    // The file has execute permission but no format the system can run, so the exec fails with
    // ENOEXEC, reported through describe().
    testing::write_file(bin / "powershell", "neither a program nor a script\n");
    ASSERT_EQ(::chmod((bin / "powershell").c_str(), 0755), 0);
    ::setenv("PATH", bin.path().c_str(), 1);
    EXPECT_EQ(install_root_certificate("/daten/tls_cert.pem"),
              std::unexpected(std::string(kStartFailurePrefix) + "Exec format error (os error 8)"));
}

TEST_F(Runner, PathWithNulIsRefusedInsteadOfCut) {
    // The embedded NUL is refused with the EINVAL text, and no record shows that no child started.
    const ImportResult result = install_root_certificate("/daten/a\0b.pem"s);
    EXPECT_EQ(result,
              std::unexpected(std::string(kStartFailurePrefix) + "Invalid argument (os error 22)"));
    EXPECT_FALSE(read_record(record_file()));
}

}  // namespace
}  // namespace mz::trust

/*
 * Tests dispatch_invoke and trust_imported_certificate end to end. Each case sets up files, calls
 * the command by name with JSON arguments, and checks either a null answer or the exact error
 * text. SetUp puts a recording powershell on PATH. That program writes its current folder and its
 * arguments to a record file in scratch, so script() shows whether PowerShell started and with
 * what script. Together the tests fix the order of the checks: the command name first, then the
 * shape of the arguments, then whether anything exists at the path, and only then the PowerShell
 * run, whose exit code or start failure becomes the answer.
 */
#include "trust/command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support.hpp"

namespace mz::trust {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_record;
using testing::single_quoted;
using testing::TempDir;
using testing::use_standin;
using testing::write_file;
using namespace std::string_literals;

using Answer = std::expected<json, std::string>;

// The single answer for a path that names nothing, compared both through dispatch and through the
// direct call.
const Answer kNotFound = std::unexpected("Datei nicht gefunden."s);

class Command : public ::testing::Test {
  protected:
    // Every test starts with the recording program on PATH and exit code 0. Tests that need a
    // declined prompt or no PowerShell override this in their own body.
    void SetUp() override { use_standin(record_file(), 0); }
    fs::path record_file() const { return scratch / "record"; }
    // The script the stand-in received, if PowerShell was started at all.
    std::optional<std::string> script() const {
        // No record file means the recording program never ran.
        const auto record = read_record(record_file());
        if (!record) return std::nullopt;
        // The arguments come after the folder as -NoProfile, -Command, script, so index 2 is the
        // script. at() throws if fewer were recorded.
        return record->arguments.at(2);
    }
    // The smallest well-formed argument object, for tests where only the path matters.
    static json path_args(const fs::path& path) { return json{{"path", path.string()}}; }

    // scratch holds the record file and doubles as a PATH with no powershell in it. files holds
    // the certificate files, keeping the two apart.
    TempDir scratch;
    TempDir files;
};

// The extra key "x" is accepted: only the presence and type of "path" are checked.
TEST_F(Command, ExistingFileIsImportedAndAnsweredWithNull) {
    write_file(files / "praxis.pem", "cert");
    const Answer answer = dispatch_invoke(
        "trust_imported_certificate", json{{"path", (files / "praxis.pem").string()}, {"x", 1}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    ASSERT_TRUE(script());
    // The path appears in the script inside single quotes. A plain find works here because this
    // path has no quotation marks that would be doubled.
    EXPECT_NE(script()->find(single_quoted((files / "praxis.pem").string())), std::string::npos);
    // The command leaves no marker behind.
    EXPECT_FALSE(fs::exists(files / ".cert_trusted"));
}

// The existence check accepts a folder, so PowerShell still starts and exit code 0 answers null.
TEST_F(Command, FolderPassesTheExistenceTest) {
    const Answer answer = dispatch_invoke("trust_imported_certificate", path_args(files.path()));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(script());
}

TEST_F(Command, RelativePathResolvesAgainstTheCurrentFolderAndReachesPowerShellUnchanged) {
    write_file(files / "praxis.pem", "cert");
    // chdir changes the current folder of the whole process. This relies on each test case running
    // in its own process.
    ASSERT_EQ(::chdir(files.path().c_str()), 0);
    const Answer answer =
        dispatch_invoke("trust_imported_certificate", json{{"path", "praxis.pem"}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(script());
    // The relative text is passed on as given, not made absolute. The child, which keeps the
    // current folder, resolves it.
    EXPECT_NE(script()->find("'praxis.pem'"), std::string::npos) << *script();
}

TEST_F(Command, DeclinedPromptAnswersWithTheRunnersText) {
    // Exit code 1 gives the runner's declined-prompt text with the code filled in, and the command
    // passes that text through unchanged.
    use_standin(record_file(), 1);
    write_file(files / "praxis.pem", "cert");
    EXPECT_EQ(dispatch_invoke("trust_imported_certificate", path_args(files / "praxis.pem")),
              std::unexpected(
                  "Zertifikat-Eintragung abgebrochen oder fehlgeschlagen (Exit-Code 1) \u2014 der "
                  "Administrator-Dialog wurde vermutlich nicht best\u00e4tigt."s));
}

// A PATH of only scratch leaves no powershell to find, so the start failure text ends with
// describe()'s "program not found".
TEST_F(Command, MissingPowerShellAnswersWithTheStartFailure) {
    ::setenv("PATH", scratch.path().c_str(), 1);
    write_file(files / "praxis.pem", "cert");
    EXPECT_EQ(
        dispatch_invoke("trust_imported_certificate", path_args(files / "praxis.pem")),
        std::unexpected("Zertifikat-Eintragung konnte nicht gestartet werden: program not found"s));
}

TEST_F(Command, NothingAtThePathStartsNoPowerShell) {
    // The cases are a missing file, the empty string, and two texts with an embedded NUL. Cut at
    // the NUL, the last two would name "/" and an existing file, so they show that the whole
    // string is checked.
    const std::string paths[] = {(files / "fehlt.pem").string(), "", "/\0etc"s,
                                 (files / "praxis.pem").string() + "\0"s};
    // The file is written after the array is built, so the fourth case has a real file in front of
    // its NUL.
    write_file(files / "praxis.pem", "cert");
    for (const auto& path : paths) {
        EXPECT_EQ(dispatch_invoke("trust_imported_certificate", json{{"path", path}}), kNotFound)
            << path;
        // Calling trust_imported_certificate directly gives the same text as going through
        // dispatch_invoke.
        EXPECT_EQ(trust_imported_certificate(path), std::unexpected("Datei nicht gefunden."s));
    }
    // No case reached PowerShell, because the record file was never written.
    EXPECT_FALSE(script());
}

TEST_F(Command, OtherNamesAreNotFound) {
    // Names must match exactly: a different case, a trailing blank, the empty name and a prefixed
    // name all fail, and the error repeats the name as given.
    for (const std::string name : {"Trust_imported_certificate", "trust_imported_certificatE",
                                   "trust_imported_certificate ", "", "plugin:trust"}) {
        // The name is checked before the arguments.
        EXPECT_EQ(dispatch_invoke(name, json()), std::unexpected("command " + name + " not found"));
    }
    EXPECT_FALSE(script());
}

// One malformed-argument case: the name printed by gtest, the arguments, and the text expected
// after the fixed prefix.
struct ArgumentCase {
    const char* name;
    json arguments;
    std::string reason;

    // Makes gtest print only the case name, not the JSON, when a case is reported.
    friend void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }
};

// Inherits Command's SetUp, so script() can confirm that bad arguments start no PowerShell.
class CommandArguments : public Command, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(CommandArguments, MalformedArgumentGetsTheFrameworksText) {
    const ArgumentCase& c = GetParam();
    EXPECT_EQ(dispatch_invoke("trust_imported_certificate", c.arguments),
              std::unexpected("invalid args `path` for command `trust_imported_certificate`: " +
                              c.reason));
    EXPECT_FALSE(script());
}

// This text is used whenever the arguments are not an object with a key spelled exactly "path".
// That includes null, arrays and bare strings.
const std::string kMissing = "command trust_imported_certificate missing required key path";

// For example, invalid("integer `5`") gives "invalid type: integer `5`, expected a string".
std::string invalid(std::string_view found) {
    return "invalid type: " + std::string(found) + ", expected a string";
}

// Floating point values always keep a decimal point: 2.0 stays 2.0 and 1e21 is written out in
// full. The largest unsigned 64-bit value is still described as an integer.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandArguments,
    ::testing::Values(
        ArgumentCase{"EmptyObject", json::object(), kMissing},
        ArgumentCase{"OtherCase", json{{"Path", "/etc"}}, kMissing},
        ArgumentCase{"NotAnObject", json(), kMissing},
        ArgumentCase{"Array", json::array({"/etc"}), kMissing},
        ArgumentCase{"String", json("/etc"), kMissing},
        ArgumentCase{"Null", json{{"path", nullptr}}, invalid("null")},
        ArgumentCase{"True", json{{"path", true}}, invalid("boolean `true`")},
        ArgumentCase{"False", json{{"path", false}}, invalid("boolean `false`")},
        ArgumentCase{"Integer", json::parse(R"({"path": 5})"), invalid("integer `5`")},
        ArgumentCase{"Negative", json::parse(R"({"path": -5})"), invalid("integer `-5`")},
        ArgumentCase{"Large", json::parse(R"({"path": 18446744073709551615})"),
                     invalid("integer `18446744073709551615`")},
        ArgumentCase{"Float", json::parse(R"({"path": 1.5})"), invalid("floating point `1.5`")},
        ArgumentCase{"WholeFloat", json::parse(R"({"path": 2.0})"),
                     invalid("floating point `2.0`")},
        ArgumentCase{"Exponent", json::parse(R"({"path": 1e21})"),
                     invalid("floating point `1000000000000000000000.0`")},
        ArgumentCase{"Small", json::parse(R"({"path": 0.000125})"),
                     invalid("floating point `0.000125`")},
        ArgumentCase{"Sequence", json::parse(R"({"path": ["/etc"]})"), invalid("sequence")},
        ArgumentCase{"Map", json::parse(R"({"path": {"p": "/etc"}})"), invalid("map")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mz::trust

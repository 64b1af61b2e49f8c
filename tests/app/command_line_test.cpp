/*
 * Checks the command-line front end by its exact output and return codes. run_talq builds an argv
 * the way a shell would, with "talq" in front and a null pointer at the end, and runs talq_main in
 * this process while CaptureStdout keeps what it prints. parse_further passes only the words after
 * the parameter file to apply_further_arguments. The last test starts the built binary as a real
 * process, so its codes must come through the program's own ending. The expected texts match the
 * banner's spacing character for character, so any change to a printed message must be made here
 * too.
 */
#include "control/calculation.hpp"
#include "app/command_line.hpp"
#include "app/entry.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// What talq_main returned, and everything it wrote to standard output while it ran.
struct ProgramRun {
    int code;
    std::string output;
};

// Runs the entry point in-process, as the command line "talq <arguments...>" would.
ProgramRun run_talq(std::vector<std::string> arguments) {
    // argv[0] is the program's name, so the test's own arguments start at argv[1], as they do on a
    // real command line.
    arguments.insert(arguments.begin(), "talq");
    std::vector<char*> argv;
    // data() gives the writable char* that argv needs. The strings stay in arguments until
    // talq_main returns, so the pointers stay valid for the whole call; they are taken after the
    // insert, which could otherwise move the strings.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // A C main receives argv[argc] == nullptr; this entry supplies it.
    argv.push_back(nullptr);
    // The capture is set up before the call so that it sees all output, and its text is read
    // before it goes out of scope.
    CaptureStdout capture;
    const int code = talq_main(static_cast<int>(arguments.size()), argv.data());
    return {code, capture.text()};
}

// The size test comes first so that text.size() - tail.size() cannot wrap around when text is
// shorter. For example, "abc" with tail "bc" is compared from index 1.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The rule of 79 dashes that frames the banner and the help text.
const std::string dashes(79, '-');

}  // namespace

TEST(CommandLine, WithoutArgumentsPrintsBannerAndThreeErrorLinesAndEndsWith3) {
    const ProgramRun run = run_talq({});
    EXPECT_EQ(run.code, 3);
    // The banner is two blank-looking lines, the centred name, the version line, the platform line
    // with its trailing tab, and rules above and below. The three error lines follow with no
    // newline after the last one.
    const std::string banner = dashes + "\n \n" + std::string(34, ' ') + "T a l q \n \n" + std::string(33, ' ') +
                               "version 6.16\n\n   Version for Linux OS (64 bit).\t\n \n \n" + dashes + "\n" + dashes +
                               "\n";
    EXPECT_EQ(run.output, banner +
                              "ERROR - file with parameters should be specified!\n"
                              "Use ' -help' for more information\n"
                              "Use ' -example' to create an example of parameter file");
}

TEST(CommandLine, HelpAsFirstArgumentPrintsHelpAndSucceedsWhateverFollows) {
    // A first "-help" is handled before any later word is checked, so the bogus switch after it
    // does not change the code 0.
    const ProgramRun run = run_talq({"-help", "-bogus"});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.output.find("Use 'talq file_name flag' to start calculation\n" + dashes + "\nFlags:\n"),
              std::string::npos);
    EXPECT_NE(run.output.find("\n -setcenter         - use cluster's central atom as absorber (with -md)\n"),
              std::string::npos);
    EXPECT_NE(run.output.find("\n  Version for Linux OS (64 bit).\t\n"), std::string::npos);
    EXPECT_TRUE(ends_with(run.output, "                     - start new calculation from scratch\n" + dashes + "\n" +
                                          dashes + "\n"));
    // Help alone never starts a calculation.
    EXPECT_EQ(run.output.find("Calculations started"), std::string::npos);
}

TEST(CommandLine, UnknownFirstSwitchEndsWith3BeforeTheRunStarts) {
    // A switch in the place of the parameter file is refused before the start line is printed.
    const ProgramRun run = run_talq({"-restart"});
    EXPECT_EQ(run.code, 3);
    EXPECT_TRUE(ends_with(run.output, "ERROR - keyword is not recognized\nUse ' -help' for more information"));
    EXPECT_EQ(run.output.find("Calculations started"), std::string::npos);
}

TEST(CommandLine, UnknownLaterSwitchEndsWith3AfterTheStartLine) {
    // Other case, too short, too long and a bare dash are all refused, so a switch is known only
    // as the whole word, with its case.
    for (const char* bad : {"-Restart", "-restar", "-restartx", "-"}) {
        const ProgramRun run = run_talq({"input.dat", bad});
        EXPECT_EQ(run.code, 3) << bad;
        EXPECT_NE(run.output.find("   Calculations started\n"), std::string::npos);
        EXPECT_TRUE(ends_with(run.output, "ERROR - keyword is not recognized\nUse ' -help' for more information"));
    }
}

// "-help" after a parameter file is not a valid later switch. The help text is still printed, and
// it comes before the error.
TEST(CommandLine, HelpAfterTheParameterFilePrintsHelpThenFailsWith3) {
    const ProgramRun run = run_talq({"input.dat", "-help"});
    EXPECT_EQ(run.code, 3);
    const auto help = run.output.find("Flags:");
    const auto error = run.output.find("ERROR - keyword is not recognized");
    ASSERT_NE(help, std::string::npos);
    EXPECT_LT(help, error);
}

namespace {

struct ParsedArguments {
    bool accepted;
    RunFlags flags;
    std::string extra;
};

// There is no argv[0] and no null end here: argc counts only the words after the parameter file.
ParsedArguments parse_further(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    ParsedArguments parsed{};
    parsed.accepted = apply_further_arguments(parsed.flags, parsed.extra, static_cast<int>(argv.size()), argv.data());
    return parsed;
}

}  // namespace

// A word that is not a switch becomes the extra argument and sets has_extra_argument; a later
// plain word replaces an earlier one.
TEST(CommandLine, PlainWordsBecomeTheExtraArgumentTheLastOneWinning) {
    const ParsedArguments md = parse_further({"-md", "traj.xyz", "-setcenter"});
    EXPECT_TRUE(md.accepted);
    EXPECT_TRUE(md.flags.md);
    EXPECT_TRUE(md.flags.setcenter);
    EXPECT_TRUE(md.flags.has_extra_argument);
    EXPECT_EQ(md.extra, "traj.xyz");

    EXPECT_EQ(parse_further({"first.xyz", "second.xyz"}).extra, "second.xyz");

    // "-example" counts as a switch only in first place; here it is kept as a plain word.
    const ParsedArguments example = parse_further({"-example"});
    EXPECT_FALSE(example.flags.example);
    EXPECT_EQ(example.extra, "-example");

    const ParsedArguments spectrum = parse_further({"-spectrum", "mine.dat"});
    EXPECT_TRUE(spectrum.flags.spectrum);
    EXPECT_EQ(spectrum.extra, "mine.dat");

    // One unknown switch makes the whole list refused, even after a valid one.
    EXPECT_FALSE(parse_further({"-gulp", "-Restart"}).accepted);
    EXPECT_TRUE(parse_further({"-gulp"}).flags.md) << "-gulp and -md share one flag";
}

TEST(CommandLine, GuessFFSetsBothForceFieldFlags) {
    RunFlags flags;
    ASSERT_TRUE(set_run_flag(flags, parse_command_line_flag("-guessFF")));
    EXPECT_TRUE(flags.useFF);
    EXPECT_TRUE(flags.guessFF);
    EXPECT_FALSE(flags.fitFF);
}

// The reset clears restart and the iteration counter and sets the two selection numbers to
// -1000000 and 1000000, but keeps has_extra_argument.
TEST(CommandLine, ResetRunCountersKeepsTheExtraArgumentMarker) {
    auto calc = std::make_unique<Calculation>();
    calc->flags.restart = true;
    calc->flags.has_extra_argument = true;
    calc->iteration = 7;
    reset_run_counters(*calc);
    EXPECT_FALSE(calc->flags.restart);
    EXPECT_TRUE(calc->flags.has_extra_argument);
    EXPECT_EQ(calc->iteration, 0);
    EXPECT_EQ(calc->selection_worst, -1000000.0);
    EXPECT_EQ(calc->previous_period_residual_sum, 1000000.0);
}

TEST(CommandLine, ExampleAsFirstArgumentWritesTheExampleFileAndEndsWith0) {
    // The example file is written into the test's folder, and the run stops after the first stage.
    ScopedWorkFolder folder;
    const ProgramRun run = run_talq({"-example"});
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(std::ifstream("example.dat").good());
    EXPECT_NE(run.output.find("      1: PARAMETERS INITIALIZATION\n"), std::string::npos);
    EXPECT_EQ(run.output.find("Done"), std::string::npos);
}

// The real process: exit codes and output must survive the way the program ends.
TEST(CommandLine, TheProgramExitsWithTheCodeOfItsEnding) {
    ScopedWorkFolder folder;
    auto status_of = [](const std::string& arguments) {
        // The command goes through the shell. Each redirection truncates out.txt, so after the
        // last call the file holds only the output of the "missing.dat" run. WEXITSTATUS takes the
        // exit code out of the wait status.
        const int status = std::system((std::string(TALQ_BINARY) + " " + arguments + " > out.txt 2>&1").c_str());
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(status_of(""), 3);
    EXPECT_EQ(status_of("-help"), 0);
    EXPECT_EQ(status_of("-example"), 0);
    // A parameter file that cannot be opened ends with 4, and the message gives the system's
    // reason.
    EXPECT_EQ(status_of("missing.dat"), 4);
    std::ifstream out("out.txt");
    const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ERROR: PARAMETER FILE CANNOT BE OPENED! (missing.dat: No such file or directory)\n"), std::string::npos);
}

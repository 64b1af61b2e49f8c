// FEFF that fails in each stage that runs it: it crashes, hangs for a while and then exits, writes half
// of each file, or writes nothing. The run must end with an ERROR (or, when nothing it reads was lost,
// with the results of a run of a sound FEFF), and what earlier runs and earlier stages left must stay
// whole.

#include "copper_inputs.hpp"
#include "app/driver.hpp"
#include "control/calculation.hpp"
#include "control/child_registry.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef FEFF_STANDIN
namespace {

namespace fs = std::filesystem;

// Every plain file of the folder with its text.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().filename().string()] = file_text(entry.path().string());
    }
    return files;
}

// A short refinement with one worker folder, so that FEFF runs one at a time in a fixed order, and a
// path-importance stage, so that every stage that runs FEFF does.
const char* const parameters =
    "BEGIN\nFile_with_structure cu.p1\nFile_with_experimental_EXAFS_signal exp.dat\nColumns_in_input 2\n"
    "Column_for_k 1\nColumn_for_chi 2\nEdge Cu\nSupercell 2x2x2\nk_min 2\nk_max 6\ndk 0.1\nNumber_of_states 4\n"
    "N_legs 2\nR_max_for_FEFF 3.0\nFEFF_criteria 0.5\nStop_after 2\ntime1 1\ntime2 2\nMove_type one\n"
    "Maximal_displacement 2\nMaximal_step_length 0.02\nNumber_of_threads 1\nFEFF_path fakefeff\nEND\n";

void write_inputs() {
    write_copper_cell();
    write_copper_spectrum();
    std::ofstream("input.dat") << parameters;
}

// The stand-in behind a wrapper that counts its runs in `calls` (in the run folder) and notes for each
// what the run folder held then, and that fails in the given way on run `fail_at` (never when 0).
void write_fake_feff(const fs::path& run_folder, const std::string& mode, int fail_at) {
    const std::string calls = (run_folder / "calls").string();
    std::ofstream script("fakefeff");
    script << "#!/bin/sh\n"
           << "n=$(( $(cat '" << calls << "' 2>/dev/null || echo 0) + 1 ))\n"
           << "echo $n > '" << calls << "'\n"
           // What tells the stages apart: the edge folder, a path list of the leading path alone, the
           // final path list, the diagnostics' file and the rows of the residual history.
           << "blocks=$(grep -c 'index, nleg' paths.dat 2>/dev/null)\n"
           << "echo \"$n $(basename \"$PWD\") $([ \"$blocks\" = 1 ] && echo leading) "
           << "$(ls ../feff_0/paths_fin.dat ../approx_0.dat 2>/dev/null | tr '\\n' ' ')"
           << "$(cat ../output.dat 2>/dev/null | wc -l) rows\" >> '" << calls << ".log'\n"
           << "if [ $n -eq " << fail_at << " ]; then\n"
           << "  case " << mode << " in\n"
           << "  crash) kill -SEGV $$ ;;\n"
           << "  hang) sleep 1; exit 0 ;;\n"
           << "  nothing) exit 0 ;;\n"
           << "  half)\n"
           << "    touch .before; sleep 0.01\n"
           << "    '" << FEFF_STANDIN << "'\n"
           << "    for f in $(find . -maxdepth 1 -type f -newer .before); do\n"
           << "      size=$(wc -c < \"$f\"); head -c $((size / 2)) \"$f\" > \"$f.cut\"; mv \"$f.cut\" \"$f\"\n"
           << "    done\n"
           << "    exit 0 ;;\n"
           << "  esac\n"
           << "fi\n"
           << "exec '" << FEFF_STANDIN << "'\n";
    script.close();
    fs::permissions("fakefeff", fs::perms::owner_all);
}

struct TalqRun {
    int code = -1;
    std::string output;
};

TalqRun run_talq(const std::string& parameter_file = "input.dat") {
    auto calc = std::make_unique<Calculation>();
    CaptureStdout capture;
    const int code = exit_code_of([&] { run_calculation(*calc, parameter_file, ""); });
    return {code, capture.text()};
}

// A restart file that loads: the parameter block, then every state, checked against it.
int restart_load_code(const std::string& file_name) {
    auto calc = std::make_unique<Calculation>();
    calc->flags.phantoms = true;
    CaptureStdout quiet;
    return exit_code_of([&] { prepare_calculation_through_paths(*calc, file_name, ""); });
}

bool is_restart_file(const std::string& name) {
    return name.size() > 7 && name.rfind("restart", 0) == 0 &&
           name.find_first_not_of("0123456789", 7) == std::string::npos;
}

// The first FEFF run of each kind of moment in the clean run: the distinct lines of its log without the
// run number, in order.
std::vector<std::pair<int, std::string>> first_run_of_each_moment(const std::string& log) {
    std::vector<std::pair<int, std::string>> firsts;
    std::istringstream lines(log);
    std::string previous;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t blank = line.find(' ');
        const std::string moment = line.substr(blank + 1);
        if (moment != previous) firsts.emplace_back(std::stoi(line.substr(0, blank)), moment);
        previous = moment;
    }
    return firsts;
}

class FailingFeff : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(FailingFeff, EndsTheRunWithAnErrorAndLeavesWhatWasWrittenBeforeWhole) {
    const std::string mode = GetParam();
    ScopedWorkFolder folder;
    write_inputs();

    // A run with a sound FEFF: its results are the earlier results every failing run starts among.
    write_fake_feff(folder.path(), mode, 0);
    const TalqRun clean = run_talq();
    ASSERT_EQ(clean.code, -1) << clean.output;
    const std::string log = file_text("calls.log");
    const auto moments = first_run_of_each_moment(log);
    ASSERT_GE(moments.size(), 5u) << log;
    fs::remove("calls");
    fs::remove("calls.log");
    const std::map<std::string, std::string> earlier = folder_files(folder.path());
    const std::string last_line = log.substr(log.rfind('\n', log.size() - 2) + 1);
    const int last_run = std::stoi(last_line);

    std::vector<std::pair<int, std::string>> cases = moments;
    if (cases.back().first != last_run) cases.emplace_back(last_run, last_line.substr(last_line.find(' ') + 1));
    for (const auto& [fail_at, moment] : cases) {
        SCOPED_TRACE("FEFF run " + std::to_string(fail_at) + " fails (" + mode + "), at: " + moment);
        for (const auto& [name, text] : earlier) std::ofstream(name, std::ios::binary) << text;
        fs::remove_all("feff_0");
        fs::remove_all("feff_0_0");
        fs::remove("calls");
        write_fake_feff(folder.path(), mode, fail_at);

        const TalqRun run = run_talq();
        std::cout << mode << " at FEFF run " << fail_at << " (" << moment << "): code " << run.code << '\n';
        const std::map<std::string, std::string> after = folder_files(folder.path());
        if (run.code == -1) {
            // Nothing the program reads was lost (half of FEFF's own path list still holds its head):
            // the results are those of the sound run.
            for (const char* result : {"output.dat", "EXAFS.dat", "restart2", "final.xyz"})
                EXPECT_TRUE(after.at(result) == earlier.at(result)) << result << " differs from the sound run's";
        } else {
            EXPECT_TRUE(run.code == 1 || run.code == 4) << run.code << "\n" << run.output;
            const std::size_t error = run.output.find("\nERROR");
            ASSERT_NE(error, std::string::npos) << run.output;
            EXPECT_EQ(run.output.find("Done"), std::string::npos);
        }
        // A failure before the refinement starts (no final path list yet) leaves the earlier results as
        // they were; later ones leave every restart file written so far whole and loadable.
        const bool before_refinement = moment.find("paths_fin.dat") == std::string::npos;
        for (const auto& [name, text] : after) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
            if (before_refinement && (name == "output.dat" || name == "EXAFS.dat")) {
                EXPECT_TRUE(text == earlier.at(name)) << name << " was changed";
            }
            if (is_restart_file(name)) {
                const auto sound = earlier.find(name);
                ASSERT_NE(sound, earlier.end()) << name;
                EXPECT_TRUE(text == sound->second) << name << " differs from the same iteration of the sound run";
                EXPECT_EQ(restart_load_code(name), 0) << name;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FailingFeff, ::testing::Values("crash", "hang", "half", "nothing"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The program itself, on input.dat, its standard output on a pipe that the test reads as it comes.
struct TalqProcess {
    pid_t pid = -1;
    int output = -1;
    int input = -1;  // its standard input, which the test never writes
    std::string text;
    bool closed = false;  // all it wrote has been read

    TalqProcess() = default;
    TalqProcess(const TalqProcess&) = delete;
    TalqProcess& operator=(const TalqProcess&) = delete;
    ~TalqProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0) close(output);
        if (input >= 0) close(input);
    }
};

void start_talq(TalqProcess& talq, const char* flag = nullptr) {
    int ends[2];
    int answers[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(pipe(answers), 0);
    talq.pid = fork();
    if (talq.pid == 0) {
        use_terminal_signal_actions();
        close(ends[0]);
        close(answers[1]);
        dup2(ends[1], STDOUT_FILENO);
        dup2(answers[0], STDIN_FILENO);
        close(ends[1]);
        close(answers[0]);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDERR_FILENO);
        execl(TALQ_BINARY, TALQ_BINARY, "input.dat", flag, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    close(answers[0]);
    talq.output = ends[0];
    talq.input = answers[1];
    ASSERT_GT(talq.pid, 0);
}

// Reads what the program writes until the condition holds or the time is up; false then.
bool read_until(TalqProcess& talq, const std::function<bool()>& condition, milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= end) return false;
        pollfd ready{talq.output, POLLIN, 0};
        if (poll(&ready, 1, 20) > 0) {
            char block[4096];
            const ssize_t got = read(talq.output, block, sizeof block);
            if (got > 0) talq.text.append(block, static_cast<std::size_t>(got));
            if (got == 0) {
                talq.closed = true;
                std::this_thread::sleep_for(milliseconds(20));
            }
        }
    }
    return true;
}

// The wait status of the program once it has ended (reading all it wrote), or -1 when it has not within
// the limit.
int wait_for_talq(TalqProcess& talq, milliseconds limit) {
    int status = -1;
    const bool ended = read_until(talq, [&] { return waitpid(talq.pid, &status, WNOHANG) == talq.pid; }, limit);
    if (!ended) return -1;
    talq.pid = -1;
    read_until(talq, [&] { return talq.closed; }, seconds(5));
    return status;
}

// The processes of the group that still work; zombies, which no process here may reap, do not.
std::vector<pid_t> working_members(pid_t group) {
    std::vector<pid_t> members;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const ProcessStat stat = read_process_stat(std::stoi(name));
        if (stat.exists && stat.group == group && stat.state != 'Z' && stat.state != 'X') members.push_back(std::stoi(name));
    }
    return members;
}

bool group_ends_within(pid_t group, milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (!working_members(group).empty()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

std::vector<pid_t> recorded_groups() {
    std::vector<pid_t> groups;
    std::ifstream in("groups");
    for (pid_t group = 0; in >> group;) groups.push_back(group);
    return groups;
}

// A FEFF that at the given moment (the potentials, in the edge folder; or the importance check, whose
// lists on the worker threads hold more than the leading path) notes its process group in `groups` and
// sleeps, with a child that sleeps too; at any other it is the stand-in. With `deaf` the sleepers ignore
// SIGTERM.
void write_sleeping_feff(const fs::path& run_folder, const std::string& moment, bool deaf) {
    const std::string condition = moment == "potentials" ? "[ \"$(basename \"$PWD\")\" = feff_0 ]"
                                                         : "[ \"$(grep -c 'index, nleg' paths.dat)\" -gt 1 ]";
    std::ofstream script("fakefeff");
    script << "#!/bin/sh\n"
           << "if " << condition << " 2>/dev/null; then\n"
           << (deaf ? "  trap '' TERM\n" : "")
           << "  echo $$ >> '" << (run_folder / "groups").string() << "'\n"
           << "  sleep 600 &\n"
           << "  sleep 600\n"
           << "  exit 0\n"
           << "fi\n"
           << "exec '" << FEFF_STANDIN << "'\n";
    script.close();
    fs::permissions("fakefeff", fs::perms::owner_all);
}

void write_signalled_inputs() {
    write_copper_cell();
    write_copper_spectrum();
    std::string threaded = parameters;
    threaded.replace(threaded.find("Number_of_threads 1"), 19, "Number_of_threads 3");
    std::ofstream("input.dat") << threaded;
}

// Starts the program and returns once FEFF sleeps in it.
void start_until_feff_sleeps(TalqProcess& talq) {
    start_talq(talq);
    ASSERT_TRUE(read_until(talq, [] { return !recorded_groups().empty(); }, seconds(120))) << talq.text;
}

}  // namespace

// A SIGINT or SIGTERM before the main loop ends the FEFF runs (the program's children with them), which
// are not taken for FEFF failures, and then the run, with 128 + the signal. The console on a pipe carries
// each line when it is written.
TEST(SignalledRun, BeforeTheMainLoopASignalEndsFeffAndTheRunWith128PlusTheSignal) {
    struct Case {
        const char* moment;
        int signal;
        const char* name;
    };
    for (const Case& c : {Case{"potentials", SIGINT, "SIGINT"}, Case{"importance", SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(std::string(c.name) + " during " + c.moment);
        ScopedWorkFolder folder;
        write_signalled_inputs();
        write_sleeping_feff(folder.path(), c.moment, false);
        TalqProcess talq;
        start_until_feff_sleeps(talq);
        // The stage's lines, the heading below the time-stamped one too, while FEFF runs.
        const std::string stage = std::string(c.moment == std::string("potentials") ? "      5: SCF POTENTIAL CALCULATIONS\n"
                                                                                    : "      8: PATHS IMPORTANCE CHECK\n") +
                                  "                         STRUCTURE #0  [Cu K-edge]\n";
        EXPECT_TRUE(read_until(talq, [&] { return talq.text.find(stage) != std::string::npos; }, seconds(2)))
            << "the stage's lines are still held back while FEFF runs:\n" << talq.text;

        const Clock::time_point signalled = Clock::now();
        kill(talq.pid, c.signal);
        const int status = wait_for_talq(talq, seconds(20));
        ASSERT_NE(status, -1) << talq.text;
        EXPECT_LT(Clock::now() - signalled, seconds(2));
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << talq.text;
        EXPECT_NE(talq.text.find(std::string(c.name) +
                                 " received: the run ends the programs it has running and stops (a second SIGINT or "
                                 "SIGTERM stops it at once)\n"),
                  std::string::npos)
            << talq.text;
        EXPECT_NE(talq.text.find("RUN STOPPED BY " + std::string(c.name) + ": nothing of the stage in progress was saved\n"),
                  std::string::npos)
            << talq.text;
        EXPECT_EQ(talq.text.find("ERROR"), std::string::npos) << talq.text;
        for (const pid_t group : recorded_groups()) EXPECT_TRUE(group_ends_within(group, milliseconds(500))) << group;
    }
}

// A second signal, or a first SIGHUP, does not wait: the programs are killed and the run dies by the
// signal. A group deaf to SIGTERM is killed when it does not end on its own.
TEST(SignalledRun, ASecondSignalOrAHangupKillsTheProgramsAndTheRunDiesByIt) {
    struct Case {
        std::vector<int> signals;
        bool deaf;
    };
    for (const Case& c : {Case{{SIGINT}, true}, Case{{SIGINT, SIGTERM}, true}, Case{{SIGHUP}, false}}) {
        SCOPED_TRACE("signals " + std::to_string(c.signals.front()) + " of " + std::to_string(c.signals.size()));
        ScopedWorkFolder folder;
        write_signalled_inputs();
        write_sleeping_feff(folder.path(), "potentials", c.deaf);
        TalqProcess talq;
        start_until_feff_sleeps(talq);
        kill(talq.pid, c.signals.front());
        if (c.signals.size() > 1) {
            ASSERT_TRUE(read_until(talq, [&] { return talq.text.find("SIGINT received") != std::string::npos; }, seconds(5)));
            kill(talq.pid, c.signals.back());
        }
        const int status = wait_for_talq(talq, seconds(20));
        ASSERT_NE(status, -1) << talq.text;
        if (c.signals == std::vector<int>{SIGINT}) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << "wait status " << status << "\n" << talq.text;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << "\n" << talq.text;
            EXPECT_EQ(WTERMSIG(status), c.signals.back());
            const char* name = c.signals.back() == SIGHUP ? "SIGHUP" : "SIGTERM";
            EXPECT_NE(talq.text.find(std::string(name) + " received: the run stops at once\n"), std::string::npos)
                << talq.text;
        }
        for (const pid_t group : recorded_groups()) EXPECT_TRUE(group_ends_within(group, milliseconds(500))) << group;
    }
    // A dialogue waiting for an answer has nothing to finish: it stops at the first signal.
    ScopedWorkFolder folder;
    write_signalled_inputs();
    TalqProcess editor;
    start_talq(editor, "-edit");
    ASSERT_TRUE(read_until(editor, [&] { return editor.text.find("Select ctg:") != std::string::npos; }, seconds(60)))
        << editor.text;
    kill(editor.pid, SIGINT);
    const int status = wait_for_talq(editor, seconds(5));
    ASSERT_NE(status, -1) << "the dialogue still waits:\n" << editor.text;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
    EXPECT_NE(editor.text.find("SIGINT received: the run stops at once\n"), std::string::npos) << editor.text;
}

// SIGKILL leaves the programs running; the next run in the folder ends them before it uses the FEFF
// folders, and says so. A run after it finds none and says nothing.
TEST(SignalledRun, ProgramsOfAKilledRunAreEndedByTheNextRunInTheFolder) {
    ScopedWorkFolder folder;
    write_signalled_inputs();
    write_sleeping_feff(folder.path(), "potentials", false);
    {
        TalqProcess talq;
        start_until_feff_sleeps(talq);
        kill(talq.pid, SIGKILL);
        const int status = wait_for_talq(talq, seconds(5));
        ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << status;
    }
    const std::vector<pid_t> groups = recorded_groups();
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_FALSE(working_members(groups[0]).empty()) << "FEFF outlives the run it was started by";

    for (const bool leftovers : {true, false}) {
        auto calc = std::make_unique<Calculation>();
        calc->flags.ftwt = true;
        CaptureStdout capture;
        EXPECT_EQ(exit_code_of([&] { run_calculation(*calc, "input.dat", ""); }), 0);
        const std::string output = capture.text();
        const std::string warning = "WARNING: PROGRAMS OF A KILLED RUN ARE STILL RUNNING IN THIS FOLDER (process group " +
                                    std::to_string(groups[0]) + "): they are ended before this run starts its own\n";
        if (leftovers) {
            const std::size_t warned = output.find(warning);
            ASSERT_NE(warned, std::string::npos) << output;
            EXPECT_LT(warned, output.find("3: PROCESSING EXPERIMENTAL DATA")) << output;
            EXPECT_TRUE(working_members(groups[0]).empty());
        } else {
            EXPECT_EQ(output.find("KILLED RUN"), std::string::npos) << output;
        }
    }
}
#endif

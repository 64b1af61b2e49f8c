#include "copper_inputs.hpp"
#include "app/driver.hpp"
#include "control/calculation.hpp"
#include "optimisation/population/state.hpp"
#include "spectra/spectrum_context.hpp"
#include "structure/structure.hpp"
#include "test_support.hpp"
#include "theory/feff/absorber_edge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef FEFF_STANDIN
namespace {

namespace fs = std::filesystem;

struct TalqRun {
    int code = -1;
    std::string output;
};

// A small copper refinement with the FEFF stand-in, in the current folder.
const std::string tiny_refinement =
    "File_with_structure cu.p1\nFile_with_experimental_EXAFS_signal exp.dat\nColumns_in_input 2\n"
    "Column_for_k 1\nColumn_for_chi 2\nEdge Cu\nSupercell 2x2x2\nk_min 2\nk_max 12\nNumber_of_states 4\n"
    "N_legs 2\nR_max_for_FEFF 3.0\nStop_after 3\ntime1 1\ntime2 2\nMove_type one\nMaximal_displacement 2\n"
    "Maximal_step_length 0.02\n";

void write_inputs() {
    write_copper_cell();
    write_copper_spectrum();
    if (!fs::exists("feff85L.exe")) fs::copy_file(FEFF_STANDIN, "feff85L.exe");
}

TalqRun run_talq(const std::string& parameters, const std::string& file_name = "input.dat", RunFlags flags = {}) {
    if (!parameters.empty()) std::ofstream(file_name) << "BEGIN\n" << parameters << "END\n";
    auto calc = std::make_unique<Calculation>();
    calc->flags = flags;
    CaptureStdout capture;
    const int code = exit_code_of([&] { run_calculation(*calc, file_name, ""); });
    return {code, capture.text()};
}

// The files of a finished refinement whose contents the seed and the input decide.
std::vector<std::string> result_files() {
    // The restart file's parameter block names the thread count; what follows it must agree.
    const std::string restart = file_text("restart5");
    return {file_text("output.dat"), file_text("EXAFS.dat"), file_text("final.xyz"),
            restart.substr(restart.find("\nEND\n")), file_text("histoEXAFS.dat"), file_text("partialEXAFS.dat")};
}

// Every file under the current folder, by its path, with its bytes.
std::map<std::string, std::string> folder_files() {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(".")) {
        if (entry.is_regular_file()) files[entry.path().string()] = file_text(entry.path().string());
    }
    return files;
}

// The names of the files whose bytes differ between the two, or that only one of them holds.
std::vector<std::string> changed_files(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
    std::vector<std::string> changed;
    for (const auto& [name, bytes] : after) {
        const auto earlier = before.find(name);
        if (earlier == before.end() || earlier->second != bytes) changed.push_back(name);
    }
    for (const auto& [name, bytes] : before) {
        if (!after.contains(name)) changed.push_back(name);
    }
    return changed;
}

// The path lines of the structure report: index, legs, degeneracy and length of every path.
std::vector<std::string> reported_paths(const std::string& output) {
    std::vector<std::string> paths;
    const std::size_t report = output.find("STRUCTURE PARAMETERS");
    if (report == std::string::npos) return paths;
    std::istringstream lines(output.substr(report));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("index, nleg, degeneracy, r=") != std::string::npos) paths.push_back(line);
    }
    return paths;
}

// The files of the top of the current folder (not the FEFF folders) and their bytes, the consoles left out.
std::map<std::string, std::string> run_files() {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind("console", 0) != 0) files[name] = file_text(name);
    }
    return files;
}

std::optional<int> restart_number(const std::string& name) {
    if (name.size() <= 7 || name.rfind("restart", 0) != 0 || name.find_first_not_of("0123456789", 7) != std::string::npos)
        return std::nullopt;
    return std::stoi(name.substr(7));
}

// Runs the refinement to its end; then, for every restart file named, a copy of the folder as a run
// stopped after that file would leave it (the later restart files and every file the rest of the run
// writes gone, the histories ending in a cut line) is resumed from the file. The resumed run must
// write every file the run that was never stopped wrote, byte for byte: histories, restart files,
// cluster file, spectra, transforms, structures.
// Returns the never-stopped run's console.
std::string expect_resumed_runs_write_what_the_run_wrote(const std::string& parameters, const std::vector<int>& restarts,
                                                         RunFlags flags = {}) {
    const fs::path top = fs::current_path();
    fs::create_directory("never_stopped");
    fs::current_path("never_stopped");
    write_inputs();
    const TalqRun never = run_talq(parameters, "input.dat", flags);
    EXPECT_EQ(never.code, -1) << never.output;
    const std::map<std::string, std::string> finished = run_files();
    fs::current_path(top);
    const std::set<std::string> histories = {"output.dat", "output.xyz", "histoEXAFS.dat"};
    const std::set<std::string> kept = {"input.dat", "cu.p1", "exp.dat", "feff85L.exe", "feff_win.exe", "talq.lock"};
    for (const int n : restarts) {
        const std::string restart = "restart" + std::to_string(n);
        EXPECT_TRUE(finished.contains(restart)) << restart;
        const std::string folder = "resumed_" + std::to_string(n);
        fs::copy("never_stopped", folder, fs::copy_options::recursive);
        fs::current_path(folder);
        for (const auto& [name, text] : finished) {
            const std::optional<int> number = restart_number(name);
            if (histories.contains(name)) {
                std::ofstream(name, std::ios::trunc) << text.substr(0, text.size() - 9);
            } else if (!kept.contains(name) && !(number && *number <= n)) {
                fs::remove(name);
            }
        }
        RunFlags resume = flags;
        resume.restart = true;
        const TalqRun run = run_talq("", restart, resume);
        EXPECT_EQ(run.code, -1) << run.output;
        const std::map<std::string, std::string> written = run_files();
        for (const auto& [name, text] : finished) {
            const auto found = written.find(name);
            EXPECT_TRUE(found != written.end() && found->second == text) << "resumed from " << restart << ": " << name;
        }
        EXPECT_EQ(written.size(), finished.size()) << "resumed from " << restart;
        fs::current_path(top);
    }
    return never.output;
}

}  // namespace

// Past Froze_in and without Stop_after the run ends at the first checkpoint whose period did not
// improve: a resumed run must compare the periods the run compares, not stop at its first checkpoint.
// Steps of up to 0.3 A soon find no better place, and the best residual stalls.
TEST(Refinement, AResumedRunEndsWhenAndAsTheRunThatWasNeverStoppedEnds) {
    ScopedWorkFolder folder;
    std::string parameters = tiny_refinement;
    for (const auto& [from, to] : {std::pair{"Stop_after 3", "Froze_in 30"}, std::pair{"time1 1", "time1 2"},
                                   std::pair{"time2 2", "time2 10"}, std::pair{"length 0.02", "length 0.3"}}) {
        parameters.replace(parameters.find(from), std::string(from).size(), to);
    }
    const std::string output = expect_resumed_runs_write_what_the_run_wrote(parameters, {30, 40});
    EXPECT_TRUE(fs::exists("never_stopped/restart50")) << "the run goes on past the first resumed checkpoint";
    EXPECT_NE(output.find("Not improving!"), std::string::npos);

    // A file that holds sums of the objective goes on from the residual it was loaded with: its first
    // checkpoint is judged against it, and the run ends by itself.
    fs::copy("never_stopped", "objective_sums", fs::copy_options::recursive);
    fs::current_path("objective_sums");
    std::ofstream("restart40", std::ios::trunc) << with_objective_sums(file_text("../never_stopped/restart40"));
    RunFlags resume;
    resume.restart = true;
    const TalqRun run = run_talq("", "restart40", resume);
    EXPECT_EQ(run.code, -1) << run.output;
    const std::size_t first_rate = run.output.find("Residual reduction rate: ");
    ASSERT_NE(first_rate, std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" over the 10 before)\n", first_rate), std::string::npos) << run.output;
    EXPECT_LT(run.output.find(" over the 10 before)\n", first_rate), run.output.find('\n', first_rate) + 1);
    EXPECT_NE(run.output.find("Not improving!"), std::string::npos) << run.output;
    fs::current_path("..");
}

// Clusters split by the clustering checks of the loop: a resumed run goes on with the clusters the run
// had, not with clusters made afresh from its population.
TEST(Refinement, AResumedRunGoesOnWithTheClustersTheRunHad) {
    ScopedWorkFolder folder;
    std::string parameters = tiny_refinement;
    for (const auto& [from, to] : {std::pair{"N_legs 2\nR_max_for_FEFF 3.0", "N_legs 3\nR_max_for_FEFF 4.0"},
                                   std::pair{"Stop_after 3", "Stop_after 20\nClustering_precision 0.0001"},
                                   std::pair{"time1 1", "time1 5"}, std::pair{"time2 2", "time2 10"}}) {
        parameters.replace(parameters.find(from), std::string(from).size(), to);
    }
    const std::string output = expect_resumed_runs_write_what_the_run_wrote(parameters, {10});
    std::set<std::string> counts;
    const std::string mark = "Total number of clusters: ";
    for (std::size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at + 1))
        counts.insert(output.substr(at + mark.size(), output.find('\n', at) - at - mark.size()));
    EXPECT_GE(counts.size(), 3u) << "the checks split clusters before and after the restart file";
}

// Without the clustering check, checkpoints every third iteration and full passes every second: a
// resumed run makes a full pass where the run made one, and only there.
TEST(Refinement, AResumedRunWithoutTheCheckMakesTheFullPassesTheRunMade) {
    ScopedWorkFolder folder;
    std::string parameters = tiny_refinement;
    for (const auto& [from, to] : {std::pair{"Stop_after 3", "Stop_after 12\nUpdate_basis_every_... 2"},
                                   std::pair{"time2 2", "time2 3"}}) {
        parameters.replace(parameters.find(from), std::string(from).size(), to);
    }
    RunFlags skipcheck;
    skipcheck.skipcheck = true;
    expect_resumed_runs_write_what_the_run_wrote(parameters, {3, 6, 9}, skipcheck);
}

// With -autoES the run applies its first-shell estimates of S02 and dE0 to the experiment once, before its
// loop: a run resumed from a file of the loop takes those values, to the last bit, and does not apply new
// estimates again, with the flag or without it.
TEST(Refinement, AResumedRunKeepsTheCorrectionsItsRunApplied) {
    ScopedWorkFolder folder;
    std::string parameters = tiny_refinement;
    for (const auto& [from, to] : {std::pair{"Stop_after 3", "Stop_after 12"}, std::pair{"time2 2", "time2 4"}}) {
        parameters.replace(parameters.find(from), std::string(from).size(), to);
    }
    RunFlags auto_es;
    auto_es.autoES = true;
    expect_resumed_runs_write_what_the_run_wrote(parameters, {0, 8}, auto_es);
    const std::string restart = file_text("never_stopped/restart8");
    EXPECT_EQ(restart.find("S02                                    1\n"), std::string::npos) << "the estimates were applied";
    fs::current_path("never_stopped");
    RunFlags plain;
    plain.restart = true;
    const TalqRun run = run_talq("", "restart8", plain);
    EXPECT_EQ(run.code, -1) << run.output;
    EXPECT_NE(run.output.find("WARNING: flag -autoES was not specified."), std::string::npos);
    EXPECT_EQ(file_text("restart12"), file_text("../resumed_8/restart12"));
    fs::current_path("..");
}

TEST(Refinement, RunsEveryStageInOrderAndStopsAfterStopAfterPlusOne) {
    ScopedWorkFolder folder;
    write_inputs();
    const TalqRun run = run_talq(tiny_refinement);
    ASSERT_EQ(run.code, -1) << run.output;
    std::size_t at = 0;
    for (const char* stage : {"      1: PARAMETERS INITIALIZATION", "      4: DEFINING GEOMETRY", "      9: WRITING EQUILIBRIUM PATHS",
                              "      10: FIRST ITERATION", "      11: FIRST SHELL FIT", "      12: DIAGNOSTICS",
                              "      13: MAIN LOOP", "      14: FINALIZING", "STRUCTURE PARAMETERS"}) {
        const std::size_t found = run.output.find(stage, at);
        ASSERT_NE(found, std::string::npos) << stage << "\n" << run.output;
        at = found;
    }
    EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;

    // The history: its header, the starting row (iteration 0), one row per iteration up to Stop_after + 1,
    // and the final report's.
    const std::vector<std::string> history = lines_of("output.dat");
    ASSERT_EQ(history.size(), 7u);
    EXPECT_EQ(history[0].substr(0, 87),
              "[#] [Best_Res._(xi)] [Best_Energy] [Best_Objective] [Best_Weight_(0)] [Change_(Delta)] ");
    EXPECT_NE(history[0].find("[Res(3)] [En.(3)] [Obj.(3)] [Weight_(3-0)] "), std::string::npos);
    for (std::size_t row = 1; row < history.size(); ++row)
        EXPECT_EQ(history[row].substr(0, 2), std::to_string(row - 1) + " ") << history[row];
    for (const char* file : {"restart0", "restart2", "restart4", "restart5", "restartClusters.dat", "final.xyz", "EXAFS.dat",
                             "ft.dat", "bft.dat", "wt.dat", "partialEXAFS.dat", "partialFT.dat", "partialWT.dat"}) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }
    EXPECT_FALSE(fs::exists("restart5.tmp"));
}

TEST(Refinement, ALoopWithoutCheckpointsSaysSoAtItsStartAndSavesAtItsEnd) {
    ScopedWorkFolder folder;
    write_inputs();
    const TalqRun run = run_talq(tiny_refinement + "time2 0\n");
    ASSERT_EQ(run.code, -1) << run.output;
    const std::size_t warning =
        run.output.find("WARNING: time2 = 0: the main loop writes no restart file before it ends after iteration 4\n");
    ASSERT_NE(warning, std::string::npos) << run.output;
    const std::size_t loop = run.output.find("      13: MAIN LOOP\n");
    EXPECT_LT(loop, warning);
    EXPECT_LT(warning, run.output.find("GENERATION:", loop)) << "said before the first iteration";
    EXPECT_FALSE(fs::exists("restart2"));
    EXPECT_TRUE(fs::exists("restart5"));
}

TEST(Refinement, TheSameSeedGivesTheSameFilesForEveryThreadCount) {
    std::vector<std::vector<std::string>> results;
    for (const std::string threads : {"1", "8"}) {
        ScopedWorkFolder folder;
        write_inputs();
        const TalqRun run = run_talq(tiny_refinement + "Number_of_threads " + threads + "\n");
        ASSERT_EQ(run.code, -1) << run.output;
        results.push_back(result_files());
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (std::size_t f = 0; f < results[0].size(); ++f) {
        EXPECT_FALSE(results[0][f].empty()) << f;
        EXPECT_TRUE(results[0][f] == results[1][f]) << "file " << f;
    }
    ScopedWorkFolder folder;
    write_inputs();
    ASSERT_EQ(run_talq(tiny_refinement + "MT_seed 5 6 7 8\n").code, -1);
    EXPECT_FALSE(result_files()[0] == results[0][0]) << "another seed, another refinement";
}

// A run stopped after its restart file of iteration N and resumed from it writes the same histories from
// N on as the run that was never stopped, whatever the stopped run left after N: rows and frames of later
// iterations, a cut last line or frame. Reports every third iteration, checkpoints every fourth, so that
// the move counters and period sums are mid-way at the checkpoints, and the step adapts.
TEST(Refinement, AResumedRunWritesTheHistoriesOfTheRunThatWasNeverStopped) {
    ScopedWorkFolder folder;
    write_inputs();
    std::string parameters = tiny_refinement;
    for (const auto& [from, to] : {std::pair{"Stop_after 3", "Stop_after 9"}, std::pair{"time1 1", "time1 3"},
                                   std::pair{"time2 2", "time2 4\nadjust_step 1"}}) {
        parameters.replace(parameters.find(from), std::string(from).size(), to);
    }
    ASSERT_EQ(run_talq(parameters).code, -1);
    std::map<std::string, std::string> never_stopped;
    for (const char* history : {"output.dat", "output.xyz", "histoEXAFS.dat"}) never_stopped[history] = file_text(history);

    RunFlags flags;
    flags.restart = true;
    for (const char* restart : {"restart0", "restart4", "restart8"}) {
        for (const auto& [name, text] : never_stopped) std::ofstream(name, std::ios::trunc) << text.substr(0, text.size() - 9);
        const TalqRun run = run_talq("", restart, flags);
        ASSERT_EQ(run.code, -1) << run.output;
        EXPECT_NE(run.output.find("      10: PREPARING RESTART"), std::string::npos);
        EXPECT_NE(run.output.find("      5: SCF POTENTIAL CALCULATIONS - skipped!"), std::string::npos);
        for (const auto& [name, text] : never_stopped) EXPECT_TRUE(file_text(name) == text) << restart << ": " << name;
    }
}

// An output that cannot be written is named with the system's reason: an optional one with a warning and
// the run goes on; a restart file or a full disk ends the run with an error, not with "Done".
TEST(Refinement, OutputsThatCannotBeWrittenAreNamedAndCheckpointsOrAFullDiskEndTheRun) {
    ScopedWorkFolder folder;
    write_inputs();
    fs::create_directory("ft-folder");
    TalqRun run = run_talq(tiny_refinement + "File_for_FT ft-folder\n");
    EXPECT_EQ(run.code, -1) << run.output;
    const std::string warning = "WARNING: FILE ft-folder CANNOT BE WRITTEN! Is a directory\n";
    const std::size_t first = run.output.find(warning);
    EXPECT_NE(first, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(warning, first + 1), std::string::npos) << "a lasting cause is reported once";
    EXPECT_TRUE(fs::exists("restart5") && fs::exists("bft.dat"));

    run = run_talq(tiny_refinement + "File_for_restart missing/restart\n");
    EXPECT_EQ(run.code, 4);
    EXPECT_NE(run.output.find("ERROR: FILE missing/restart0 CANNOT BE WRITTEN! No such file or directory\n"),
              std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("13: MAIN LOOP"), std::string::npos) << "no run goes on without its checkpoint";

    for (const std::string key : {"File_for_residuals", "File_for_actual_geometry", "File_for_calculated_EXAFS_signal"}) {
        run = run_talq(tiny_refinement + key + " /dev/full\n");
        EXPECT_EQ(run.code, 4) << key;
        EXPECT_NE(run.output.find("ERROR: FILE /dev/full CANNOT BE WRITTEN! No space left on device\n"), std::string::npos)
            << key << "\n" << run.output;
    }
}

// The modes that read a finished run write their own output and nothing of the run's. The importance
// check kept paths 0, 1, 2 and 6 of the table: the structure report, which runs no FEFF, must find the
// same paths without it.
TEST(Refinement, ReportModesLeaveTheFilesOfAFinishedRunAsTheyWere) {
    ScopedWorkFolder folder;
    write_inputs();
    RunFlags skipcheck;
    skipcheck.skipcheck = true;
    const TalqRun run = run_talq("File_with_structure cu.p1\nFile_with_experimental_EXAFS_signal exp.dat\n"
                                 "Columns_in_input 2\nColumn_for_k 1\nColumn_for_chi 2\nEdge Cu\nSupercell 2x2x2\n"
                                 "k_min 2\nk_max 12\nNumber_of_states 2\nN_legs 3\nR_max_for_FEFF 4.5\n"
                                 "FEFF_criteria 10\nStop_after 1\ntime1 1\ntime2 1\nNumber_of_threads 4\n",
                                 "input.dat", skipcheck);
    ASSERT_EQ(run.code, -1) << run.output;
    ASSERT_EQ(reported_paths(run.output).size(), 4u) << run.output;
    const std::map<std::string, std::string> finished = folder_files();
    const std::string last = "restart3";
    ASSERT_TRUE(finished.contains("./" + last));

    RunFlags structure;
    structure.structure = true;
    const TalqRun report = run_talq("", last, structure);
    EXPECT_EQ(report.code, 0) << report.output;
    EXPECT_NE(report.output.find("      8: PATHS IMPORTANCE CHECK - skipped\n"), std::string::npos);
    EXPECT_EQ(reported_paths(report.output), reported_paths(run.output));
    EXPECT_EQ(changed_files(finished, folder_files()), std::vector<std::string>{});

    RunFlags beststate;
    beststate.beststate = true;
    EXPECT_EQ(run_talq("", last, beststate).code, 0);
    EXPECT_EQ(changed_files(finished, folder_files()), std::vector<std::string>{"./" + last + "_beststate_3"});
    fs::remove(last + "_beststate_3");

    // Writing the xyz snapshots and RDFs of the file's states is what the mode is for.
    RunFlags phantoms;
    phantoms.phantoms = true;
    EXPECT_EQ(run_talq("", last, phantoms).code, 0);
    for (const std::string& name : changed_files(finished, folder_files())) {
        EXPECT_TRUE(name == "./final.xyz" || name == "./final_no_PBC.xyz" || name == "./start.xyz" ||
                    name == "./start_no_PBC.xyz" || name == "./rdf.dat")
            << name;
    }
}
#endif

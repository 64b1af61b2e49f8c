// A refinement stopped by SIGINT or SIGTERM in its main loop, at random moments and while it writes a
// restart file: it finishes the iteration, saves it, writes its final files and ends with 128 + the
// signal; every restart file it leaves is whole and loads, and the run goes on from the one it names. A
// second signal stops it at once.

#include "copper_inputs.hpp"
#include "app/driver.hpp"
#include "control/calculation.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef FEFF_STANDIN
namespace {

namespace fs = std::filesystem;

// A main loop without an end of its own that writes a restart file at every `time2`-th iteration.
std::string parameters(int time2) {
    return "BEGIN\nFile_with_structure cu.p1\nFile_with_experimental_EXAFS_signal exp.dat\nColumns_in_input 2\n"
           "Column_for_k 1\nColumn_for_chi 2\nEdge Cu\nSupercell 2x2x2\nk_min 2\nk_max 6\ndk 0.1\nNumber_of_states 16\n"
           "N_legs 2\nR_max_for_FEFF 3.0\nStop_after -1\nadjust_acceptance 0\nadjust_step 0\ntime1 1\ntime2 " +
           std::to_string(time2) +
           "\nMove_type one\nMaximal_displacement 2\nMaximal_step_length 0.02\nNumber_of_threads 2\nEND\n";
}

void write_inputs(int time2) {
    write_copper_cell();
    write_copper_spectrum();
    std::ofstream("input.dat") << parameters(time2);
    fs::copy_file(FEFF_STANDIN, "feff85L.exe", fs::copy_options::overwrite_existing);
}

pid_t start_talq(const char* parameter_file = "input.dat", const char* flag = nullptr) {
    const pid_t child = fork();
    if (child == 0) {
        use_terminal_signal_actions();
        const int quiet = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execl(TALQ_BINARY, TALQ_BINARY, parameter_file, flag, static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// The console reaches its file line by line.
bool main_loop_begun() { return file_text("console.txt").find("      13: MAIN LOOP\n") != std::string::npos; }

// The iteration numbers of the rows of the residual history, in order.
std::vector<int> history_rows() {
    std::vector<int> rows;
    for (const std::string& line : lines_of("output.dat")) {
        if (!line.empty() && line[0] != '[') rows.push_back(std::stoi(line));
    }
    return rows;
}

bool is_restart_file(const std::string& name) {
    return name.size() > 7 && name.rfind("restart", 0) == 0 &&
           name.find_first_not_of("0123456789", 7) == std::string::npos;
}

bool any_file_ending_in(const std::string& suffix) {
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(".", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
    }
    return false;
}

// Waits (polling) until the condition holds or the time runs out.
template <class Condition>
bool wait_for(Condition condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

int restart_load_code(const std::string& file_name) {
    auto calc = std::make_unique<Calculation>();
    calc->flags.phantoms = true;
    CaptureStdout quiet;
    return exit_code_of([&] { prepare_calculation_through_paths(*calc, file_name, ""); });
}

}  // namespace

TEST(InterruptedRun, AStoppedRunSavesItsLastIterationWritesItsFinalFilesAndEndsWith128PlusTheSignal) {
    ScopedWorkFolder folder;
    // Random moments of the main loop, then moments inside a restart write (a temporary file exists).
    std::mt19937 random(20240611u);
    struct Trial {
        int signal;
        bool during_write;
        int time2;
    };
    const std::vector<Trial> trials = {{SIGINT, false, 1}, {SIGTERM, false, 3}, {SIGINT, false, 3}, {SIGTERM, true, 1},
                                       {SIGINT, true, 1}};
    int caught_writing = 0;
    for (const Trial& trial : trials) {
        for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
            const std::string name = entry.path().filename().string();
            if (is_restart_file(name) || name.find(".tmp") != std::string::npos || name == "final.xyz") fs::remove(entry.path());
        }
        write_inputs(trial.time2);
        fs::remove("console.txt");
        const pid_t child = start_talq();
        ASSERT_GT(child, 0);
        ASSERT_TRUE(wait_for(main_loop_begun, std::chrono::seconds(300)));
        if (trial.during_write) {
            wait_for([] { return any_file_ending_in(".tmp"); }, std::chrono::seconds(60));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
        }
        kill(child, trial.signal);
        const bool writing = any_file_ending_in(".tmp");
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << file_text("console.txt");
        EXPECT_EQ(WEXITSTATUS(status), 128 + trial.signal);
        if (writing) ++caught_writing;

        // The last finished iteration is saved and named; the final stage has run.
        const std::string console = file_text("console.txt");
        const std::string name = trial.signal == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_NE(console.find(name + " received: the run stops after the iteration in progress"), std::string::npos);
        const std::string stopped = "RUN STOPPED BY " + name + " after iteration ";
        const std::size_t at = console.find(stopped);
        ASSERT_NE(at, std::string::npos) << console;
        const int last = std::stoi(console.substr(at + stopped.size()));
        const std::string saved = "restart" + std::to_string(last);
        EXPECT_NE(console.find(": " + saved + " keeps it; continue with: talq " + saved + " -restart\n", at), std::string::npos);
        EXPECT_LT(console.find("      14: FINALIZING"), at);
        EXPECT_NE(console.find("STRUCTURE PARAMETERS"), std::string::npos);
        EXPECT_TRUE(fs::exists("final.xyz"));
        EXPECT_EQ(history_rows().back(), last + 1) << "the final report's row";
        EXPECT_NE(file_text(saved).find("\nTotal_iterations:                         " + std::to_string(last) + "\n"),
                  std::string::npos);

        int restart_files = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
            const std::string file = entry.path().filename().string();
            EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;
            if (!is_restart_file(file)) continue;
            ++restart_files;
            EXPECT_EQ(restart_load_code(file), 0) << file << " (signal " << trial.signal << ")";
        }
        EXPECT_GE(restart_files, 1);

        // The run goes on from the saved iteration: the next rows follow it, none twice.
        if (trial.during_write) continue;
        const std::string text = file_text(saved);
        const std::string open_end = "Stop_after                             -1\n";
        ASSERT_NE(text.find(open_end), std::string::npos);
        std::ofstream(saved, std::ios::trunc) << text.substr(0, text.find(open_end)) << "Stop_after                             "
                                              << last + 2 << "\n" << text.substr(text.find(open_end) + open_end.size());
        const pid_t resumed = start_talq(saved.c_str(), "-restart");
        ASSERT_EQ(waitpid(resumed, &status, 0), resumed);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file_text("console.txt");
        const std::vector<int> rows = history_rows();
        for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(rows[r], static_cast<int>(r)) << "row " << r;
        EXPECT_EQ(rows.back(), last + 4);
    }
    std::cout << "interrupted " << trials.size() << " runs, " << caught_writing << " while a restart file was written\n";
}

// A second signal does not wait for the iteration: the run dies by it.
TEST(InterruptedRun, ASecondSignalStopsTheRunAtOnce) {
    ScopedWorkFolder folder;
    write_inputs(1);
    const pid_t child = start_talq();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_for(main_loop_begun, std::chrono::seconds(300)));
    // In the middle of a checkpoint, which runs FEFF for every member of the last state.
    wait_for([] { return any_file_ending_in(".tmp"); }, std::chrono::seconds(60));
    kill(child, SIGINT);
    // The second signal follows the first one's announcement: sent at once, either may reach a worker
    // thread's handler before the other, and the first taken decides which is the second.
    ASSERT_TRUE(wait_for([] { return file_text("console.txt").find("SIGINT received: the run stops after") != std::string::npos; },
                         std::chrono::seconds(60)));
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_NE(file_text("console.txt").find("SIGTERM received: the run stops at once"), std::string::npos);
}
#endif

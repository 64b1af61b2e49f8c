/*
 * Finds the GULP program and runs it once on the input file already written, sending its output to
 * the log file. Trajectories left by an earlier run are removed first, so a GULP that writes none
 * leaves no stale frames to read. Failures to start, signals and nonzero exit statuses are only
 * warned of; an interruption ends the run.
 */
#include "optimisation/forcefield/gulp_run.hpp"

#include "control/calculation.hpp"
#include "control/child_programs.hpp"
#include "control/interruption.hpp"
#include "optimisation/forcefield/gulp_input.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A path counts only when it is a regular file this process may execute.
bool is_executable_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string find_gulp_program() {
    const std::string local = std::string("./") + gulp_program_name;
    std::error_code ignored;
    // A copy in the run folder wins over PATH when it merely exists; PATH entries must also be
    // executable.
    if (std::filesystem::exists(local, ignored)) return local;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // An empty PATH entry, as in "a::b" or a leading colon, stands for the current folder.
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + gulp_program_name;
        if (is_executable_file(candidate)) return candidate;
    }
    // Empty when no candidate is found; run_gulp then warns and runs nothing.
    return "";
}

void run_gulp(const Calculation& calc) {
    // With skipgulp the earlier trajectories are kept and read again.
    if (calc.flags.skipgulp) return;
    std::error_code ignored;
    std::filesystem::remove(gulp_mc_trajectory_name, ignored);
    std::filesystem::remove(gulp_md_trajectory_name, ignored);

    const std::string program = find_gulp_program();
    if (program.empty()) {
        std::cout << "WARNING: GULP PROGRAM " << gulp_program_name << " NOT FOUND IN THE RUN FOLDER OR ON PATH!"
                  << '\n';
        return;
    }
    // Flushed so that the console output already written comes before anything GULP prints to the
    // console.
    std::cout.flush();
    // input.gin on its standard input, gulp.log (truncated) on its standard output; its standard error
    // stays on the console.
    const ProgramEnd end = run_child_program({program, "", gulp_input_name, gulp_log_name, true});
    if (end.interrupted) end_if_interrupted();
    const int status = end.status;
    if (end.start_error != 0) {
        std::cout << "WARNING: GULP PROGRAM " << program << " CANNOT BE STARTED: " << std::strerror(end.start_error) << '\n';
    } else if (WIFSIGNALED(status)) {
        std::cout << "WARNING: GULP WAS STOPPED BY SIGNAL " << WTERMSIG(status) << "! See " << gulp_log_name << '\n';
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        std::cout << "WARNING: GULP ENDED WITH EXIT STATUS " << WEXITSTATUS(status) << "! See " << gulp_log_name
                  << '\n';
    }
}

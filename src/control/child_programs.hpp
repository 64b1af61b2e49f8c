#pragma once

#include <chrono>
#include <functional>
#include <string>

// How a program run ended: not started (start_error holds the system's reason), or its wait status.
// `interrupted`: the run was interrupted, so the program was ended before its time or never started, and
// whatever it left is no result.
struct ProgramEnd {
    int start_error = 0;
    int status = 0;
    bool interrupted = false;
};

// What a program is started with: no arguments, in the given folder (the run folder when empty), with
// the named files (opened there) on its standard input and output; its standard error is the console's
// or /dev/null.
struct ProgramLaunch {
    std::string program;
    std::string folder;
    std::string input = "/dev/null";
    std::string output = "/dev/null";
    bool errors_on_console = false;
};

// How long a program asked to end by SIGTERM may take before its group is killed.
inline constexpr std::chrono::seconds program_end_grace{3};

// Starts the program in a process group of its own, with no signal blocked or ignored, registered while
// it runs (see child_registry.hpp), and waits without a time limit, calling `report` with the time it has
// run every `report_every` (never when zero). The group is away from the terminal's Ctrl-C, which only
// the run hears. When the run is interrupted (see interruption.hpp) and not deferred, the group is ended
// (SIGTERM, then SIGKILL after program_end_grace) and the wait returns, and no program is started any
// more; the end is then marked interrupted.
ProgramEnd run_child_program(const ProgramLaunch& launch, std::chrono::milliseconds report_every = {},
                             const std::function<void(std::chrono::minutes running)>& report = {});

#pragma once

#include <string>

// Every way a run ends early (side modes, fatal errors) goes through end_process: it throws ProcessEnd,
// which the entry point catches. Unwinding the stack closes every file stream the run holds, so no
// buffered output is lost, and the entry point flushes standard output before returning the code.
struct ProcessEnd {
    int code;
    // Printed as a line by whoever catches the end (see ended_with): an error met by several worker
    // threads at once is then reported once, by the thread that waits for them, not by each of them.
    std::string message;
};

[[noreturn]] void end_process(int code);
[[noreturn]] void end_process_reporting(int code, std::string message);

// Prints the end's message, if it carries one, and returns its code.
int ended_with(const ProcessEnd& end);

/*
 * Ends the process by throwing ProcessEnd with an exit code and optional message. ended_with
 * prints a non-empty message and returns the code.
 */
#include "control/process_end.hpp"

#include <iostream>
#include <utility>

void end_process(int code) { throw ProcessEnd{code, {}}; }

void end_process_reporting(int code, std::string message) { throw ProcessEnd{code, std::move(message)}; }

int ended_with(const ProcessEnd& end) {
    if (!end.message.empty()) std::cout << end.message << '\n';
    return end.code;
}

#pragma once

#include "control/process_end.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Redirects std::cout into a buffer for the lifetime of the object.
class CaptureStdout {
public:
    CaptureStdout() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(previous_); }
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// Feeds the given text to std::cin for the lifetime of the object.
class FeedStdin {
public:
    explicit FeedStdin(std::string text) : buffer_(std::move(text)), previous_(std::cin.rdbuf(buffer_.rdbuf())) {
        std::cin.clear();
    }
    ~FeedStdin() {
        std::cin.rdbuf(previous_);
        std::cin.clear();
    }
    FeedStdin(const FeedStdin&) = delete;
    FeedStdin& operator=(const FeedStdin&) = delete;

private:
    std::istringstream buffer_;
    std::streambuf* previous_;
};

// Runs the callable; returns the code it ended the process with, or -1 when it returned normally.
template <class F>
int exit_code_of(F&& run) {
    try {
        std::forward<F>(run)();
    } catch (const ProcessEnd& end) {
        return ended_with(end);
    }
    return -1;
}

// A fresh temporary folder that is the current folder for the lifetime of the object.
class ScopedWorkFolder {
public:
    ScopedWorkFolder() : previous_(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "talq-test-XXXXXX").string();
        folder_ = mkdtemp(pattern.data());
        std::filesystem::current_path(folder_);
    }
    ~ScopedWorkFolder() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    ScopedWorkFolder(const ScopedWorkFolder&) = delete;
    ScopedWorkFolder& operator=(const ScopedWorkFolder&) = delete;
    const std::filesystem::path& path() const { return folder_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path folder_;
};

// The whole text of a file, empty when it cannot be read.
// A restart file's text as it was written before the period sums were of the best residual: the two sums
// of the objective at the end of the loop's line, and no line of sums of its own.
inline std::string with_objective_sums(const std::string& restart_text) {
    const std::size_t loop_end = restart_text.find('\n', restart_text.find("RUN_STATE\n") + 10);
    const std::size_t sums_end = restart_text.find('\n', loop_end + 1);
    return restart_text.substr(0, loop_end) + " 4.5 1000000" + restart_text.substr(sums_end);
}

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a file, without their line ends.
inline std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// For a forked child that will run talq or handle signals: the signals the test binary was started
// deaf to (nohup, a background job) are heard again, as from a terminal. A talq that inherits an ignored
// SIGINT keeps ignoring it, and a test that sends it one would wait for ever. Handlers this process
// installed stay: the child's interruption handling counts on them.
inline void use_terminal_signal_actions() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) std::signal(signal, SIG_DFL);
    }
}

// Runs `body` in a forked process of its own, its standard output going to the file `console`; the
// body's result is that process's exit code. Returns the process's wait status (-1 when it could not
// be started). For what must not touch the test process: installed signal handlers, signals sent; the
// process starts with the signal actions of a terminal's.
template <class Body>
int wait_status_of_process(const std::string& console, Body body) {
    std::cout.flush();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        use_terminal_signal_actions();
        const int output = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(output, STDOUT_FILENO);
        const int code = body();
        std::cout.flush();
        _exit(code);
    }
    if (child < 0) return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return status;
}

/*
 * Runs each fuzzed reader over a numbered series of mutated inputs and sorts every outcome into
 * normal, warning, error or failure. run_fuzz_round drives the loop. For each index it records a
 * replay note in a static buffer and resets the working folder to the files present when the round
 * began. It then arms a watchdog and calls the target's run with stdout captured. Afterwards it
 * judges the exit code, the console's ERROR and WARNING lines, the target's own check, and any
 * file written with nan or inf words. The crash note and the watchdog both print that same buffer,
 * so a crash or hang still names the input that caused it, and fuzz_tally_line turns the resulting
 * counts into one summary line.
 */
#include "fuzz/harness.hpp"

#include "fuzz/mutator.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

namespace fs = std::filesystem;

// What is running now, for the note printed when the process dies inside a reader.
char current_input_note[512] = "";

// Uses only write() on fixed buffers, with no allocation or stdio, so it can run from a signal
// handler or from a sanitizer's death callback.
void write_current_note() {
    const char prefix[] = "\nFUZZ input that ended the process: ";
    [[maybe_unused]] auto a = write(STDERR_FILENO, prefix, sizeof prefix - 1);
    [[maybe_unused]] auto b = write(STDERR_FILENO, current_input_note, std::strlen(current_input_note));
    [[maybe_unused]] auto c = write(STDERR_FILENO, "\n", 1);
}

#if !defined(__SANITIZE_ADDRESS__)
// Prints the note, restores the default action and raises the signal again, so the process still
// ends by the same signal it would have ended by without the handler.
extern "C" void note_and_die(int signal_number) {
    write_current_note();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}
#endif

// The static flag turns later calls into no-ops, so several rounds in one process register the
// note only once.
void install_crash_note() {
    static bool installed = false;
    if (installed) return;
    installed = true;
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the sanitizer handles the fatal signals itself, so the note is hooked
    // into its death callback instead of replacing signal handlers.
    __sanitizer_set_death_callback(write_current_note);
#else
    // SIGABRT is in the list, so an assertion or std::abort inside a reader also prints the note.
    for (const int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(signal_number, note_and_die);
#endif
}

// Aborts the process when one input runs longer than its budget: a reader that hangs is a failure, and
// a hung round must not pass for a slow one.
class Watchdog {
public:
    // The thread starts inside the constructor and enters watch() at once; this works because
    // thread_ is declared last and so is built after the budget, mutex, condition and flags that
    // watch() reads.
    explicit Watchdog(double seconds) : budget_(std::chrono::duration<double>(seconds)), thread_([this] { watch(); }) {}
    // Setting stopping_ under the lock before notifying means watch() cannot miss the wake-up;
    // join then waits until the thread has left its loop.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Each arm sets a fresh deadline one budget from now and wakes the thread, so it waits on the
    // new deadline rather than the old one; with a 10 s budget, arming at time t gives a deadline
    // of t + 10 s.
    void arm() {
        std::lock_guard lock(mutex_);
        deadline_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget_);
        armed_ = true;
        changed_.notify_all();
    }
    // No notify is needed: a thread waiting on the deadline finds armed_ false when it wakes and
    // falls back to waiting without a deadline.
    void disarm() {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }

private:
    // Unarmed, the thread waits with no timeout; armed, it waits until the deadline; any change
    // wakes it to re-read the state under the lock.
    void watch() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!armed_) {
                changed_.wait(lock);
                continue;
            }
            // A timeout alone is not enough: between the wake-up and retaking the lock the input
            // may have been disarmed, or a new input armed with a later deadline, so armed_,
            // stopping_ and the clock are all checked again.
            if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ && !stopping_ &&
                std::chrono::steady_clock::now() >= deadline_) {
                std::fprintf(stderr, "\nFUZZ HANG: an input ran longer than %.0f s\n", budget_.count());
                write_current_note();
                std::abort();
            }
        }
    }

    std::chrono::duration<double> budget_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point deadline_{};
    bool armed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Returns the line from its first non-blank character; an all-blank line gives an empty string.
std::string trimmed_start(const std::string& line) {
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    return line.substr(i);
}

struct ConsoleMarks {
    bool error = false;
    bool warning = false;
};

// A line counts only when, after its leading blanks, it starts with the word; ERROR is matched in
// capitals only, while a warning line may start with WARNING or Warning. rfind(word, 0) works here
// as a prefix test.
ConsoleMarks console_marks(const std::string& console) {
    ConsoleMarks marks;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        const std::string text = trimmed_start(line);
        if (text.rfind("ERROR", 0) == 0) marks.error = true;
        if (text.rfind("WARNING", 0) == 0 || text.rfind("Warning", 0) == 0) marks.warning = true;
    }
    return marks;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The words "nan", "inf" and "infinity" (any case, signs and brackets around allowed) in the text; the
// first is kept in `first` with some text around it.
std::size_t non_number_words(const std::string& text, std::string* first = nullptr) {
    // The lowered copy has the same length and positions as text, so positions found in it cut the
    // context out of the original text.
    std::string lower(text.size(), ' ');
    std::transform(text.begin(), text.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    std::size_t count = 0;
    for (const char* word : {"nan", "inf"}) {
        // Searching again from at + 1 finds every occurrence, including ones inside longer words,
        // which the boundary test below then drops.
        for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
            std::size_t end = at + 3;
            // For "infinity" the match is stretched to eight letters, so the boundary is tested
            // after the "y"; otherwise "inf" followed by the letter "i" would fail the test and
            // the word would not be counted.
            if (lower.compare(at, 8, "infinity") == 0) end = at + 8;
            // Signs, brackets and other punctuation are not word characters, so "-inf" and "(nan)"
            // count while "info", "banana" and "nan2" do not.
            const bool starts = at == 0 || !is_word_char(lower[at - 1]);
            const bool ends = end == lower.size() || !is_word_char(lower[end]);
            if (!starts || !ends) continue;
            if (first && first->empty()) {
                // Example: a match at 100 ending at 103 keeps the text from 60 on, 63 bytes in
                // all: 40 before, the word, and 20 after; substr stops early at the end of the
                // text.
                const std::size_t from = at > 40 ? at - 40 : 0;
                *first = text.substr(from, end - from + 20);
            }
            ++count;
        }
    }
    return count;
}

// Modification time and size together decide whether a file was written since a snapshot.
struct FileMark {
    fs::file_time_type time;
    std::uintmax_t size = 0;
};
using FolderMarks = std::map<std::string, FileMark>;

// Lists only regular files directly in the current folder, keyed by file name; errors go into an
// error code instead of being thrown, so an unreadable entry does not stop the listing.
FolderMarks folder_marks() {
    FolderMarks marks;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(".", error)) {
        if (entry.is_regular_file(error))
            marks[entry.path().filename().string()] = {entry.last_write_time(error), entry.file_size(error)};
    }
    return marks;
}

// Files left by the input before: only what the round was prepared with stays.
void remove_files_not_in(const FolderMarks& kept) {
    // Names are compared, not contents, so a prepared file that an input rewrote stays as
    // rewritten.
    for (const auto& [name, mark] : folder_marks()) {
        std::error_code ignored;
        if (!kept.count(name)) fs::remove(name, ignored);
    }
}

// A file the input wrote (new, or changed since `before`) that holds more such words than the input.
std::string written_non_numbers(const FuzzTarget& target, const std::string& input, const FolderMarks& before) {
    // Words already in the input are allowed, since a reader may copy them through; only a file
    // holding more of them than the input fails. Example: an input with one "nan" that writes a
    // file holding two.
    const std::size_t in_input = non_number_words(input);
    for (const auto& [name, mark] : folder_marks()) {
        const auto old = before.find(name);
        // A file with the same time and size as before the input is taken as untouched and is not
        // read.
        if (old != before.end() && old->second.time == mark.time && old->second.size == mark.size) continue;
        if (target.unscanned.count(name)) continue;
        std::string first;
        // Files are visited in name order and the first offender is reported, with the text around
        // its first such word.
        if (non_number_words(read_fuzz_file(name), &first) > in_input)
            return "a value that is no number written to " + name + ": ..." + first + "...";
    }
    return "";
}

// The limit counts input bytes, not shown bytes. A newline shows as an escape and still breaks the
// line, so the report keeps its layout. Other unprintable bytes show as \x escapes, so 0x07
// appears as \x07.
std::string printable(const std::string& text, std::size_t limit) {
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') shown += "\\n\n";
        else if (c == '\r') shown += "\\r";
        else if (c == '\t' || (c >= 32 && c < 127)) shown += static_cast<char>(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    }
    if (text.size() > limit) shown += "... (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

std::string tail_of(const std::string& text, std::size_t limit) {
    // Keeps the last limit bytes of the console, prefixed with "..." only when something was cut.
    return text.size() <= limit ? text : "..." + text.substr(text.size() - limit);
}

// An unset or empty variable keeps the fallback; text that does not start with digits reads as 0.
std::uint64_t environment_number(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    return std::strtoull(value, nullptr, 10);
}

}  // namespace

// Binary mode keeps the bytes unchanged; a file that cannot be opened reads as an empty string.
std::string read_fuzz_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_fuzz_file(const std::string& path, const std::string& text) {
    // trunc drops any earlier content, and the temporary stream is closed at the end of the
    // statement, so the file is complete when the call returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Seeds are read from the source tree, wherever the tests run.
std::string fuzz_seed_path(const std::string& name) { return std::string(TALQ_SOURCE_DIR) + "/tests/fuzz/seeds/" + name; }

// Each variable overrides one field of the default round only when it is set and not empty;
// TALQ_FUZZ_SECONDS is parsed with atof, so fractional seconds are allowed.
FuzzRound fuzz_round_from_environment() {
    FuzzRound round;
    round.seed = environment_number("TALQ_FUZZ_SEED", round.seed);
    round.first = environment_number("TALQ_FUZZ_FIRST", round.first);
    round.count = environment_number("TALQ_FUZZ_INPUTS", round.count);
    if (const char* seconds = std::getenv("TALQ_FUZZ_SECONDS"); seconds && *seconds) round.seconds_per_input = std::atof(seconds);
    return round;
}

FuzzTally run_fuzz_round(const FuzzedReader& reader, FuzzTarget& target, const FuzzRound& round) {
    install_crash_note();
    // One watchdog serves the whole round and is armed afresh for each input.
    Watchdog watchdog(round.seconds_per_input);
    FuzzTally tally;
    // Every failure is counted, but only the first five get a report, each naming the environment
    // values that replay just that input. With an artifacts folder, the input of every failure,
    // reported or not, is saved as reader-seed-index.
    const auto fail = [&](std::uint64_t index, const std::string& what, const std::string& input, const std::string& console) {
        ++tally.failures;
        if (tally.reports.size() >= 5) return;
        std::ostringstream report;
        report << reader.name << " input " << index << " (TALQ_FUZZ_SEED=" << round.seed << " TALQ_FUZZ_FIRST=" << index
               << " TALQ_FUZZ_INPUTS=1): " << what << "\n--- input:\n"
               << printable(input, 600) << "\n--- console:\n"
               << tail_of(console, 600);
        tally.reports.push_back(report.str());
        if (const char* folder = std::getenv("TALQ_FUZZ_ARTIFACTS"); folder && *folder) {
            write_fuzz_file(std::string(folder) + "/" + reader.name + "-" + std::to_string(round.seed) + "-" +
                                std::to_string(index),
                            input);
        }
    };

    // The folder as the round found it; before each input everything else is removed, so files
    // left by one input cannot change the next.
    const FolderMarks prepared = folder_marks();
    std::string current_note_file;
    if (const char* folder = std::getenv("TALQ_FUZZ_ARTIFACTS"); folder && *folder) {
        current_note_file = std::string(folder) + "/" + reader.name + "-" + std::to_string(round.seed) + "-" +
                            std::to_string(round.first) + ".current";
    }
    // Indices run from first to first + count - 1; the index and the round seed are what the
    // mutator is given to build each input.
    for (std::uint64_t index = round.first; index < round.first + round.count; ++index) {
        const std::string input = mutated_input(target.seeds, reader.name, round.seed, index);
        // snprintf cuts the text to the 512-byte buffer and always ends it with a null, so the
        // crash note never reads past it.
        std::snprintf(current_input_note, sizeof current_input_note,
                      "%s input %llu: run again alone with TALQ_FUZZ_SEED=%llu TALQ_FUZZ_FIRST=%llu TALQ_FUZZ_INPUTS=1",
                      reader.name.c_str(), static_cast<unsigned long long>(index),
                      static_cast<unsigned long long>(round.seed), static_cast<unsigned long long>(index));
        // A sanitizer that ends the process may not run the crash note; with an artifacts folder the
        // input being read is named in a file there as well.
        if (!current_note_file.empty()) write_fuzz_file(current_note_file, std::string(current_input_note) + "\n");
        // Output files are removed before each input, so a file from an earlier input cannot pass
        // for this one's output in the check.
        for (const std::string& output : target.outputs) {
            std::error_code ignored;
            fs::remove(output, ignored);
        }
        ++tally.tried;
        // -1 means the reader did not end the process; a caught ProcessEnd replaces it with the
        // code it ended with.
        int code = -1;
        std::string console;
        std::string thrown;
        remove_files_not_in(prepared);
        // Taken after cleaning, so written_non_numbers reads only files this input created or
        // changed.
        const FolderMarks before = folder_marks();
        // Only the run itself is timed; setting up and judging the input do not count against the
        // budget.
        watchdog.arm();
        {
            CaptureStdout capture;
            try {
                target.run(input);
            } catch (const ProcessEnd& end) {
                code = ended_with(end);
            } catch (const std::bad_alloc&) {
                thrown = "an allocation failed (std::bad_alloc): a count was trusted before it was checked";
            } catch (const std::exception& error) {
                thrown = std::string("an exception escaped: ") + error.what();
            }
            // Clears any error flags a reader left on cout, so later output is not silently
            // dropped.
            std::cout.clear();
            console = capture.text();
        }
        watchdog.disarm();

        // The checks run in order and the first problem found is the one reported.
        std::string problem = thrown;
        const ConsoleMarks marks = console_marks(console);
        // An ended process must have printed an ERROR line and exited with a nonzero code from the
        // target's error_codes; a reader that went on must not have printed ERROR, and only then
        // is the target's own check run.
        if (problem.empty() && code >= 0) {
            if (code == 0) problem = "a reader ended the process with code 0";
            else if (!marks.error) problem = "ended with code " + std::to_string(code) + " without an ERROR line";
            else if (!target.error_codes.count(code)) problem = "an ERROR ended with code " + std::to_string(code) + ", not one of the reader's codes";
        } else if (problem.empty()) {
            if (marks.error) problem = "an ERROR line was printed, yet the reader went on";
            else if (target.check) problem = target.check();
        }
        // Runs even when the process ended, since a reader may write files before it stops.
        if (problem.empty()) problem = written_non_numbers(target, input, before);
        // An input whose index is below the seed count is held to be valid, so ending the process
        // on it fails even with a proper ERROR line and code.
        if (problem.empty() && index < target.seeds.size() && code >= 0) {
            problem = "a seed, which is a valid input, was refused";
        }
        if (!problem.empty()) {
            fail(index, problem, input, console);
            continue;
        }
        // Only inputs without a problem are tallied; an error outcome is also counted under its
        // exit code.
        if (code >= 0) {
            ++tally.error;
            ++tally.codes[code];
        } else if (marks.warning) {
            ++tally.warning;
        } else {
            ++tally.normal;
        }
    }
    // Cleared so that a crash after the round is not blamed on its last input.
    current_input_note[0] = '\0';
    return tally;
}

// Example: "FUZZ p1 tried 10 normal 6 warning 1 error 3 (code 2: 3) failures 0"; the brackets list
// each exit code seen with its count and stay empty when no input ended with an error.
std::string fuzz_tally_line(const std::string& reader, const FuzzTally& tally) {
    std::ostringstream line;
    line << "FUZZ " << reader << " tried " << tally.tried << " normal " << tally.normal << " warning " << tally.warning
         << " error " << tally.error << " (";
    bool first = true;
    for (const auto& [code, count] : tally.codes) {
        line << (first ? "" : ", ") << "code " << code << ": " << count;
        first = false;
    }
    line << ") failures " << tally.failures;
    return line.str();
}

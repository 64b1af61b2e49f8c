/*
 * Keeps a fixed table of lock-free atomic slots for the programs this process starts, so that a
 * signal handler can read it. A slot is claimed free→starting, then given the group id, and freed
 * before the leader is reaped. Each registration also writes a fixed-width text record (group,
 * leader start time from /proc) at its slot's offset in a file whose descriptor is shared
 * atomically. The record is later parsed back by read_child_records. Order: reserve_child_slot,
 * register_child, release_child_slot, then waitpid.
 */
#include "control/child_registry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Group ids are positive, so neither marker can be taken for a registered group.
constexpr pid_t free_slot = 0;
constexpr pid_t starting = -1;

// Lock-free atomics are what lets the handler-called functions read the table.
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

std::array<std::atomic<pid_t>, child_slot_count> groups{};
// Kept per slot so record_children_in can write a group's record again later without rereading
// /proc.
std::array<std::atomic<std::uint64_t>, child_slot_count> start_times{};
// -1 while no file takes records.
std::atomic<int> record_descriptor{-1};

void write_record(int slot, const std::string& text) {
    const int descriptor = record_descriptor.load();
    if (descriptor < 0) return;
    // A record that cannot be written leaves a killed run's program unnamed, nothing worse.
    [[maybe_unused]] const ssize_t written =
        pwrite(descriptor, text.data(), text.size(), static_cast<off_t>(slot) * static_cast<off_t>(child_record_width));
}

// 31 blanks and a newline: the same width as a record, and sscanf finds no group in it, so reading
// skips it.
std::string cleared_record() { return std::string(child_record_width - 1, ' ') + '\n'; }

}  // namespace

int reserve_child_slot() {
    for (int slot = 0; slot < child_slot_count; ++slot) {
        pid_t expected = free_slot;
        // The compare-exchange lets only one thread claim a free slot.
        if (groups[static_cast<std::size_t>(slot)].compare_exchange_strong(expected, starting)) return slot;
    }
    return -1;
}

void register_child(int slot, pid_t group) {
    if (slot < 0) return;
    const std::size_t at = static_cast<std::size_t>(slot);
    // A failed /proc read leaves start_time 0. It is stored before the group so that a reader that
    // sees the group sees its time.
    const std::uint64_t start_time = read_process_stat(group).start_time;
    start_times[at].store(start_time);
    groups[at].store(group);
    write_record(slot, child_record_text({group, start_time}));
}

void release_child_slot(int slot) {
    if (slot < 0) return;
    const std::size_t at = static_cast<std::size_t>(slot);
    // A slot still marked starting never had a record written, so none is cleared.
    if (groups[at].load() > 0) write_record(slot, cleared_record());
    groups[at].store(free_slot);
}

bool is_registered_child(pid_t group) {
    if (group <= 0) return false;
    for (const std::atomic<pid_t>& slot : groups) {
        if (slot.load() == group) return true;
    }
    return false;
}

void signal_registered_children(int signal) {
    for (const std::atomic<pid_t>& slot : groups) {
        pid_t group = slot.load();
        // A program being started is registered within microseconds (its thread holds the signals off
        // meanwhile, so this is never that thread): a handler that is about to end the process waits for
        // it rather than leave it running.
        for (int tries = 0; group == starting && tries < 200; ++tries) {
            const timespec pause{0, 1'000'000};
            nanosleep(&pause, nullptr);
            group = slot.load();
        }
        // A negative id signals the whole group.
        if (group > 0) kill(-group, signal);
    }
}

void end_registered_children() {
    for (int slot = 0; slot < child_slot_count; ++slot) {
        const pid_t group = groups[static_cast<std::size_t>(slot)].load();
        if (group <= 0) continue;
        kill(-group, SIGKILL);
        release_child_slot(slot);
        // EINTR is retried so the leader is surely reaped.
        while (waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// "%10d %20llu\n" is 10+1+20+1 = 32 bytes, exactly child_record_width; group 4242 becomes six
// blanks then 4242. The buffer has one byte more for snprintf's terminator, which the string
// leaves out.
std::string child_record_text(const ChildRecord& record) {
    char text[child_record_width + 1];
    std::snprintf(text, sizeof text, "%10d %20llu\n", static_cast<int>(record.group),
                  static_cast<unsigned long long>(record.start_time));
    return std::string(text, child_record_width);
}

std::vector<ChildRecord> read_child_records(int descriptor) {
    std::string content;
    char block[4096];
    // Reads the whole file in 4096-byte blocks, retrying EINTR, until end of file or an error.
    for (off_t offset = 0;;) {
        const ssize_t got = pread(descriptor, block, sizeof block, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        content.append(block, static_cast<std::size_t>(got));
        offset += got;
    }
    std::vector<ChildRecord> records;
    // A trailing piece shorter than a record is ignored.
    for (std::size_t at = 0; at + child_record_width <= content.size(); at += child_record_width) {
        const std::string text = content.substr(at, child_record_width);
        int group = 0;
        unsigned long long start_time = 0;
        if (std::sscanf(text.c_str(), "%d %llu", &group, &start_time) == 2 && group > 0) {
            records.push_back({static_cast<pid_t>(group), static_cast<std::uint64_t>(start_time)});
        }
    }
    return records;
}

// Groups registered before the file existed are recorded here too.
void record_children_in(int descriptor) {
    record_descriptor.store(descriptor);
    for (int slot = 0; slot < child_slot_count; ++slot) {
        const pid_t group = groups[static_cast<std::size_t>(slot)].load();
        if (group > 0) write_record(slot, child_record_text({group, start_times[static_cast<std::size_t>(slot)].load()}));
    }
}

// Only clears when this descriptor is the current one.
void stop_recording_children_in(int descriptor) {
    int expected = descriptor;
    record_descriptor.compare_exchange_strong(expected, -1);
}

ProcessStat read_process_stat(pid_t pid) {
    ProcessStat stat;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return stat;
    char text[1024];
    // At most 1023 bytes; a longer stat line is cut there.
    const ssize_t got = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    if (got <= 0) return stat;
    // The command name in parentheses may itself hold blanks and parentheses: the fields are counted
    // from the last closing one, which is followed by field 3, the state.
    const std::string_view line(text, static_cast<std::size_t>(got));
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string_view::npos) return stat;
    std::vector<std::string_view> fields;
    std::size_t at = name_end + 1;
    // fields[0] is field 3, so fields[k] is field k+3. A line with fewer than 20 fields after the
    // name leaves exists false.
    while (fields.size() < 20) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return stat;
        // find gives npos for the last field; min clamps it to the line's end.
        const std::size_t end = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    stat.exists = true;
    stat.state = fields[0].empty() ? '?' : fields[0][0];
    stat.group = static_cast<pid_t>(std::strtol(std::string(fields[2]).c_str(), nullptr, 10));   // field 5
    stat.start_time = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);                 // field 22
    return stat;
}

#include "control/child_registry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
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

constexpr pid_t free_slot = 0;
constexpr pid_t starting = -1;

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

std::array<std::atomic<pid_t>, child_slot_count> groups{};

}  // namespace

int reserve_child_slot() {
    for (int slot = 0; slot < child_slot_count; ++slot) {
        pid_t expected = free_slot;
        if (groups[static_cast<std::size_t>(slot)].compare_exchange_strong(expected, starting)) return slot;
    }
    return -1;
}

void register_child(int slot, pid_t group) {
    if (slot < 0) return;
    groups[static_cast<std::size_t>(slot)].store(group);
}

void release_child_slot(int slot) {
    if (slot < 0) return;
    groups[static_cast<std::size_t>(slot)].store(free_slot);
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
        if (group > 0) kill(-group, signal);
    }
}

void end_registered_children() {
    for (int slot = 0; slot < child_slot_count; ++slot) {
        const pid_t group = groups[static_cast<std::size_t>(slot)].load();
        if (group <= 0) continue;
        kill(-group, SIGKILL);
        release_child_slot(slot);
        while (waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

ProcessStat read_process_stat(pid_t pid) {
    ProcessStat stat;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return stat;
    char text[1024];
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
    while (fields.size() < 20) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return stat;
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

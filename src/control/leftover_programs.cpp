#include "control/leftover_programs.hpp"

#include "control/child_registry.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool works(const ProcessStat& stat) { return stat.exists && stat.state != 'Z' && stat.state != 'X'; }

// Whether a process of the recorded group still works. While a group has a process, no new process can
// be given its id; so a live leader with another start time means the group has ended. A group whose
// leader has ended may go on in the leader's children, which started after it.
bool group_works(const ChildRecord& record) {
    const ProcessStat leader = read_process_stat(record.group);
    if (leader.exists && leader.start_time != record.start_time) return false;
    if (works(leader) && leader.group == record.group) return true;
    std::error_code ignored;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const ProcessStat member = read_process_stat(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
        if (works(member) && member.group == record.group && member.start_time >= record.start_time) return true;
    }
    return false;
}

std::vector<ChildRecord> still_working(const std::vector<ChildRecord>& records) {
    std::vector<ChildRecord> working;
    for (const ChildRecord& record : records) {
        if (group_works(record)) working.push_back(record);
    }
    return working;
}

// Polls until no group works or the time is up; returns those that still do.
std::vector<ChildRecord> wait_for_groups(std::vector<ChildRecord> groups, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        groups = still_working(groups);
        if (groups.empty() || std::chrono::steady_clock::now() >= end) return groups;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string group_list(const std::vector<ChildRecord>& groups) {
    std::string list = groups.size() == 1 ? "process group " : "process groups ";
    for (std::size_t i = 0; i < groups.size(); ++i) list += (i == 0 ? "" : ", ") + std::to_string(groups[i].group);
    return list;
}

}  // namespace

void end_leftover_programs(int lock_descriptor) {
    std::vector<ChildRecord> leftovers;
    for (const ChildRecord& record : read_child_records(lock_descriptor)) {
        // Records of one process share its lock: its own programs are no leftovers.
        if (!is_registered_child(record.group) && group_works(record)) leftovers.push_back(record);
    }
    if (!leftovers.empty()) {
        std::cout << "WARNING: PROGRAMS OF A KILLED RUN ARE STILL RUNNING IN THIS FOLDER (" << group_list(leftovers)
                  << "): they are ended before this run starts its own" << '\n';
        for (const ChildRecord& record : leftovers) kill(-record.group, SIGTERM);
        leftovers = wait_for_groups(leftovers, leftover_end_grace);
        for (const ChildRecord& record : leftovers) kill(-record.group, SIGKILL);
        leftovers = wait_for_groups(leftovers, leftover_end_grace);
        if (!leftovers.empty()) {
            std::cout << "WARNING: THE KILLED RUN'S " << group_list(leftovers)
                      << " CANNOT BE ENDED: its programs may write into the FEFF folders of this run" << '\n';
        }
    }
    // The records are the killed run's; this run writes its own. An empty file is left as it is: a run
    // that only reads the folder's files changes none of them.
    struct stat file {};
    if (fstat(lock_descriptor, &file) == 0 && file.st_size == 0) return;
    [[maybe_unused]] const int cleared = ftruncate(lock_descriptor, 0);
}

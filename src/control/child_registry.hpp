#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

// The programs this process has started and not yet reaped, each the leader of a process group of its
// own that its own children share. A signal handler reads the table to end them, so it is a fixed array
// of atomics that the starting threads claim and clear without a lock.

// More than the programs that can run at once (one per thread); a start that finds none free runs its
// program unregistered.
inline constexpr int child_slot_count = 512;

// Claims a slot for a program about to start; -1 when none is free. Until the group is registered in
// it, a handler that ends the programs waits a moment for the start to finish.
int reserve_child_slot();
// The started program's group takes the slot and, while a lock file takes records, is recorded there.
void register_child(int slot, pid_t group);
// Frees the slot and clears its record. Called before the group's leader is reaped, while its id can
// still name no other process.
void release_child_slot(int slot);
// Whether the group is one of this process's registered programs.
bool is_registered_child(pid_t group);
// Sends the signal to every registered group. Safe in a signal handler.
void signal_registered_children(int signal);
// The last resort before the process ends: kills and reaps every group still registered.
void end_registered_children();

// A program's entry in the run folder's lock file: its group and the start time of the group's leader,
// by which a later run tells the program from a new process that was given the same id.
struct ChildRecord {
    pid_t group = 0;
    std::uint64_t start_time = 0;
};
// Every record has this many bytes, so that each slot's record is written in place by its own thread.
inline constexpr std::size_t child_record_width = 32;
std::string child_record_text(const ChildRecord& record);
// The records found in the file (cleared slots and unreadable bytes are skipped).
std::vector<ChildRecord> read_child_records(int descriptor);
// From now on the registered programs are recorded in this file (the lock file of the run folder).
void record_children_in(int descriptor);
// Ends the recording into the file, if it is the one recorded into, before the file is closed.
void stop_recording_children_in(int descriptor);

// What /proc/<pid>/stat says of a process.
struct ProcessStat {
    bool exists = false;
    char state = '?';  // 'Z' for a zombie, which does no more work
    pid_t group = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot
};
ProcessStat read_process_stat(pid_t pid);

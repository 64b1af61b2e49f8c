#pragma once

#include <chrono>

// A run killed by SIGKILL cannot end its programs: FEFF goes on writing in the worker folders that the
// next run in the folder fills anew. The killed run recorded each program's process group in its lock
// file (see child_registry.hpp); the next holder of the lock reads the records before it touches any
// FEFF folder, ends every group still alive (the leader's start time tells it from a new process with
// the same id), says so, and clears the records. A folder without such groups gives no word.

// How long the groups have to end on SIGTERM before they are killed.
inline constexpr std::chrono::seconds leftover_end_grace{10};

// Works on the lock file's open descriptor, which the caller holds locked for writing.
void end_leftover_programs(int lock_descriptor);

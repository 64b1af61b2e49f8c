#pragma once

#include <signal.h>

// How a run ends on SIGINT (Ctrl-C) or SIGTERM (kill, a batch system's time limit).
//
// The first of them is recorded, announced in one line on standard output, and then handled in one of
// two ways, as the run is set:
// - prompt (the default): the programs the run has running (FEFF, GULP) are ended, none is started any
//   more, the waits for them return, and the run ends at the next point that checks, with code
//   128 + the signal (end_if_interrupted). For every stage whose work is lost when it is cut short.
// - deferred: nothing else happens. The programs go on, and the run polls interruption_signal() at its
//   own safe points to finish what it can save. For the stages that can.
// A second SIGINT or SIGTERM, and a first SIGHUP or SIGQUIT, stop the run at once: the running programs
// are killed and the process dies by the signal. So does the first signal during a dialogue, which has
// nothing to finish (InterruptionStopsAtOnce).
//
// Signals the process was started with ignored (nohup's SIGHUP, a background job's SIGINT) stay ignored.

// Installs the handlers; called once, before the run starts.
void install_interruption_handling();
void set_interruption_deferred(bool deferred);

// The first SIGINT or SIGTERM received, 0 when none.
int interruption_signal();
// Its name ("SIGINT", "SIGTERM").
const char* interruption_signal_name();
// 128 + interruption_signal(), the code a run ends with when it was interrupted; 0 when it was not.
int interruption_exit_code();
// True once a signal has come while the run was not deferred: programs are ended and none started.
bool interruption_stops_programs();
// When a signal has come, says that the run stopped, by which signal, and ends the process with
// interruption_exit_code().
void end_if_interrupted();
// Becomes readable (and stays so) once programs are to be ended, for waits that poll it beside the
// program they wait for; -1 before the handling is installed.
int interruption_wake_descriptor();

// Keeps the signals above off the calling thread for the lifetime of the record: the thread that
// starts a program is then never the one whose handler waits for the program to be registered.
struct InterruptionsHeld {
    sigset_t previous{};

    InterruptionsHeld();
    ~InterruptionsHeld();
    InterruptionsHeld(const InterruptionsHeld&) = delete;
    InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;
};

// For its lifetime the first signal stops the process at once, as a second one does.
struct InterruptionStopsAtOnce {
    InterruptionStopsAtOnce();
    ~InterruptionStopsAtOnce();
    InterruptionStopsAtOnce(const InterruptionStopsAtOnce&) = delete;
    InterruptionStopsAtOnce& operator=(const InterruptionStopsAtOnce&) = delete;
};

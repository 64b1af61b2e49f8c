/*
 * Handles SIGINT, SIGTERM, SIGHUP and SIGQUIT. The first SIGINT or SIGTERM is stored in
 * `received`. If the run is deferred it is only announced. Otherwise the registered program groups
 * get SIGTERM and the eventfd wake is made readable, so waiters return. A second signal, SIGHUP,
 * SIGQUIT, or any signal while stop_at_once is set kills the groups, restores the default action
 * and re-raises. install_interruption_handling must run first: it composes every message, since
 * the handler only calls write. Clearing the deferral later ends the programs for a signal already
 * received.
 */
#include "control/interruption.hpp"

#include "control/child_registry.hpp"
#include "control/process_end.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// This order sets the rows of `announcements`.
constexpr std::array<int, 4> handled_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        default: return "a signal";
    }
}

// The handler writes its line with one write(2) and formats nothing: the lines are made beforehand.
struct Announcement {
    char text[240] = {};
    std::size_t length = 0;
};
// announced_kinds is the count of the other values.
enum Announced { programs_ended, deferred_to_loop, at_once, announced_kinds };
std::array<std::array<Announcement, announced_kinds>, handled_signals.size()> announcements;

// 0 until the first counted signal, then that signal's number; later signals never change it.
std::atomic<int> received{0};
std::atomic<bool> deferred{false};
std::atomic<bool> stop_at_once{false};
// The eventfd that waiters poll; -1 until installed or when eventfd failed.
std::atomic<int> wake{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void compose(Announcement& line, int signal, const char* what) {
    const int length = std::snprintf(line.text, sizeof line.text, "%s received: %s\n", signal_name(signal), what);
    // snprintf returns the untruncated length, so it is clamped to the 239 bytes actually held; a
    // negative result writes nothing.
    line.length = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof line.text - 1);
}

void announce(int signal, Announced kind) {
    // A signal with no row writes nothing.
    for (std::size_t i = 0; i < handled_signals.size(); ++i) {
        if (handled_signals[i] != signal) continue;
        const Announcement& line = announcements[i][kind];
        // Nothing to be done when the console is gone: the run stops all the same.
        [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line.text, line.length);
    }
}

// Safe in a signal handler.
void stop_programs() {
    signal_registered_children(SIGTERM);
    const int descriptor = wake.load();
    if (descriptor >= 0) {
        const std::uint64_t one = 1;
        // Adding 1 to the eventfd counter makes it readable; nonblocking, so the handler never
        // waits.
        [[maybe_unused]] const ssize_t written = write(descriptor, &one, sizeof one);
    }
}

extern "C" void on_interruption(int signal) {
    const int saved_errno = errno;
    int none = 0;
    // SIGINT then SIGTERM: the second compare-exchange fails, so that signal takes the at-once
    // path.
    const bool first = (signal == SIGINT || signal == SIGTERM) && !stop_at_once.load() &&
                       received.compare_exchange_strong(none, signal);
    if (!first) {
        // The programs cannot be waited for: they are killed, not asked.
        signal_registered_children(SIGKILL);
        announce(signal, at_once);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        // With the default action back, the raised signal ends the process.
        sigaction(signal, &default_action, nullptr);
        // Blocked while the handler runs, the signal ends the process as the handler returns.
        raise(signal);
    } else if (deferred.load()) {
        announce(signal, deferred_to_loop);
    } else {
        stop_programs();
        announce(signal, programs_ended);
    }
    errno = saved_errno;
}

}  // namespace

void install_interruption_handling() {
    // Repeated calls in one process install once.
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (std::size_t i = 0; i < handled_signals.size(); ++i) {
        const int signal = handled_signals[i];
        compose(announcements[i][programs_ended], signal,
                "the run ends the programs it has running and stops (a second SIGINT or SIGTERM stops it at once)");
        compose(announcements[i][deferred_to_loop], signal,
                "the run stops after the iteration in progress, saves it and writes its final files (a second SIGINT "
                "or SIGTERM stops it at once)");
        compose(announcements[i][at_once], signal, "the run stops at once");
    }
    wake.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

    struct sigaction action {};
    action.sa_handler = on_interruption;
    // Restarted calls: a console write or a read cut short by the signal would lose what it carried.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // The handled signals are masked while the handler runs, so no handler interrupts another.
    for (const int signal : handled_signals) sigaddset(&action.sa_mask, signal);
    for (const int signal : handled_signals) {
        struct sigaction current {};
        // A signal ignored when the process started stays ignored.
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

void set_interruption_deferred(bool deferred_now) {
    deferred.store(deferred_now);
    // A signal that came while the run was deferred ends the programs once it no longer is.
    if (!deferred_now && received.load() != 0) stop_programs();
}

int interruption_signal() { return received.load(); }

const char* interruption_signal_name() { return signal_name(received.load()); }

int interruption_exit_code() {
    const int signal = received.load();
    // SIGINT (2) gives 130.
    return signal == 0 ? 0 : 128 + signal;
}

bool interruption_stops_programs() { return received.load() != 0 && !deferred.load(); }

void end_if_interrupted() {
    const int signal = received.load();
    if (signal == 0) return;
    std::cout << "RUN STOPPED BY " << signal_name(signal) << ": nothing of the stage in progress was saved" << '\n';
    end_process(128 + signal);
}

int interruption_wake_descriptor() { return wake.load(); }

// Used while a program starts and is registered, so the handler never runs in that thread while
// its slot is marked starting. The old mask is restored by the destructor.
InterruptionsHeld::InterruptionsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : handled_signals) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &previous);
}

InterruptionsHeld::~InterruptionsHeld() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

InterruptionStopsAtOnce::InterruptionStopsAtOnce() { stop_at_once.store(true); }

InterruptionStopsAtOnce::~InterruptionStopsAtOnce() { stop_at_once.store(false); }

#include "control/child_programs.hpp"

#include "control/child_registry.hpp"
#include "control/interruption.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts the program; returns its id, or 0 with the system's reason in `error`.
pid_t start_program(const ProgramLaunch& launch, int& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child changes folder, never this process: worker threads run programs in several folders at once.
    if (!launch.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.folder.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, launch.input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, launch.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!launch.errors_on_console) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, which the run can end as a whole (the program's own children with it) and which
    // a Ctrl-C at the terminal does not reach; no signal blocked or ignored, whatever this thread has.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(launch.program.c_str()), nullptr};
    pid_t child = 0;
    error = posix_spawn(&child, launch.program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? child : 0;
}

int milliseconds_until(Clock::time_point moment) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// Returns once the child has ended, leaving it unreaped: until it is, its id names its group and
// nothing else, so what is left of the group can still be signalled.
void wait_for_exit(pid_t child, std::chrono::milliseconds report_every,
                   const std::function<void(std::chrono::minutes)>& report) {
    const int watch = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (watch >= 0) {
        const Clock::time_point start = Clock::now();
        const bool reporting = report && report_every.count() > 0;
        Clock::time_point next_report = start + report_every;
        bool ending = false;  // asked to end, to be killed at kill_at
        Clock::time_point kill_at = start;
        pollfd watched[2] = {{watch, POLLIN, 0}, {interruption_wake_descriptor(), POLLIN, 0}};
        for (;;) {
            int timeout = -1;
            if (ending) {
                timeout = milliseconds_until(kill_at);
            } else if (reporting) {
                timeout = milliseconds_until(next_report);
            }
            const int ready = poll(watched, 2, timeout);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || watched[0].revents != 0) break;
            if (watched[1].revents != 0) {
                watched[1].fd = -1;
                // The wake stays readable: a run deferred again after a signal lets its programs be.
                if (!interruption_stops_programs()) continue;
                // The program is asked to end, and then made to.
                kill(-child, SIGTERM);
                ending = true;
                kill_at = Clock::now() + program_end_grace;
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (ending && now >= kill_at) {
                kill(-child, SIGKILL);
                ending = false;
            } else if (reporting && now >= next_report) {
                report(std::chrono::duration_cast<std::chrono::minutes>(now - start));
                next_report += report_every;
            }
        }
        close(watch);
    }
    // Without a pidfd (kernels before 5.3) the wait is blind to the wake, but the handler has sent the
    // group SIGTERM itself.
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

}  // namespace

ProgramEnd run_child_program(const ProgramLaunch& launch, std::chrono::milliseconds report_every,
                             const std::function<void(std::chrono::minutes)>& report) {
    ProgramEnd end;
    if (interruption_stops_programs()) {
        end.interrupted = true;
        return end;
    }
    pid_t child = 0;
    int slot = -1;
    {
        const InterruptionsHeld held;
        slot = reserve_child_slot();
        child = start_program(launch, end.start_error);
        if (child > 0) {
            register_child(slot, child);
        } else {
            release_child_slot(slot);
        }
    }
    if (child <= 0) return end;
    wait_for_exit(child, report_every, report);
    if (interruption_stops_programs()) {
        // Whatever the group's leader left running goes with it.
        kill(-child, SIGKILL);
        end.interrupted = true;
    }
    release_child_slot(slot);
    while (waitpid(child, &end.status, 0) < 0 && errno == EINTR) {
    }
    return end;
}

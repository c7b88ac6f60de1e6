#pragma once
// Starting other programs: always with an argument vector, never through a shell,
// so no byte of an argument is ever interpreted. The program is looked up on PATH
// when its name has no "/". Its standard input is /dev/null, it gets no descriptor of
// this process's beyond the standard streams (a provider connection it held would stay
// open as long as it runs, whatever this process does with it), and it runs under the
// open-files limit this process was started with (see raise_open_files_limit).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvend::platform {

// How many programs started to run on hold a descriptor of this process at most: the
// one their reaper waits on. It is given to the others as they end, and meanwhile each
// of those is looked at every tenth of a second.
inline constexpr std::size_t kWatchedRunningPrograms = 16;

// Starts the program and returns once it runs; it outlives the call. One thread of the
// process, made by the first call, reaps every such program as it ends; a program that
// started is never reported as a failure. The error is the system's text (for example
// "No such file or directory"); nothing was started then.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Starts the program with its output discarded and waits for it to end: its exit
// code, or nullopt when a signal ended it.
Result<std::optional<int>> spawn_and_wait(const std::vector<std::string>& argv);

// Puts SIGCHLD back to its default disposition. Ignored by whoever started this
// process, it stays ignored across exec, and the kernel then reaps every program this
// one starts as soon as it ends: its exit status is lost and the wait for it fails. Call
// once at the start, before other threads run.
void keep_exit_statuses_of_started_programs();

// Raises this process's soft limit on open files to its hard limit, as desktop
// programs do: the usual soft limit of 1,024 is kept for programs built around
// select(), which this one never calls, and every provider call or dialog that waits
// holds descriptors of its own beside the database's and the files'. The programs it
// starts may well be built on select(): they get back the soft limit this process was
// started with. Call once at the start, before other threads run. A limit that cannot
// be raised stays as it was.
void raise_open_files_limit();

}  // namespace tarvend::platform

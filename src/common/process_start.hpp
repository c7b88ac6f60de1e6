#pragma once
// When a process started, to tell whether the process a number names now can be the
// one that made a file. Numbers repeat (after a reboot, and in a container every start
// may be process 1): a process that started after a file was made is not its maker.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tarvend {

// When the process `pid` started, in the clock ticks since the machine started that
// /proc/PID/stat counts (its 22nd field): a pid the kernel handed to another process
// since tells another time. nullopt where it cannot be read.
std::optional<unsigned long long> process_started_ticks(long long pid);

// Whether the process `pid` started after `unix_ns` (nanoseconds of the system's clock,
// as a file's times are stamped) by more than the clocks' grain, with room for a small
// step of the system's clock. False where it cannot be told: no such process, /proc
// showing another pid namespace than the program's (there /proc/PID is not the process
// the number names to the program), or a start that cannot be read.
bool process_started_after(pid_t pid, std::int64_t unix_ns);

}  // namespace tarvend

#pragma once
// When a process started, and who made a file: a process as every judge can tell it.
// Numbers repeat (after a reboot, and in a container every start may be process 1), and
// a number means something only in its pid namespace: a process that started after a
// file was made is not its maker, and a number is read only in the namespace it
// belongs to.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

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

// The process that made a file, as it names itself there: its number in its own pid
// namespace, that namespace, the boot it ran in and when it started. A judge on any
// clock and in any namespace reads the same: the start is counted on the machine's
// boot clock (its own clock ticks since the boot, no file system's time), with the
// offsets of a time namespace taken out.
struct ProcessMaker {
  pid_t pid = 0;
  // The inode of its pid namespace (/proc/self/ns/pid); 0 where it could not tell.
  std::uint64_t pid_namespace = 0;
  // Its boot (/proc/sys/kernel/random/boot_id), or where a name must be short, the
  // first 8 digits of it; empty where it could not tell.
  std::string boot;
  // When it started, in nanoseconds since the boot; negative where it could not tell.
  std::int64_t start_ns = -1;

  // Whether it names all four, so that a judge can tell it.
  bool complete() const;
  bool operator==(const ProcessMaker&) const = default;
};

// The digits of a boot a short name carries.
inline constexpr std::size_t kShortBootDigits = 8;

// This process as a maker; the parts it cannot tell (no /proc) left unknown. Read once
// per process (a process it forks reads its own): none of it changes while it runs.
ProcessMaker this_process_maker();

// Whether the process `pid` of this process's pid namespace has ended: no process has
// that number, or /proc shows the one that has it ended and waiting to be reaped (a
// zombie, which holds no descriptor and no lock), no thread of it left running. One
// whose first thread ended while another runs still holds what it opened: it has not
// ended. False where that cannot be told.
bool process_ended(pid_t pid);

// What a judge can tell of a file's maker.
enum class MakerState {
  // It has ended: its namespace is one the judge sees and no process there has its
  // number and start (none at all, where that namespace's processes have all ended: the
  // container is gone).
  Gone,
  // It ran in another boot: ended, if it ran on this machine. On a folder two machines
  // share it may be a live save of the other's, which only a lock the file system
  // carries between them can show: where the lock is answered held, it is waited for.
  OtherBoot,
  // A process of its namespace with its number runs, of its start or of one that cannot
  // be read: the maker, as far as anyone can tell.
  Runs,
  // Nothing can be told: its namespace is not one the judge can see (the host's from a
  // container, another container's from a container), /proc does not show the judge's
  // own namespace or hides other users' processes, or the maker did not name itself in
  // full.
  Unseen,
};

// Judges `maker` from this process: its own namespace read directly; one below it
// through what /proc tells of each process (its numbers in every namespace down to its
// own, its namespace, its start), a walk of every /proc/PID. A maker whose namespace
// cannot be seen is never taken for gone; one that has ended and waits to be reaped (a
// zombie, no thread of it left running) is gone.
MakerState judge_maker(const ProcessMaker& maker);

// Hit at the start of each walk of /proc that judges a maker of a namespace below this
// process's own; an armed Fail stands for a listing that cannot be read (the maker is
// then Unseen).
inline constexpr const char* kFaultMakerWalk = "process.maker_walk";

// The maker as a refusal names it: "process 1 of pid namespace 4026532451, started
// 1234.56 s after boot 8c3fa276-…".
std::string maker_text(const ProcessMaker& maker);

// The inode of this process's pid namespace; nullopt where it cannot be read.
std::optional<std::uint64_t> this_pid_namespace();

}  // namespace tarvend

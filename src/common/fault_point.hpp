#pragma once
// Named fault points, compiled into the code and a no-op unless a test arms one.
//
// A journal names its points once, beside its steps, and calls `fault::hit(name)`
// where a crash or a failure could happen. An armed point either fails there with a
// given error text (the caller returns it like any other failure of that step) or
// ends the process at once with `_exit`, as a power loss or a kill would.
//
// Tests arm points in-process with `arm`. A child process is armed through the
// environment variable TARVEND_FAULT_POINTS, which only the test binaries and
// `tarvend-invoke` read (the desktop program never calls `arm_from_environment`):
//
//     TARVEND_FAULT_POINTS="store.commit=exit;save_as.d1.after_link@2=fail:disk gone"
//
// Each entry is NAME[@N[+]]=ACTION, where N (default 1) is the hit that fires, counted
// from the arming (with "+", that hit and every one after it: a step that fails each
// time it is tried), and ACTION is "exit[:STATUS]" (default status 86) or
// "fail[:MESSAGE]" (default message "injected fault at NAME").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvend::fault {

enum class Action { Fail, Exit };

inline constexpr int kDefaultExitStatus = 86;

// Arms `point` so that its `nth` hit (1 = the next one), and with `onward` every hit
// after it too, fails with `message` or ends the process with `exit_status`.
// Re-arming a point replaces its arming.
void arm(std::string point, Action action, std::uint64_t nth = 1, std::string message = {},
         int exit_status = kDefaultExitStatus, bool onward = false);
void disarm(std::string_view point);
void disarm_all();

// How often `point` has been hit since it was armed (0 when not armed).
std::uint64_t hits(std::string_view point);

// The fault point itself. Returns the error text when the point fires with Fail;
// does not return when it fires with Exit; otherwise nullopt. Costs one relaxed
// atomic load while nothing is armed.
std::optional<std::string> hit(std::string_view point);

// A stop at `point` for a test that acts meanwhile: where the point fires with Fail,
// this makes the file its message names with kHeldSuffix added, then waits until the
// file the message names exists (at most two minutes) and returns. Nothing otherwise.
void hold(std::string_view point);
inline constexpr std::string_view kHeldSuffix = ".held";

// The wait itself: makes `held` (empty) to say that it holds, then waits until
// `release` names something, at most two minutes; nothing for a null `release`.
// System calls only, so that a process of the program's own that it forked (the
// journal's set-aside work) may hold too.
void hold_until(const char* release, const char* held);

// Arms the points listed in TARVEND_FAULT_POINTS. Returns an error text for an
// entry it cannot read (start-up then stops: a test must not run unarmed by typo).
std::optional<std::string> arm_from_environment();

// Parses one TARVEND_FAULT_POINTS text and arms its entries.
std::optional<std::string> arm_from_text(std::string_view text);

}  // namespace tarvend::fault

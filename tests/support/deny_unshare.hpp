#pragma once
// The sandbox wrapper (deny_unshare_main.cpp): runs a program under a seccomp filter
// that refuses unshare(2) with EPERM and lets every other system call through, as some
// sandboxes start a desktop program. The filter holds for the program and all it
// starts.
#include <filesystem>

namespace tarvend::test {

std::filesystem::path deny_unshare_program();

// `deny_unshare --try-unshare`: with no filter of its own, calls unshare(CLONE_FILES),
// which needs no privilege, and tells by its exit status what came of it. Run behind
// the wrapper (`deny_unshare deny_unshare --try-unshare`), it shows the filter is in
// force in the program the wrapper starts.
inline constexpr const char* kTryUnshare = "--try-unshare";
// `deny_unshare --and-clone3 PROGRAM …`: clone3(2) is refused with EPERM as well, so
// that no thread can be made in the program (the C library makes threads with clone3
// and takes EPERM as the answer).
inline constexpr const char* kAndClone3 = "--and-clone3";
inline constexpr int kUnshareRefused = 0;   // it failed with EPERM
inline constexpr int kUnshareAllowed = 1;   // it succeeded
inline constexpr int kUnshareFailed = 2;    // it failed otherwise
// The wrapper's own failures, its reason on standard error.
inline constexpr int kFilterNotInstalled = 3;  // seccomp cannot be installed here
inline constexpr int kNotStarted = 4;          // no program given, or it cannot be run

}  // namespace tarvend::test

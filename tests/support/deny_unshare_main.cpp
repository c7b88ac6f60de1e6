// A wrapper that starts a program as a sandbox that refuses unshare(2) would: it
// installs a seccomp filter under which unshare fails with EPERM and every other
// system call goes through, then runs its arguments. A filter is kept across exec and
// inherited by every child, so it holds for the program and all it starts.
//
//   deny_unshare PROGRAM [ARGUMENT...]   runs PROGRAM (looked up on PATH) under it
//   deny_unshare --and-clone3 PROGRAM …  the same, clone3(2) refused too, as a sandbox
//                                        that knows no clone3 refuses it: threads
//                                        then cannot be made
//   deny_unshare --try-unshare           see deny_unshare.hpp
//
// Built without the sanitizers: the filter is all it does before the exec.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "deny_unshare.hpp"

namespace {

// System call numbers are the architecture's own: a call made under another one (a
// 32-bit call on a 64-bit kernel) would be matched against the wrong numbers.
#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned kArch = AUDIT_ARCH_I386;
#else
#error "no audit architecture known for this build"
#endif

constexpr unsigned kRefused = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

int install_filter(bool clone3) {
  // With clone3 refused, the filter checks it first; otherwise that check is one that
  // no call meets.
  const unsigned also_refused = clone3 ? SYS_clone3 : SYS_unshare;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
      // The x32 calls share the architecture's audit number: refused whole.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 1, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, also_refused, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kRefused),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // Without privileges, a filter is taken only from a process that can gain none.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) return errno;
  return 0;
}

int try_unshare() {
  if (::unshare(CLONE_FILES) == 0) return tarvend::test::kUnshareAllowed;
  return errno == EPERM ? tarvend::test::kUnshareRefused : tarvend::test::kUnshareFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], tarvend::test::kTryUnshare) == 0) return try_unshare();
  const bool clone3 = argc >= 2 && std::strcmp(argv[1], tarvend::test::kAndClone3) == 0;
  char** command = argv + (clone3 ? 2 : 1);
  if (*command == nullptr) {
    std::fprintf(stderr, "usage: %s [%s] PROGRAM [ARGUMENT...]\n", argv[0], tarvend::test::kAndClone3);
    return tarvend::test::kNotStarted;
  }
  if (const int error = install_filter(clone3); error != 0) {
    std::fprintf(stderr, "seccomp cannot be installed here: %s\n", std::strerror(error));
    return tarvend::test::kFilterNotInstalled;
  }
  ::execvp(command[0], command);
  std::fprintf(stderr, "%s cannot be run: %s\n", command[0], std::strerror(errno));
  return tarvend::test::kNotStarted;
}

#pragma once
// What a command has made stand on this thread (a commit that took effect, a file
// named in its place). A command whose answer cannot be made once its work stands (a
// long value built after its commit, with no memory left for it) must say that the
// work was done, not that the command failed: the page would take a done restore or
// save for undone.
#include <cstdint>

namespace tarvend::work_done {

namespace detail {
inline thread_local std::uint64_t made_to_stand = 0;
}  // namespace detail

// Called where a write takes effect for good: a committed transaction, a statement
// outside one that changed rows, a file whose content reached its name and whose
// folder is flushed.
inline void mark() noexcept { ++detail::made_to_stand; }

// A count to compare before and after a piece of work on this thread.
inline std::uint64_t count() noexcept { return detail::made_to_stand; }

}  // namespace tarvend::work_done

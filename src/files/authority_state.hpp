#pragma once
// The one mutex of an in-process write authority over its tables. An operation that
// fails abnormally while it holds the lock (an exception, or the authority's armed
// fault point firing inside the lock) may have left the tables half-changed, so the
// state is poisoned: from then on every locked operation is refused and the caller
// answers with its authority's internal-failure code. Nothing is ever retried.
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/fault_point.hpp"

namespace tarvend::files {

// The texts the authorities keep (window labels, operation and request ids, session
// keys): trimmed of white space, then 1 to 4096 bytes without a NUL byte; none
// otherwise.
std::optional<std::string> normalized_authority_text(std::string_view text);

template <class State>
class PoisoningLock {
 public:
  explicit PoisoningLock(std::string_view fault_point) : fault_point_(fault_point) {}

  // Runs `work(state)`, which returns a Result, under the lock; an unusable state
  // fails with `unusable_code`.
  template <class Work>
  auto locked_result(std::string_view unusable_code, Work&& work) -> std::invoke_result_t<Work, State&> {
    auto outcome = locked(std::forward<Work>(work));
    if (!outcome) return std::unexpected(std::string(unusable_code));
    return std::move(*outcome);
  }

  // Runs `work(state)` under the lock; none when the state is or becomes unusable.
  template <class Work>
  auto locked(Work&& work) -> std::optional<std::invoke_result_t<Work, State&>> {
    std::lock_guard guard(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      if (fault::hit(fault_point_)) {
        poisoned_ = true;
        return std::nullopt;
      }
      return std::forward<Work>(work)(state_);
    } catch (...) {
      poisoned_ = true;
      return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::string_view fault_point_;
  State state_;
};

}  // namespace tarvend::files

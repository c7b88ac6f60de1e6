#pragma once
// Under the rollback journal a commit is the journal's removal, a change of its folder's
// names, and a power cut brings back a journal whose removal was not flushed: the next
// start then rolls the answered commit back. While one of these lives in a test, every
// removal of a rollback journal that leaves its folder unflushed is counted and fails
// (SQLite's own removal under synchronous below EXTRA), so that a connection of the
// program that commits, or plays a journal, without flushing the folder fails the test.
#include <cstdint>
#include <string>

#include "common/fault_point.hpp"
#include "store/guard/guard.hpp"

namespace tarvend::test {

class UnflushedJournalRemovals {
 public:
  UnflushedJournalRemovals() {
    fault::arm(store::guard::kFaultJournalRemovedUnflushed, fault::Action::Fail, 1, {}, fault::kDefaultExitStatus,
               true);
  }
  ~UnflushedJournalRemovals() { fault::disarm(store::guard::kFaultJournalRemovedUnflushed); }
  UnflushedJournalRemovals(const UnflushedJournalRemovals&) = delete;
  UnflushedJournalRemovals& operator=(const UnflushedJournalRemovals&) = delete;

  // How many removals left their folder unflushed since it was made.
  std::uint64_t count() const { return fault::hits(store::guard::kFaultJournalRemovedUnflushed); }
};

}  // namespace tarvend::test

#pragma once
// State behind one mutex that can break. An operation that leaves by an exception
// while it holds the lock may have changed the state half-way; from then on the
// state is marked broken for every later holder, who must refuse to trust it. The
// mark is never lifted within the process.
#include <exception>
#include <mutex>
#include <utility>

namespace tarvend {

template <class State>
class BreakableLock {
 public:
  template <class... Args>
  explicit BreakableLock(Args&&... args) : state_(std::forward<Args>(args)...) {}

  // The held lock. Movable, so a caller may keep it across a call (the planning
  // writer gate holds it through its database work).
  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    ~Hold() {
      // Leaving by an exception that began while the lock was held breaks the state.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }

    // Whether an earlier holder broke the state.
    bool broken() const { return owner_->broken_; }
    State& operator*() const { return owner_->state_; }
    State* operator->() const { return &owner_->state_; }

   private:
    friend class BreakableLock;
    explicit Hold(BreakableLock& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    BreakableLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Hold lock() { return Hold(*this); }

 private:
  std::mutex mutex_;
  bool broken_ = false;
  State state_;
};

}  // namespace tarvend

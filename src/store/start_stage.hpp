#pragma once
// The stage of the start that is running, for the start's one answer to a lack of
// memory. A std::bad_alloc may come from any allocation of a check or a step (a list
// of a table's columns, the text of a refusal), far from the code that knows the
// check's name; the one catch sits around the whole start. So each check or stage
// notes its name for as long as it runs, and the catch asks which one the lack of
// memory was thrown in: the innermost stage it left while unwinding.
//
// A note costs two assignments; its name must outlive it (a literal, a constant).
// Notes are the start's thread's own. Each stage begins with the start's memory
// reserve held again, where a lack of memory met and handled before spent it
// (platform/heap_policy.hpp).
#include <string_view>

namespace tarvend::store {

// Armed with a stage's name as its message, on every hit (`@1+=fail:NAME`): that stage
// throws std::bad_alloc as it begins, as a lack of memory found in it.
inline constexpr const char* kFaultStageMemory = "store.start.no_memory";

class StartStage {
 public:
  explicit StartStage(std::string_view name);
  ~StartStage();
  StartStage(const StartStage&) = delete;
  StartStage& operator=(const StartStage&) = delete;

  // The same note names the next stage from now on, for stages in a row whose objects
  // outlive each one's scope. Only the innermost note moves on.
  void next(std::string_view name);

  // The stage the std::bad_alloc being answered was thrown in: the innermost one it
  // left while unwinding, else the innermost one still running; empty outside every
  // stage. Called in the catch; forgets the stage left, so the next failure is told
  // afresh.
  static std::string_view failed() noexcept;

 private:
  std::string_view name_;
  std::string_view outer_;
  int exceptions_;
};

}  // namespace tarvend::store

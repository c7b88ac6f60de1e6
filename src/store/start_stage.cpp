#include "store/start_stage.hpp"

#include <exception>
#include <new>

#include "common/fault_point.hpp"
#include "platform/heap_policy.hpp"

namespace tarvend::store {

namespace {
thread_local std::string_view t_running;
// The innermost stage an exception left while unwinding, until a catch takes it or a
// new stage begins (an exception caught within the start is old news once work goes on).
thread_local std::string_view t_left;
// Whether a test armed a lack of memory for the stage `name`.
bool lacks_memory_by_arming(std::string_view name) {
  const auto armed = fault::hit(kFaultStageMemory);
  return armed && *armed == name;
}

}  // namespace

StartStage::StartStage(std::string_view name)
    : name_(name), outer_(t_running), exceptions_(std::uncaught_exceptions()) {
  platform::renew_start_reserve();
  t_running = name;
  t_left = {};
  if (lacks_memory_by_arming(name)) {
    // A note whose making throws is never ended: it tells where it failed itself.
    t_running = outer_;
    t_left = name;
    throw std::bad_alloc();
  }
}

StartStage::~StartStage() {
  // The first note to end by unwinding is the innermost one the exception was thrown in.
  if (std::uncaught_exceptions() > exceptions_ && t_left.empty()) t_left = name_;
  t_running = outer_;
}

void StartStage::next(std::string_view name) {
  platform::renew_start_reserve();
  name_ = name;
  t_running = name;
  t_left = {};
  if (lacks_memory_by_arming(name)) throw std::bad_alloc();
}

std::string_view StartStage::failed() noexcept {
  const std::string_view stage = t_left.empty() ? t_running : t_left;
  t_left = {};
  return stage;
}

}  // namespace tarvend::store

/*
 * Holds shared objects with their types erased, one per type, behind one mutex. The header's
 * templates use the same typeid to store and to fetch, which is what makes the cast back to T
 * valid.
 */
#include "app/state.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace tarvend::app {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : type.name();
  // The demangler's buffer comes from malloc, so it is freed here once copied; free accepts the
  // null a failed call returns.
  std::free(demangled);
  return out;
}

std::expected<void, std::string> StateRegistry::manage_erased(const std::type_info& type,
                                                              std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  if (objects_.contains(std::type_index(type))) {
    return std::unexpected("state for type '" + type_name(type) + "' is already being managed");
  }
  objects_.emplace(std::type_index(type), std::move(object));
  order_.push_back(type_name(type));
  return {};
}

std::shared_ptr<void> StateRegistry::get_erased(const std::type_info& type) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(std::type_index(type));
  return it == objects_.end() ? nullptr : it->second;
}

std::vector<std::string> StateRegistry::registration_order() const {
  std::lock_guard lock(mutex_);
  return order_;
}

}  // namespace tarvend::app

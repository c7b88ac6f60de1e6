#pragma once
// The typed shared-state registry: at most one object per type, found by its type,
// living until the process ends. Each object guards its own state.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace tarvend::app {

// Readable name of a type, for the registry's texts.
std::string type_name(const std::type_info& type);

class StateRegistry {
 public:
  // Fails with "state for type 'NAME' is already being managed" on a second
  // registration of the same type; start-up treats that as fatal.
  template <class T>
  std::expected<void, std::string> manage(std::shared_ptr<T> object) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(object)));
  }

  // The registered object of type T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(get_erased(typeid(T)));
  }

  // Type names in the order they were registered.
  std::vector<std::string> registration_order() const;

 private:
  std::expected<void, std::string> manage_erased(const std::type_info& type, std::shared_ptr<void> object);
  std::shared_ptr<void> get_erased(const std::type_info& type) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::string> order_;
};

}  // namespace tarvend::app

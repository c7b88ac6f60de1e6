#include "platform/shell.hpp"

#include <cstdlib>

#include "platform/opener.hpp"

namespace tarvend::platform {

std::string window_not_found(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

std::expected<std::filesystem::path, std::string> xdg_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(std::string("unknown path"));
  }
  return base / std::string(identifier);
}

std::expected<std::filesystem::path, std::string> default_resource_dir() {
  if (const char* dir = std::getenv("TARVEND_RESOURCE_DIR"); dir != nullptr && dir[0] != '\0') {
    return std::filesystem::path(dir);
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(std::string("unknown path"));
  return exe.parent_path() / "resources";
}

Shell::Shell() : opener_(make_system_opener()) {}

Opener& Shell::opener() { return *opener_; }

void Shell::set_opener(std::shared_ptr<Opener> opener) {
  opener_ = opener ? std::move(opener) : make_system_opener();
}

}  // namespace tarvend::platform

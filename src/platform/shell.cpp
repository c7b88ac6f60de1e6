#include "platform/shell.hpp"

#include <cstdlib>

namespace tarvend::platform {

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

}  // namespace tarvend::platform

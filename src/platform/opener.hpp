#pragma once
// Handing a local path to the desktop: open it with its default application, or
// show it selected in the file manager. Callers check the path first (existence,
// kind, containment); the opener passes it on exactly as given, as one argument.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tarvend::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  // Starts the default application for `path` and returns once the opener program
  // runs; it outlives the call. The error is the system's text.
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;

  // Opens `path` and waits for the opener program to end: its exit code, or nullopt
  // when a signal ended it.
  virtual Result<std::optional<int>> open_path_and_wait(const std::filesystem::path& path) = 0;

  // Shows `path` selected in its folder: the file manager's D-Bus interface
  // (org.freedesktop.FileManager1.ShowItems), or, where no file manager offers it,
  // the containing folder opened with its default application.
  virtual Result<void> reveal_item_in_dir(const std::filesystem::path& path) = 0;
};

struct SystemOpenerOptions {
  std::string open_program = "xdg-open";  // started with the path as its one argument
  bool use_file_manager_bus = true;       // try FileManager1.ShowItems on the session bus first
};

std::unique_ptr<Opener> make_system_opener(SystemOpenerOptions options = {});

}  // namespace tarvend::platform

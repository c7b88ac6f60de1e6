/*
 * Answers requests through one guarded path and finds the shell's directories and opener. Replies
 * given as a value or as written JSON both pass their sending step to one helper, which turns
 * std::bad_alloc into a short failure text. The directory lookups read the environment at each
 * call.
 */
#include "platform/shell.hpp"

#include <cstdlib>
#include <new>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "platform/opener.hpp"

namespace tarvend::platform {

nlohmann::json id_of_unheld(std::string_view first_bytes) {
  try {
    // substr clamps its count: a 100-byte request is passed whole, a 10,000-byte one as its first
    // 4,096 bytes, usually cut mid-JSON.
    auto id = tarvend::json::member_of_refused(first_bytes.substr(0, kUnheldIdBytes), "id");
    return id ? std::move(*id) : nlohmann::json(nullptr);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string succeeded_but_unshown(std::string_view what) {
  return std::string(what) + " succeeded, but its answer cannot be shown: " + std::string(kAnswerOutOfMemory);
}

template <class Send>
void Responder::answer(bool ok, Send&& send) const {
  try {
    send();
  } catch (const std::bad_alloc&) {
    // The line that found no memory is freed by now; its short stand-in fits.
    const std::string text = !ok                        ? std::string(kAnswerOutOfMemory)
                             : unshown_success_.empty() ? succeeded_but_unshown("the request")
                                                        : unshown_success_;
    // Uses the value sink even when a text sink is set. An exception thrown here is no longer
    // caught and reaches the caller.
    value_(false, nlohmann::ordered_json(text));
  }
}

void Responder::operator()(bool ok, const nlohmann::ordered_json& value) const {
  answer(ok, [&] { value_(ok, value); });
}

void Responder::written(bool ok, std::string_view json_text) const {
  answer(ok, [&] {
    if (text_) {
      text_(ok, json_text);
      return;
    }
    auto value = tarvend::json::parse_ordered(json_text);
    if (!value) {
      value_(false, nlohmann::ordered_json("INTERNAL_ERROR: a written reply is not JSON: " + value.error()));
      return;
    }
    value_(ok, *value);
  });
}

std::string window_not_found(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

std::expected<std::filesystem::path, std::string> xdg_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  // A relative value such as "data" counts as unset; with HOME=/home/u and identifier "app" the
  // result is then /home/u/.local/share/app.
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
  // Independent of the working directory: /opt/x/bin/prog gives /opt/x/bin/resources.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(std::string("unknown path"));
  return exe.parent_path() / "resources";
}

Shell::Shell() : opener_(make_system_opener()) {}

Opener& Shell::opener() { return *opener_; }

void Shell::set_opener(std::shared_ptr<Opener> opener) {
  // Null brings the system opener back. The shell no longer keeps alive a reference taken earlier
  // from opener().
  opener_ = opener ? std::move(opener) : make_system_opener();
}

}  // namespace tarvend::platform

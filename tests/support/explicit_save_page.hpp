#pragma once
// What the page sends to read and save a manuscript outside the managed root: the
// explicit read, and the save that carries the revision that read answered.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "files/markdown_file.hpp"
#include "invoke_driver.hpp"
#include "test_support.hpp"

namespace tarvend::test {

// The arguments of an explicit manuscript read of `path` outside the managed root.
inline nlohmann::json explicit_args(const std::filesystem::path& path) {
  return {{"filePath", path.string()},
          {"expectedPathIdentity", path.string()},
          {"expectedFileName", path.filename().string()},
          {"locationMode", "external"},
          {"configuredRoot", nullptr}};
}

// The explicit save of `path` as `text`, by the page's two requests; the save's answer
// (null when the program ended).
inline nlohmann::json save_explicit(InvokeDriver& program, const std::filesystem::path& path,
                                    const std::string& text) {
  const nlohmann::json read = program.ok("read_explicit_manuscript_file", explicit_args(path));
  nlohmann::json save = explicit_args(path);
  save["expectedRevision"] = read["revision"];
  save["content"] = text;
  return program.call("save_explicit_manuscript_file_atomic", save);
}

// The changes to the environment of a program whose explicit saves, once they hold their
// lock file, wait until `release` names something (at most two minutes).
inline EnvChanges holding_its_save_lock(const std::filesystem::path& release) {
  return {{"TARVEND_FAULT_POINTS", std::string(files::kFaultSaveLockHeld) + "=fail:" + release.string()}};
}

// Sends the explicit save of `path` as `text` to a program started with
// `holding_its_save_lock(release)`, and waits until the save holds its lock file; the
// save's request, answered once `release` names something.
inline int start_held_save(InvokeDriver& program, const std::filesystem::path& path, const std::string& text,
                           const std::filesystem::path& release) {
  const nlohmann::json read = program.ok("read_explicit_manuscript_file", explicit_args(path));
  nlohmann::json save = explicit_args(path);
  save["expectedRevision"] = read["revision"];
  save["content"] = text;
  const int saving = program.request("save_explicit_manuscript_file_atomic", save);
  ends_within([&] { return std::filesystem::exists(release.string() + std::string(fault::kHeldSuffix)); },
              "a save holding its lock file");
  return saving;
}

}  // namespace tarvend::test

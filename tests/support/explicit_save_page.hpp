#pragma once
// What the page sends to read and save a manuscript outside the managed root: the
// explicit read, and the save that carries the revision that read answered.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "invoke_driver.hpp"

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

}  // namespace tarvend::test

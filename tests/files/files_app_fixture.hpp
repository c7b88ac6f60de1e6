#pragma once
// Tests of the file commands that need the whole program around them: an app whose
// runtime paths are selected and whose shared state is registered as at start-up, over
// a copy of the version-61 database that the real start-up made once per test binary
// (template_database). Commands run through the real command table, from any window label.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/startup.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test {

class FilesAppTest : public ::testing::Test {
 protected:
  void SetUp() override;

  app::AppHandle& app() { return app_.app(); }
  // The application data directory (it holds the database file).
  std::filesystem::path data_dir() const;
  // A folder for test files outside the application data directory.
  std::filesystem::path work_dir() const { return app_.data_home() / "work"; }

  app::Reply call(const std::string& name, const nlohmann::json& args, const std::string& window = "main");
  // The answer of a command that must succeed / the text of one that must be refused.
  nlohmann::json ok(const std::string& name, const nlohmann::json& args, const std::string& window = "main");
  std::string err(const std::string& name, const nlohmann::json& args, const std::string& window = "main");

  // A new connection on the database file, foreign keys on: the program's own
  // opener, as a command's.
  store::sqlite::Connection db();
  void exec(const std::string& sql);
  std::int64_t count(const std::string& sql);

  shell::ProcessContext context_ = shell::make_process_context();
  TestApp app_;
};

}  // namespace tarvend::test

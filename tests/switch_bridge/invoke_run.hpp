#pragma once
// One run of tarvend-invoke over request lines on a data home, exactly as the page
// sends them, with the answers kept by request id as the bytes the program wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "invoke_driver.hpp"
#include "store/sqlite.hpp"

namespace tarvend::test::bridge {

inline constexpr const char* kBridge = "reference_owner_formal_switch_bridge";

inline std::filesystem::path database_of(const std::filesystem::path& home) {
  return home / "local.morvik.desktop" / "morvik.sqlite3";
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline store::sqlite::Connection open_database(const std::filesystem::path& home) {
  auto db = store::sqlite::Connection::open(database_of(home).string(), SQLITE_OPEN_READWRITE, 5000);
  EXPECT_TRUE(db) << db.error().message;
  return std::move(*db);
}

// The binding and file references an older recovery names (they must exist).
struct LegacyRecoveryRefs {
  std::string binding = "b1", old_ref = "f-old", default_ref = "f-default", target_ref = "f-target";
};

// One older experiment switch recovery of e1 in `phase`; the drain only counts its phases.
inline void insert_legacy_recovery(store::sqlite::Connection& db, const std::string& phase,
                                   const LegacyRecoveryRefs& refs = {}) {
  ASSERT_TRUE(db.exec(
      "INSERT INTO experiment_manuscript_switch_recoveries (operation_id, owner_type, experiment_id, project_id, "
      "manuscript_channel, phase, binding_id, expected_owner_updated_at, expected_binding_updated_at, "
      "old_current_file_ref_id, old_current_file_ref_updated_at, old_current_path_identity, "
      "old_current_location_mode, default_file_ref_id, default_file_ref_updated_at, default_path_identity, "
      "default_location_mode, target_file_ref_id, target_file_ref_updated_at, target_path_identity, "
      "target_location_mode, outline_replacements_json, experiment_title_snapshot, project_title_snapshot, "
      "tags_json, deterministic_writeback_version, recorded_at, writeback_digest, writeback_byte_length, "
      "old_current_pre_revision, old_current_pre_digest, old_current_expected_post_digest, "
      "target_physical_revision, target_digest, target_byte_length, old_current_file_name, target_file_name, "
      "default_file_name, correlation_id, created_at, updated_at) VALUES ('legacy-1', 'experiment', 'e1', 'p1', "
      "'primary', '" +
      phase +
      "', '" + refs.binding + "', 't', 't', '" + refs.old_ref + "', 't', '/old.md', 'external', '" +
      refs.default_ref + "', 't', '/default.md', 'external', '" + refs.target_ref +
      "', 't', '/target.md', 'external', '[]', 'E', 'P', '[]', 1, 't', 'd', 0, "
      "'rev', 'd', 'd', 'rev', 'd', 0, 'old.md', 'target.md', 'default.md', 'c', 't', 't')"))
      << phase;
}

class InvokeRun {
 public:
  int request(const std::string& command, const nlohmann::json& args) {
    lines_.push_back(
        nlohmann::json{{"id", static_cast<int>(lines_.size()) + 1}, {"cmd", command}, {"args", args}}.dump());
    return static_cast<int>(lines_.size());
  }
  int bridge(const nlohmann::json& request) { return this->request(kBridge, {{"request", request}}); }

  // Runs the program to the end of its input; the test fails unless it exits 0.
  void run(const std::filesystem::path& home) { ASSERT_EQ(run_armed(home, ""), 0) << err_; }

  // The same with fault points armed (TARVEND_FAULT_POINTS); the exit status, -1 when
  // a signal ended the program.
  int run_armed(const std::filesystem::path& home, const std::string& fault_points) {
    std::string input;
    for (const auto& line : lines_) input += line + "\n";
    const ProgramRun run = run_invoke(home, input, {{"TARVEND_FAULT_POINTS", fault_points}});
    err_ = run.err;
    std::istringstream out(run.out);
    std::string line;
    while (std::getline(out, line)) {
      const auto answer = nlohmann::json::parse(line);
      if (!answer.contains("id") || !answer["id"].is_number_integer()) continue;
      // `{"id":N,"ok":` or `{"id":N,"err":`, the value, `}`: keep the value's bytes.
      const bool ok = answer.contains("ok");
      const auto start = line.find(ok ? "\"ok\":" : "\"err\":") + (ok ? 5 : 6);
      answers_[answer["id"].get<int>()] = {ok, line.substr(start, line.size() - start - 1)};
    }
    return run.status;
  }

  bool answered(int id) const { return answers_.contains(id); }

  // The reply's JSON text; the test fails when the request was rejected.
  std::string ok(int id) const {
    if (!answered(id)) {
      ADD_FAILURE() << lines_[id - 1] << " got no answer";
      return "";
    }
    const auto& [is_ok, value] = answers_.at(id);
    EXPECT_TRUE(is_ok) << lines_[id - 1] << " -> " << value;
    return value;
  }
  // The rejection's text.
  std::string err(int id) const {
    if (!answered(id)) {
      ADD_FAILURE() << lines_[id - 1] << " got no answer";
      return "";
    }
    const auto& [is_ok, value] = answers_.at(id);
    EXPECT_FALSE(is_ok) << lines_[id - 1] << " -> " << value;
    return is_ok ? value : nlohmann::json::parse(value).get<std::string>();
  }

 private:
  std::vector<std::string> lines_;
  std::map<int, std::pair<bool, std::string>> answers_;
  std::string err_;
};

}  // namespace tarvend::test::bridge

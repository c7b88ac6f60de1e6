#pragma once
// A journal on a database file made by the real start-up, with a frozen clock, a
// folder for Save As targets and helpers that bring a row to a stage through the real
// moves. The journal's operations run on the fixture's env; the commands run through
// the real command table on the fixture's app handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fake_clock.hpp"
#include "save_as_page.hpp"
#include "save_as/journal_env.hpp"
#include "save_as/record.hpp"
#include "save_as/transitions.hpp"
#include "store/db.hpp"
#include "store/sqlite.hpp"
#include "template_database.hpp"
#include "test_support.hpp"

namespace tarvend::test::save_as_journal {

namespace sa = ::tarvend::save_as;
namespace sqlite = ::tarvend::store::sqlite;
using nlohmann::json;

inline constexpr std::int64_t kStartMs = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z
inline constexpr const char* kProducer = "00000000-0000-4000-8000-0000000000a1";
inline constexpr const char* kSuccessor = "00000000-0000-4000-8000-0000000000b2";

// The expectation the page sends for a row it read back (as JSON).
json expectation_json(const json& record);

// The page's later steps of a Save As, each sent through `call` as the page sends them
// (with start_save_as, its whole walk, shared by the tests and the benchmark).
// The row moved by the transition intent `intent`.
json move_save_as(const PageCall& call, const json& row, const std::string& intent);

// A Save As started, written by D1, registered by D2, its candidate opened in an editor
// session and its row moved to p4_presentation_pending: the custody receipt the
// activation answered, and the row as the last move answered it.
struct AtPresentation {
  json held;
  json operation;
};
AtPresentation to_presentation(const PageCall& call, const std::filesystem::path& target, const std::string& id,
                               const std::string& text, const std::string& source_id, const std::string& source_key);

// The presentation completed for `operation`, a row at p4_presentation_pending, with
// its custody read back: the finalization row.
json present_save_as(const PageCall& call, const json& operation);

// The finalization of a presented row requested for mount "mount-1" and claimed by the
// running process: the claimed row.
json claim_finalization(const PageCall& call, const json& presented);

// The lifecycle decision the page records for a claimed finalization row: its receipt
// carries the row's request, mount and candidate, and the decision taken.
json lifecycle_decision_input(const json& row, const std::string& decision);
json decide_lifecycle(const PageCall& call, const json& row, const std::string& decision);

// The candidate's custody read back and handed to `next`.
json transfer_custody(const PageCall& call, const std::string& id, const std::string& next);

// The finalization's closing input for a row whose lifecycle installed its candidate.
json finalization_input(const json& installed);

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a new connection of its own on the fixture's file, with foreign keys on and
  // the given busy wait.
  sa::JournalEnv env(int busy_timeout_ms = store::kBusyTimeoutMs) const;
  sqlite::Connection open(int busy_timeout_ms = store::kBusyTimeoutMs) const;
  void exec(std::string_view sql) const;
  // Inserts a row of another subsystem's table with only the values a test cares about:
  // every other required column gets 'x', checks and foreign keys aside.
  void insert_required(const std::string& table, const std::map<std::string, std::string>& values) const;
  std::int64_t count(std::string_view sql) const;

  // The text a Save As freezes and where it goes: `<folder>/<id>.md`.
  std::filesystem::path target_path(const std::string& id) const;
  // A canonical create record for `text` aimed at target_path(id), made by `generation`.
  sa::SaveAsOperationRecord fresh_record(const std::string& id, const std::string& text = "# Draft\n",
                                         const std::string& generation = kProducer) const;
  sa::SaveAsOperationRecord create(const sa::SaveAsOperationRecord& record);
  sa::SaveAsOperationRecord create(const std::string& id, const std::string& text = "# Draft\n");
  sa::SaveAsOperationRecord move(const sa::SaveAsOperationRecord& row, const sa::SaveAsOperationMutation& mutation);
  sa::SaveAsOperationRecord row(const std::string& id) const;
  // Writes the target file as D1 would and confirms D1 with its true proof.
  sa::SaveAsOperationRecord d1_confirmed(const std::string& id, const std::string& text = "# Draft\n");
  // A bare D2 left by the producer: d1_confirmed, then d2_commit_unknown.
  sa::SaveAsOperationRecord bare_d2(const std::string& id, const std::string& text = "# Draft\n");
  // The D1 proof of the file now at the row's target.
  sa::ConfirmD1 proof_of(const sa::SaveAsOperationRecord& row) const;

  FixedRepositoryUtcClock clock_{kStartMs};
  TempDir dir_;
  std::filesystem::path db_path_;
  std::filesystem::path folder_;
};

}  // namespace tarvend::test::save_as_journal

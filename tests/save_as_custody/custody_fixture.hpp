#pragma once
// A Save As brought through the journal's real moves to the point a test needs, and
// the custody, finalization and recovery steps after it, on the journal fixture's
// database file with its frozen clock. Each helper expects its step to succeed.
#include <gtest/gtest.h>

#include <string>

#include "journal_fixture.hpp"
#include "save_as_custody/custody.hpp"
#include "save_as_custody/decisions.hpp"
#include "save_as_custody/finalization.hpp"
#include "save_as_custody/recovery.hpp"

namespace tarvend::test::save_as_custody_flow {

namespace sa = ::tarvend::save_as;
namespace sc = ::tarvend::save_as_custody;
using save_as_journal::kProducer;
using save_as_journal::kStartMs;
using save_as_journal::kSuccessor;

// The value of an outcome that must have succeeded.
template <class T>
T must(const sc::Outcome<T>& outcome, const char* what = "") {
  EXPECT_TRUE(outcome) << what << ": " << (outcome ? "" : outcome.error().text);
  if (!outcome) throw std::runtime_error(std::string("step failed: ") + what);
  return *outcome;
}

// The refusal text of an outcome that must have failed.
template <class T>
std::string refusal(const sc::Outcome<T>& outcome) {
  EXPECT_FALSE(outcome);
  return outcome ? std::string("<accepted>") : outcome.error().text;
}

class CustodyFlow : public save_as_journal::JournalTest {
 protected:
  // Moves the database file and the target folder to memory where the machine has a
  // memory file system: every step of these tests commits, and a synced commit on a
  // disk costs far more than the step itself.
  void SetUp() override;
  void TearDown() override;

  // The journal row registered at D2 and moved to r3_activation_pending.
  sa::SaveAsOperationRecord r3(const std::string& id);
  // r3, then a planned receipt for consumer "consumer-1".
  sc::CandidateCustodyRecord planned(const std::string& id);
  // planned, then activated in session "handle-1", generation 1.
  sc::CandidateCustodyRecord activated(const std::string& id);
  // activated, and the journal row moved on to p4_presentation_pending.
  sc::CandidateCustodyRecord at_p4(const std::string& id);
  // at_p4, then the presentation accepted (permit "permit-<id>").
  sc::SaveAsFinalizationRecord presented(const std::string& id);
  // presented, then the request issued for mount "mount-1".
  sc::SaveAsFinalizationRecord requested(const std::string& id);
  // requested, then claimed by `generation` with claim generation 1.
  sc::SaveAsFinalizationRecord claimed(const std::string& id, const std::string& generation = kProducer);

  sc::RecordPresentationCompletedInput presentation_of(const std::string& id);
  sc::IssueFinalizationRequestInput request_of(const sc::SaveAsFinalizationRecord& row);
  // A decision receipt that proves `decision` on the row's request. Decision and
  // install ids are unique across operations: empty ones become "decision-<id>" and
  // "install-<id>".
  sc::LifecycleDecisionReceipt receipt_for(const sc::SaveAsFinalizationRecord& row, const std::string& decision,
                                           std::string decision_id = "", std::string install_id = "");
  sc::SaveAsFinalizationRecord decide(const sc::SaveAsFinalizationRecord& row, const std::string& decision);
  sc::CandidateCustodyRecord transfer(const sc::CandidateCustodyRecord& receipt, const std::string& next);
  // A finalization claimed and installed, its custody with the outputs lifecycle.
  sc::SaveAsFinalizationRecord installed(const std::string& id);

  sc::CandidateCustodyRecord custody(const std::string& id);
  sc::SaveAsFinalizationRecord finalization(const std::string& id);

 private:
  std::filesystem::path memory_dir_;
};

}  // namespace tarvend::test::save_as_custody_flow

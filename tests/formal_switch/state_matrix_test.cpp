/*
 * Checks the recovery state matrix, the SQL conditions generated from it and the embedded encoding
 * registry against literal expectations. Negative document cases patch one fragment of the shipped
 * text in memory and pass the copy to parse_matrix() or validate_registry_text(), while transition
 * cases hand two MatrixState values to validate_transition(). Where a table mixes accepted and
 * refused rows, error_of() turns the result into one string, so both kinds share a comparison. The
 * generated SQL is pinned by exact length plus selected fragments, so a deliberate change to the
 * matrix has to be carried into those numbers too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formal_switch/registry.hpp"
#include "formal_switch/state_matrix.hpp"

using namespace tarvend::formal_switch;

namespace {

// The first four parameters are plain strings, so the compiler can't catch two of them swapped:
// the order is phase, settlement, db, activation. Leaving out the last gives a state with no
// terminal code, which is different from one with an empty code.
MatrixState state(std::string phase, std::string settlement, std::string db, std::string activation,
                  std::optional<std::string> terminal = std::nullopt) {
  return MatrixState{std::move(phase), std::move(settlement), std::move(db), std::move(activation),
                     std::move(terminal)};
}

// Changes the first occurrence only. A fragment that is not found fails the running test and
// leaves the text as it was, so a case can't quietly go on to test an unpatched document.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Lets a table row expect success and refusal through the same comparison.
std::string error_of(const tarvend::Result<void>& r) { return r ? std::string("ok") : r.error(); }

}  // namespace

TEST(RecoveryStateMatrix, ShippedDocumentLoadsWithItsInitialState) {
  // The streamed second load runs only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(load_matrix()) << load_matrix().error();
  auto initial = initial_state();
  ASSERT_TRUE(initial);
  EXPECT_EQ(*initial, state("prepared", "UNKNOWN", "NOT_APPLIED", "PENDING"));
  EXPECT_TRUE(validate_state(*initial));
  // Same four values as the accepted initial state; the added terminal code alone makes it
  // invalid.
  EXPECT_EQ(error_of(validate_state(state("prepared", "UNKNOWN", "NOT_APPLIED", "PENDING", "RESOLVED"))),
            "INVALID_TRANSITION_STATE");
}

TEST(RecoveryStateMatrix, TransitionsFollowTheMatrixAndItsMutationPhases) {
  // Fixes everything but the settlement outcome, so rows using it differ in that one value.
  const auto settled = [](const char* s) { return state("settlement_complete", s, "NOT_APPLIED", "PENDING"); };
  struct Case {
    const char* what;
    MatrixState from;
    MatrixState to;
    const char* expected;
  };
  // The codes separate three kinds of refusal: a state that is invalid by itself, a step the
  // matrix lacks, and a permitted step that changes an outcome it must keep. For example,
  // settlement_complete to db_pending with APPLIED turned into ALREADY_APPLIED gives the
  // settlement delta code, although db and activation stay the same. The last two rows share their
  // target, so their different codes come from the source: the blocked one is a valid state with
  // no such way out, the contained one is not a valid state.
  const std::vector<Case> cases = {
      {"settlement only from settlement_started", state("prepared", "UNKNOWN", "NOT_APPLIED", "PENDING"),
       settled("APPLIED"), "INVALID_TRANSITION"},
      {"prepared may set NOT_REQUIRED", state("prepared", "UNKNOWN", "NOT_APPLIED", "PENDING"), settled("NOT_REQUIRED"),
       "ok"},
      {"settlement_complete keeps settlement", settled("APPLIED"),
       state("db_pending", "ALREADY_APPLIED", "NOT_APPLIED", "PENDING"), "INVALID_SETTLEMENT_OUTCOME_DELTA"},
      {"db_complete keeps db", state("db_complete", "APPLIED", "COMMITTED", "PENDING"),
       state("activation_pending", "APPLIED", "ALREADY_COMMITTED", "PENDING"), "INVALID_DB_OUTCOME_DELTA"},
      {"resolve", state("activation_pending", "APPLIED", "COMMITTED", "PENDING"),
       state("resolved", "APPLIED", "COMMITTED", "APPLIED", "RESOLVED"), "ok"},
      {"resolved needs its code", state("activation_pending", "APPLIED", "COMMITTED", "PENDING"),
       state("resolved", "APPLIED", "COMMITTED", "APPLIED"), "INVALID_TRANSITION_STATE"},
      {"activation_pending may block with UNKNOWN", state("activation_pending", "APPLIED", "COMMITTED", "PENDING"),
       state("blocked", "APPLIED", "COMMITTED", "UNKNOWN", "BLOCKED_MANUAL_ADJUDICATION_REQUIRED"), "ok"},
      {"no way out of blocked", state("blocked", "UNKNOWN", "NOT_APPLIED", "PENDING", "BLOCKED_MANUAL_ADJUDICATION_REQUIRED"),
       state("cancelled_safe", "UNKNOWN", "NOT_APPLIED", "PENDING", "CANCELLED_SAFE"), "INVALID_TRANSITION"},
      {"invalid from-state", state("contained", "APPLIED", "NOT_APPLIED", "PENDING", "CONTAINED_CONTINUATION_BLOCKED"),
       state("cancelled_safe", "UNKNOWN", "NOT_APPLIED", "PENDING", "CANCELLED_SAFE"), "INVALID_TRANSITION_STATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(error_of(validate_transition(c.from, c.to)), c.expected);
  }
}

TEST(RecoveryStateMatrix, BrokenDocumentsFailWithTheirRule) {
  const std::string shipped(recovery_state_matrix_json());
  // Has to match the shipped text byte for byte, spaces included, because replaced() searches for
  // it literally. The two raw literals join into one line without a break.
  const std::string first_transition =
      R"({"from": "prepared", "to": "settlement_started", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"], )"
      R"("activation": ["PENDING"], "terminalCode": null, "effectPermission": "NONE"})";
  struct Case {
    const char* what;
    std::string text;
    // A prefix, because the JSON code ends in a colon and is followed by details of what went
    // wrong.
    std::string expected_prefix;
  };
  // The edits keep the JSON well formed except for the trailing text, so the other codes come from
  // the matrix rules and not from the parser. The duplicate row writes the same transition twice
  // with a comma between. A missing key is reported under the JSON code, whereas a present key
  // with the wrong value gets the identity code. Reversing the slot codes is refused too, so their
  // order counts as well as their membership.
  const std::vector<Case> cases = {
      {"empty effect permission",
       replaced(shipped, first_transition, replaced(first_transition, "\"NONE\"", "\"\"")),
       "FORMAL_SWITCH_STATE_MATRIX_PHASE_INVALID"},
      {"duplicate pair", replaced(shipped, first_transition, first_transition + ",\n    " + first_transition),
       "FORMAL_SWITCH_STATE_MATRIX_TRANSITION_INVALID"},
      {"slot codes reversed",
       replaced(shipped, R"("slotReleasingTerminalCodes": ["RESOLVED", "CANCELLED_SAFE"])",
                R"("slotReleasingTerminalCodes": ["CANCELLED_SAFE", "RESOLVED"])"),
       "FORMAL_SWITCH_STATE_MATRIX_TERMINAL_INVALID"},
      {"trailing text", shipped + "x", "FORMAL_SWITCH_STATE_MATRIX_INVALID_JSON:"},
      {"missing key", replaced(shipped, R"("matrixVersion": 1,)", ""), "FORMAL_SWITCH_STATE_MATRIX_INVALID_JSON:"},
      {"wrong version", replaced(shipped, R"("matrixVersion": 1,)", R"("matrixVersion": 2,)"),
       "FORMAL_SWITCH_STATE_MATRIX_IDENTITY_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_matrix(c.text);
    ASSERT_FALSE(parsed);
    // Searching backwards from position 0 can match only at the start, so the result is 0 exactly
    // when the error begins with the prefix.
    EXPECT_EQ(parsed.error().rfind(c.expected_prefix, 0), 0u) << parsed.error();
  }
}

TEST(StateGuards, GeneratedConditionsMatchTheMatrix) {
  EXPECT_EQ(quoted(""), "''");
  // A single quote would end an SQL literal, so it is doubled inside one.
  EXPECT_EQ(quoted("it's"), "'it''s'");
  EXPECT_EQ(in_list({"PENDING"}), "'PENDING'");
  // Absence needs IS NULL, since a comparison with = NULL is not true in SQL even for a null
  // column.
  EXPECT_EQ(terminal_sql("NEW.terminal_code", std::nullopt), "NEW.terminal_code IS NULL");

  auto valid_state = valid_state_sql("");
  ASSERT_TRUE(valid_state);
  // The exact length catches changes in the middle of the text that the prefix check below does
  // not reach.
  EXPECT_EQ(valid_state->size(), 3843u);
  EXPECT_EQ(valid_state->rfind("((phase='prepared' AND settlement_outcome='UNKNOWN' AND", 0), 0u);
  // Alternatives are joined by one separator fewer than there are alternatives, so 18 hits mean 19
  // alternatives as long as none contains an OR of its own.
  std::size_t ors = 0;
  for (auto at = valid_state->find(" OR "); at != std::string::npos; at = valid_state->find(" OR ", at + 1)) ++ors;
  EXPECT_EQ(ors, 18u);

  auto valid_transition = valid_transition_sql();
  ASSERT_TRUE(valid_transition);
  EXPECT_EQ(valid_transition->size(), 6400u);
  // Leaving prepared ties db and activation to their OLD values but not settlement, which is the
  // outcome this phase may change.
  EXPECT_EQ(valid_transition->rfind(
                "((OLD.phase='prepared' AND (NEW.phase='settlement_started' AND NEW.settlement_outcome IN "
                "('UNKNOWN') AND NEW.db_outcome IN ('NOT_APPLIED') AND NEW.activation_outcome IN ('PENDING') AND "
                "NEW.terminal_code IS NULL) AND NEW.db_outcome=OLD.db_outcome AND "
                "NEW.activation_outcome=OLD.activation_outcome) OR ",
                0),
            0u);
  // Here settlement and db are tied and activation is free, so PENDING can become APPLIED on the
  // way to resolved.
  EXPECT_NE(valid_transition->find(
                "(OLD.phase='activation_pending' AND (NEW.phase='resolved' AND NEW.settlement_outcome IN "
                "('NOT_REQUIRED','APPLIED','ALREADY_APPLIED') AND NEW.db_outcome IN ('COMMITTED','ALREADY_COMMITTED') "
                "AND NEW.activation_outcome IN ('APPLIED','ALREADY_ACTIVE') AND NEW.terminal_code='RESOLVED') AND "
                "NEW.settlement_outcome=OLD.settlement_outcome AND NEW.db_outcome=OLD.db_outcome)"),
            std::string::npos);
  // The IS NULL half is needed because NULL NOT IN (...) yields NULL rather than true, which would
  // drop unfinished rows.
  EXPECT_EQ(unresolved_slot_predicate_sql().value_or(""),
            "(terminal_code IS NULL OR terminal_code NOT IN ('RESOLVED','CANCELLED_SAFE'))");
}

TEST(EncodingRegistry, EmbeddedRegistryAgreesAndChangesAreCaught) {
  EXPECT_EQ(error_of(validate_normative_registry()), "ok");
  const std::string shipped(normative_registry_json());
  struct Case {
    const char* what;
    std::string text;
    const char* expected;
  };
  // Reordering reviewType is refused although its members are unchanged, while a changed bomState
  // passes: that enumeration is not compared. Both tag rows name map, the entry whose number was
  // edited, even when the new number repeats 49. The last row cuts the text after 40 characters,
  // leaving the JSON unfinished.
  const std::vector<Case> cases = {
      {"map tag", replaced(shipped, R"("map": 50)", R"("map": 51)"), "CANONICAL_REGISTRY_TAG_MISMATCH:map"},
      {"repeated tag", replaced(shipped, R"("map": 50)", R"("map": 49)"), "CANONICAL_REGISTRY_TAG_MISMATCH:map"},
      {"review types reordered",
       replaced(shipped, R"("reviewType": ["stage", "periodic", "experiment_comparison", "literature_comparison", "custom"])",
                R"("reviewType": ["custom", "stage", "periodic", "experiment_comparison", "literature_comparison"])"),
       "CANONICAL_REGISTRY_ENUM_MISMATCH:reviewType"},
      {"other enumeration changed", replaced(shipped, R"("bomState": ["ABSENT", "UTF8_BOM"])", R"("bomState": ["X"])"),
       "ok"},
      {"identity", replaced(shipped, R"("registryId": "CanonicalEnvelopeEncodingV1")", R"("registryId": "V2")"),
       "CANONICAL_REGISTRY_IDENTITY_MISMATCH"},
      {"field renamed", replaced(shipped, R"({"name": "ownerId")", R"({"name": "ownerID")"),
       "CANONICAL_REGISTRY_ROOT_FIELD_MISMATCH"},
      {"not json", shipped.substr(0, 40), "CANONICAL_REGISTRY_INVALID_JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(validate_registry_text(c.text)), c.expected);
  }
}

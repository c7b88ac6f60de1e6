#pragma once
// The one writer of an operation's state: a compare-and-set on its row that checks
// the caller's expected phase, revision and payload digest, checks the move against
// the recovery state matrix, writes the new state with the revision raised by one and
// reads the row back. Beside it: the shortcut that parks an operation as contained
// or blocked, and the listing of the operations that still hold an owner channel's
// unresolved slot. All run on the caller's connection and open no transaction.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "formal_switch/attempt_metadata.hpp"
#include "formal_switch/operation_store.hpp"
#include "formal_switch/state_matrix.hpp"
#include "store/sqlite.hpp"

namespace tarvend::formal_switch {

struct PhaseCasFailure {
  enum class Kind {
    NotFound,
    PhaseConflict,
    RevisionConflict,
    PayloadIntegrityConflict,
    TerminalConflict,
    InvalidTransition,
    Persistence,  // a store failure, an attempt-metadata encoding failure, or no row changed
  };
  Kind kind;
  std::string text;  // Persistence only

  // The variant's name, or Persistence("text") with backslash escapes; callers embed it.
  std::string debug_text() const;
  bool operator==(const PhaseCasFailure&) const = default;
};

using PhaseCasResult = std::expected<FormalSwitchOperationRecord, PhaseCasFailure>;

// What the caller expects of the stored row and what it asks to write.
struct PhaseAdvance {
  std::string operation_id;
  std::string expected_phase;
  std::int64_t expected_phase_revision = 0;
  Bytes32 expected_payload_sha256{};
  FormalSwitchOperationState next;
  std::optional<FormalSwitchAttemptMetadataV1> attempt_metadata;
  std::optional<std::string> last_error_code;
  std::optional<std::string> diagnostic_summary;
  std::int64_t now_epoch_ms = 0;
};

PhaseCasResult advance_phase_cas(store::sqlite::Connection& db, const PhaseAdvance& advance);

// Moves to contained (terminal code "CONTAINED_CONTINUATION_BLOCKED") when `contained`
// is set, else to blocked ("BLOCKED_MANUAL_ADJUDICATION_REQUIRED"), keeping the three
// outcome texts given; whether that move is allowed is the matrix's decision.
struct Outcomes {
  std::string settlement;
  std::string db;
  std::string activation;
};
PhaseCasResult mark_contained_or_blocked_cas(store::sqlite::Connection& db, std::string_view operation_id,
                                             std::string_view expected_phase, std::int64_t expected_phase_revision,
                                             const Bytes32& expected_payload_sha256, bool contained,
                                             const Outcomes& keep, std::int64_t now_epoch_ms);

// One operation that holds its owner channel's unresolved slot.
struct FormalSwitchOperationSummaryV1 {
  std::string operation_id;
  std::string owner_type;
  std::string owner_id;
  std::string manuscript_channel;
  std::string entry_kind;
  std::string owner_subtype;
  std::string phase;
  std::int64_t phase_revision = 0;
  std::optional<std::string> terminal_code;
};

// Ordered by creation time, then operation id; any failure is the store's text alone.
Result<std::vector<FormalSwitchOperationSummaryV1>> read_unresolved_operation_summaries(store::sqlite::Connection& db);

}  // namespace tarvend::formal_switch

/*
 * Moves a stored switch operation from one phase to the next only while the row still looks as the
 * caller believes. advance_phase_cas checks the row it reads first, so that a refusal can be named
 * precisely, and the UPDATE repeats phase, revision and digest in its WHERE clause, so that a
 * write coming in between leaves no row to match. A second read then supplies either the new
 * record or the reason nothing changed. mark_contained_or_blocked_cas only fills in a PhaseAdvance
 * for the same path, while the summary listing is a separate read of the same table.
 */
#include "formal_switch/phase_cas.hpp"

#include <sqlite3.h>

namespace tarvend::formal_switch {

using store::sqlite::Connection;
namespace {

using CasKind = PhaseCasFailure::Kind;

PhaseCasResult cas_failure(CasKind kind, std::string text = {}) {
  return std::unexpected(PhaseCasFailure{kind, std::move(text)});
}

// The statement raises the revision itself, and ?13 pins the value it starts from: a caller
// expecting revision 4 leaves 5 behind, and a second caller still expecting 4 matches nothing.
// Parameters 1 to 10 are the written values and 11 to 14 the expectations; the numbers must stay
// in step with the binds in write_advance.
constexpr std::string_view kAdvanceSql =
    "UPDATE formal_switch_operations SET phase=?1,phase_revision=phase_revision+1,\n"
    "settlement_outcome=?2,db_outcome=?3,activation_outcome=?4,terminal_code=?5,\n"
    "last_error_code=?6,last_diagnostic_summary=?7,attempt_metadata=?8,\n"
    "updated_at_epoch_ms=?9,resolved_at_epoch_ms=?10\n"
    "WHERE operation_id=?11 AND phase=?12 AND phase_revision=?13 AND payload_sha256=?14";

// These two phases make write_advance set resolved_at_epoch_ms; a move to any other phase,
// contained and blocked included, writes NULL there.
bool releases_slot(std::string_view phase) { return phase == "resolved" || phase == "cancelled_safe"; }

// A stored digest that exact_digest cannot turn into a Bytes32 counts as a mismatch, not as an
// error of its own.
bool holds_digest(const FormalSwitchOperationRecord& r, const Bytes32& expected) {
  const auto stored = exact_digest(r.payload_sha256);
  return stored && *stored == expected;
}

// An absent text is bound as NULL, and the UPDATE sets the column either way, so an advance
// without an error code or summary clears what an earlier one stored.
store::sqlite::Result<void> bind_optional_text(store::sqlite::Statement& stmt, int index,
                                               const std::optional<std::string>& text) {
  return text ? stmt.bind_text(index, *text) : stmt.bind_null(index);
}

// The UPDATE with its 14 parameters; the number of changed rows or the store's text.
Result<std::int64_t> write_advance(Connection& db, const PhaseAdvance& a, const std::optional<Bytes>& metadata) {
  auto stmt = db.prepare(kAdvanceSql);
  if (!stmt) return fail(stmt.error().message);
  const auto& next = a.next;
  // Each bind runs only if the one before it succeeded, so the first failure skips the rest, the
  // run included, and its message is the one returned.
  auto bound = stmt->bind_text(1, next.phase);
  if (bound) bound = stmt->bind_text(2, next.settlement_outcome);
  if (bound) bound = stmt->bind_text(3, next.db_outcome);
  if (bound) bound = stmt->bind_text(4, next.activation_outcome);
  if (bound) bound = bind_optional_text(*stmt, 5, next.terminal_code);
  if (bound) bound = bind_optional_text(*stmt, 6, a.last_error_code);
  if (bound) bound = bind_optional_text(*stmt, 7, a.diagnostic_summary);
  if (bound) bound = metadata ? stmt->bind_blob(8, *metadata) : stmt->bind_null(8);
  if (bound) bound = stmt->bind_int(9, a.now_epoch_ms);
  if (bound) bound = releases_slot(next.phase) ? stmt->bind_int(10, a.now_epoch_ms) : stmt->bind_null(10);
  if (bound) bound = stmt->bind_text(11, a.operation_id);
  if (bound) bound = stmt->bind_text(12, a.expected_phase);
  if (bound) bound = stmt->bind_int(13, a.expected_phase_revision);
  if (bound) bound = stmt->bind_blob(14, a.expected_payload_sha256);
  if (bound) bound = stmt->run();
  if (!bound) return fail(bound.error().message);
  // Read straight after the run, because SQLite's change count belongs to the latest write on the
  // connection. Zero is not an error here; advance_phase_cas explains it from the second read.
  return db.changes();
}

// The row read again: Persistence on a read error, NotFound when it is gone.
PhaseCasResult reread_operation(Connection& db, std::string_view operation_id) {
  auto row = read_operation(db, operation_id);
  if (!row) return cas_failure(CasKind::Persistence, row.error());
  if (!*row) return cas_failure(CasKind::NotFound);
  return std::move(**row);
}

}  // namespace

std::string PhaseCasFailure::debug_text() const {
  switch (kind) {
    case CasKind::NotFound:
      return "NotFound";
    case CasKind::PhaseConflict:
      return "PhaseConflict";
    case CasKind::RevisionConflict:
      return "RevisionConflict";
    case CasKind::PayloadIntegrityConflict:
      return "PayloadIntegrityConflict";
    case CasKind::TerminalConflict:
      return "TerminalConflict";
    case CasKind::InvalidTransition:
      return "InvalidTransition";
    case CasKind::Persistence:
      break;
  }
  std::string out = "Persistence(\"";
  // Taken as unsigned so that bytes from 0x80 up cannot turn negative and fall under the 0x20
  // test; they pass through unchanged, which keeps UTF-8 text whole.
  for (const unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kDigits[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kDigits[c >> 4];
          out += kDigits[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\")";
}

PhaseCasResult advance_phase_cas(Connection& db, const PhaseAdvance& a) {
  auto stored = reread_operation(db, a.operation_id);
  if (!stored) return stored;
  // The payload comes first: the state columns are judged only on a row whose payload verifies and
  // carries the digest the caller expects.
  if (!verify_payload_integrity(*stored)) return cas_failure(CasKind::PayloadIntegrityConflict);
  if (!holds_digest(*stored, a.expected_payload_sha256)) return cas_failure(CasKind::PayloadIntegrityConflict);
  // A terminal code closes this path whatever the target state, so a caller whose phase is stale
  // as well gets TerminalConflict.
  if (stored->state.terminal_code) return cas_failure(CasKind::TerminalConflict);
  if (stored->state.phase != a.expected_phase) return cas_failure(CasKind::PhaseConflict);
  if (stored->phase_revision != a.expected_phase_revision) return cas_failure(CasKind::RevisionConflict);
  if (!validate_transition(stored->state, a.next)) return cas_failure(CasKind::InvalidTransition);
  std::optional<Bytes> metadata;
  // Encoded before the UPDATE, so a failure here leaves the row as it was. Without metadata the
  // column is set to NULL.
  if (a.attempt_metadata) {
    auto encoded = encode_attempt_metadata(*a.attempt_metadata);
    if (!encoded) return cas_failure(CasKind::Persistence, encoded.error());
    metadata = std::move(*encoded);
  }

  auto changed = write_advance(db, a, metadata);
  if (!changed) return cas_failure(CasKind::Persistence, changed.error());
  auto after = reread_operation(db, a.operation_id);
  if (!after) return after;
  if (*changed == 1) {
    // The new state is already written when this check runs, so a payload conflict returned from
    // here does not mean that the row was left alone.
    if (!verify_payload_integrity(*after)) return cas_failure(CasKind::PayloadIntegrityConflict);
    return after;
  }
  // Nothing changed: say which expectation no longer holds.
  if (after->state.terminal_code) return cas_failure(CasKind::TerminalConflict);
  if (after->state.phase != a.expected_phase) return cas_failure(CasKind::PhaseConflict);
  if (after->phase_revision != a.expected_phase_revision) return cas_failure(CasKind::RevisionConflict);
  if (!holds_digest(*after, a.expected_payload_sha256)) return cas_failure(CasKind::PayloadIntegrityConflict);
  // The second read meets every expectation although the UPDATE matched no row, so no conflict
  // kind fits and a fixed text is returned as Persistence.
  return cas_failure(CasKind::Persistence, "FORMAL_SWITCH_PHASE_CAS_FAILED");
}

PhaseCasResult mark_contained_or_blocked_cas(Connection& db, std::string_view operation_id,
                                             std::string_view expected_phase, std::int64_t expected_phase_revision,
                                             const Bytes32& expected_payload_sha256, bool contained,
                                             const Outcomes& keep, std::int64_t now_epoch_ms) {
  PhaseAdvance a;
  a.operation_id = operation_id;
  a.expected_phase = expected_phase;
  a.expected_phase_revision = expected_phase_revision;
  a.expected_payload_sha256 = expected_payload_sha256;
  // Error code, summary and metadata stay unset in the advance, so parking an operation writes
  // NULL to those three columns.
  a.next =
      FormalSwitchOperationState{contained ? "contained" : "blocked", keep.settlement, keep.db, keep.activation,
                                 contained ? "CONTAINED_CONTINUATION_BLOCKED" : "BLOCKED_MANUAL_ADJUDICATION_REQUIRED"};
  a.now_epoch_ms = now_epoch_ms;
  return advance_phase_cas(db, a);
}

Result<std::vector<FormalSwitchOperationSummaryV1>> read_unresolved_operation_summaries(Connection& db) {
  auto predicate = unresolved_slot_predicate_sql();
  if (!predicate) return std::unexpected(predicate.error());
  auto stmt = db.prepare(
      "SELECT operation_id,owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype,phase,phase_revision,"
      "terminal_code FROM formal_switch_operations WHERE " +
      *predicate + " ORDER BY created_at_epoch_ms,operation_id");
  if (!stmt) return fail(stmt.error().message);
  std::vector<FormalSwitchOperationSummaryV1> out;
  // A failed step or a wrongly typed row drops the rows gathered so far, so callers never get a
  // partial list; no matching row gives an empty one.
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error().message);
    if (!*row) return out;
    // Each column must hold its field's type; the first row that does not ends the call.
    for (int i = 0; i < 9; ++i) {
      const int type = stmt->column_type(i);
      // Index 7 is phase_revision, the one integer; index 8 is terminal_code, the one column that
      // may be NULL. SQLite converts on reading, so without the test a revision stored as the text
      // 'abc' would come out as 0.
      const bool ok = i == 7 ? type == SQLITE_INTEGER : (type == SQLITE_TEXT || (i == 8 && type == SQLITE_NULL));
      if (!ok) return fail("column " + stmt->column_name(i) + " of an unresolved operation has the wrong type");
    }
    out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                   stmt->column_text(4), stmt->column_text(5), stmt->column_text(6), stmt->column_int(7),
                   stmt->column_optional_text(8)});
  }
}

}  // namespace tarvend::formal_switch

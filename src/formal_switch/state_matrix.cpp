/*
 * Holds the recovery state matrix as embedded JSON and turns it into two matching guards:
 * in-memory checks on states and moves, and SQL predicates for the same rules. The text goes
 * through parse_matrix, which copies it into record types and hands them to validate_matrix, and
 * load_matrix keeps the result, good or failed, for the life of the process. The public checks and
 * SQL builders start from that one shared result and pass its load error on unchanged. The `_in`
 * forms take the matrix as an argument, so they also work on one that was never loaded here. A
 * change to how a state or move is judged has to be made on both sides, in validate_state_in and
 * validate_transition_in and in the SQL builders.
 */
#include "formal_switch/state_matrix.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace tarvend::formal_switch {

namespace {

// Each transition row describes the state after the move: `settlement`, `db` and `activation` list
// the outcomes allowed on arrival in `to`, and `terminalCode` is the exact code held there, null
// meaning none. validate_matrix pins the phase names and their order, the terminal flags, the
// slot-releasing codes and the mutation phases, so an edit to those here fails at load unless the
// checks change with it.
constexpr std::string_view kMatrix = R"json({
  "matrixId": "FormalSwitchRecoveryStateMatrixV1",
  "matrixVersion": 1,
  "initial": {"phase": "prepared", "settlementOutcome": "UNKNOWN", "dbOutcome": "NOT_APPLIED", "activationOutcome": "PENDING", "terminalCode": null},
  "terminalCodes": ["CONTAINED_CONTINUATION_BLOCKED", "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "RESOLVED", "CANCELLED_SAFE"],
  "slotReleasingTerminalCodes": ["RESOLVED", "CANCELLED_SAFE"],
  "phases": [
    {"name": "prepared", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "settlement_started", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "settlement_complete", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "db_pending", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "db_complete", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "activation_pending", "terminal": false, "occupiesUnresolvedSlot": true},
    {"name": "contained", "terminal": true, "occupiesUnresolvedSlot": true},
    {"name": "blocked", "terminal": true, "occupiesUnresolvedSlot": true},
    {"name": "resolved", "terminal": true, "occupiesUnresolvedSlot": false},
    {"name": "cancelled_safe", "terminal": true, "occupiesUnresolvedSlot": false}
  ],
  "settlementOutcomes": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED", "UNKNOWN"],
  "dbOutcomes": ["NOT_APPLIED", "COMMITTED", "ALREADY_COMMITTED", "UNKNOWN"],
  "activationOutcomes": ["PENDING", "APPLIED", "ALREADY_ACTIVE", "UNKNOWN"],
  "outcomeMutationPhases": {"settlementOutcome": ["prepared", "settlement_started"], "dbOutcome": ["db_pending"], "activationOutcome": ["activation_pending"]},
  "transitions": [
    {"from": "prepared", "to": "settlement_started", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": null, "effectPermission": "NONE"},
    {"from": "prepared", "to": "settlement_complete", "settlement": ["NOT_REQUIRED"], "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": null, "effectPermission": "NO_SETTLEMENT_EFFECT"},
    {"from": "settlement_started", "to": "settlement_complete", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": null, "effectPermission": "SETTLEMENT_RESULT_ONLY"},
    {"from": "settlement_complete", "to": "db_pending", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": null, "effectPermission": "NONE"},
    {"from": "db_pending", "to": "db_complete", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["PENDING"], "terminalCode": null, "effectPermission": "DB_RESULT_ONLY"},
    {"from": "db_complete", "to": "activation_pending", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["PENDING"], "terminalCode": null, "effectPermission": "NONE"},
    {"from": "activation_pending", "to": "resolved", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["APPLIED", "ALREADY_ACTIVE"], "terminalCode": "RESOLVED", "effectPermission": "ACTIVATION_RESULT_ONLY"},
    {"from": "prepared", "to": "cancelled_safe", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": "CANCELLED_SAFE", "effectPermission": "NONE"},
    {"from": "prepared", "to": "contained", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": "CONTAINED_CONTINUATION_BLOCKED", "effectPermission": "NONE"},
    {"from": "settlement_started", "to": "contained", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": "CONTAINED_CONTINUATION_BLOCKED", "effectPermission": "NONE"},
    {"from": "db_pending", "to": "contained", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["UNKNOWN"], "activation": ["PENDING"], "terminalCode": "CONTAINED_CONTINUATION_BLOCKED", "effectPermission": "NONE"},
    {"from": "activation_pending", "to": "contained", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["UNKNOWN"], "terminalCode": "CONTAINED_CONTINUATION_BLOCKED", "effectPermission": "NONE"},
    {"from": "prepared", "to": "blocked", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "effectPermission": "NONE"},
    {"from": "settlement_started", "to": "blocked", "settlement": ["UNKNOWN"], "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "effectPermission": "NONE"},
    {"from": "settlement_complete", "to": "blocked", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["NOT_APPLIED"], "activation": ["PENDING"], "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "effectPermission": "NONE"},
    {"from": "db_pending", "to": "blocked", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["NOT_APPLIED", "UNKNOWN"], "activation": ["PENDING"], "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "effectPermission": "NONE"},
    {"from": "db_complete", "to": "blocked", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["PENDING"], "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "effectPermission": "NONE"},
    {"from": "activation_pending", "to": "blocked", "settlement": ["NOT_REQUIRED", "APPLIED", "ALREADY_APPLIED"], "db": ["COMMITTED", "ALREADY_COMMITTED"], "activation": ["PENDING", "UNKNOWN"], "terminalCode": "BLOCKED_MANUAL_ADJUDICATION_REQUIRED", "effectPermission": "NONE"}
  ]
}
)json";

// Prefixes syntax errors and wrong-shape errors alike, so a caller sees one code for a text that
// cannot be read. Broken rules in a readable text carry the separate codes of validate_matrix.
constexpr std::string_view kInvalidJson = "FORMAL_SWITCH_STATE_MATRIX_INVALID_JSON:";

using nlohmann::json;

// Reads the document into the record types; a missing key or a value of the wrong
// kind is a reading error like a syntax error.
struct Reader {
  // The first problem found stays here and makes later reads return empty values. parse_matrix can
  // therefore read the whole document without checking each call, and must test this once before
  // using the result.
  std::string error;

  // The returned pointer refers into the parsed document, so it is good only while that document
  // lives. Null means an error is recorded, either by this call or by an earlier one.
  const json* member(const json& object, const char* key, const std::string& where) {
    if (!error.empty()) return nullptr;
    if (!object.is_object()) {
      error = where + ": expected an object";
      return nullptr;
    }
    auto it = object.find(key);
    if (it == object.end()) {
      error = where + ": missing field `" + key + "`";
      return nullptr;
    }
    return &*it;
  }
  std::string text(const json& object, const char* key, const std::string& where) {
    const json* v = member(object, key, where);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      error = where + "." + key + ": expected a string";
      return {};
    }
    return v->get<std::string>();
  }
  // A missing key and an explicit null both give an empty optional. An object of the wrong kind is
  // passed over without an error, so a required field of the same object has to be read first to
  // report it; state() and the transitions loop both do so.
  std::optional<std::string> optional_text(const json& object, const char* key, const std::string& where) {
    if (!error.empty() || !object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      error = where + "." + key + ": expected a string or null";
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  // The false returned on failure is a placeholder that looks like a real value; the recorded
  // error is what tells the two apart.
  bool boolean(const json& object, const char* key, const std::string& where) {
    const json* v = member(object, key, where);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      error = where + "." + key + ": expected a boolean";
      return false;
    }
    return v->get<bool>();
  }
  std::uint64_t unsigned_number(const json& object, const char* key, const std::string& where) {
    const json* v = member(object, key, where);
    if (v == nullptr) return 0;
    // The JSON parser stores a non-negative integer literal as unsigned, so 1 passes while -1 and
    // 1.0 are refused.
    if (!v->is_number_unsigned()) {
      error = where + "." + key + ": expected an unsigned integer";
      return 0;
    }
    return v->get<std::uint64_t>();
  }
  // An empty array is accepted here; whether a list may be empty is a rule for validate_matrix.
  // One item that is not a string discards the items already read.
  std::vector<std::string> texts(const json& object, const char* key, const std::string& where) {
    const json* v = member(object, key, where);
    std::vector<std::string> out;
    if (v == nullptr) return out;
    if (!v->is_array()) {
      error = where + "." + key + ": expected a sequence";
      return out;
    }
    for (const auto& item : *v) {
      if (!item.is_string()) {
        error = where + "." + key + ": expected a sequence of strings";
        return {};
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Returns a reference so that callers can loop over the result directly. On failure it refers to
  // a static empty array, which outlives the call and makes the loop run zero times.
  const json& list(const json& object, const char* key, const std::string& where) {
    static const json empty = json::array();
    const json* v = member(object, key, where);
    if (v == nullptr) return empty;
    if (!v->is_array()) {
      error = where + "." + key + ": expected a sequence";
      return empty;
    }
    return *v;
  }

  // Used for the `initial` object, whose terminal code may be null. The required phase is read
  // first, so a value that is not an object is reported there.
  MatrixState state(const json& object, const std::string& where) {
    MatrixState s;
    s.phase = text(object, "phase", where);
    s.settlement_outcome = text(object, "settlementOutcome", where);
    s.db_outcome = text(object, "dbOutcome", where);
    s.activation_outcome = text(object, "activationOutcome", where);
    s.terminal_code = optional_text(object, "terminalCode", where);
    return s;
  }
};

// The comparison is exact and case-sensitive, as it is in the generated SQL equality tests under
// SQLite's default collation.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// True for an empty `values`, so callers that need at least one entry test for emptiness
// themselves.
bool all_in(const std::vector<std::string>& values, const std::vector<std::string>& allowed) {
  return std::all_of(values.begin(), values.end(), [&](const auto& v) { return contains(allowed, v); });
}

// validate_matrix compares this with the document's list as a sequence, so the order counts as
// well as the names.
const std::vector<std::string>& expected_phase_names() {
  static const std::vector<std::string> names = {"prepared",    "settlement_started", "settlement_complete",
                                                 "db_pending",  "db_complete",        "activation_pending",
                                                 "contained",   "blocked",            "resolved",
                                                 "cancelled_safe"};
  return names;
}

// Puts the separator between pieces only: one piece comes back unchanged and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += separator;
    out += pieces[i];
  }
  return out;
}

}  // namespace

// Two absent terminal codes are equal, but an absent code never equals a present one. A state that
// matches the initial one in its other four parts and carries a code is therefore a different
// state.
bool operator==(const MatrixState& a, const MatrixState& b) {
  return a.phase == b.phase && a.settlement_outcome == b.settlement_outcome && a.db_outcome == b.db_outcome &&
         a.activation_outcome == b.activation_outcome && a.terminal_code == b.terminal_code;
}

std::string_view recovery_state_matrix_json() { return kMatrix; }

// Works in three stages: syntax, shape, then rules. Keys the reader does not ask for are ignored,
// so a misspelt optional key such as `terminalCode` in a row reads as null instead of failing.
Result<FormalSwitchRecoveryStateMatrixV1> parse_matrix(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // The parser reports bad syntax by throwing; it is turned into a result here so that callers,
    // including the static in load_matrix, get an error value instead of an exception.
    return fail(std::string(kInvalidJson) + e.what());
  }
  Reader r;
  FormalSwitchRecoveryStateMatrixV1 m;
  m.matrix_id = r.text(doc, "matrixId", "matrix");
  m.matrix_version = r.unsigned_number(doc, "matrixVersion", "matrix");
  // When `initial` is missing, member has already recorded the error and the default empty state
  // is left in place, to be dropped with the rest of the record.
  if (const json* initial = r.member(doc, "initial", "matrix")) m.initial = r.state(*initial, "initial");
  m.terminal_codes = r.texts(doc, "terminalCodes", "matrix");
  m.slot_releasing_terminal_codes = r.texts(doc, "slotReleasingTerminalCodes", "matrix");
  // The loop variable refers into `doc`, which stays alive until the function returns; the strings
  // are copied into the record, so the returned matrix does not depend on it.
  for (const auto& p : r.list(doc, "phases", "matrix")) {
    MatrixPhase phase;
    phase.name = r.text(p, "name", "phases");
    phase.terminal = r.boolean(p, "terminal", "phases");
    phase.occupies_unresolved_slot = r.boolean(p, "occupiesUnresolvedSlot", "phases");
    m.phases.push_back(std::move(phase));
  }
  m.settlement_outcomes = r.texts(doc, "settlementOutcomes", "matrix");
  m.db_outcomes = r.texts(doc, "dbOutcomes", "matrix");
  m.activation_outcomes = r.texts(doc, "activationOutcomes", "matrix");
  if (const json* o = r.member(doc, "outcomeMutationPhases", "matrix")) {
    m.outcome_mutation_phases.settlement_outcome = r.texts(*o, "settlementOutcome", "outcomeMutationPhases");
    m.outcome_mutation_phases.db_outcome = r.texts(*o, "dbOutcome", "outcomeMutationPhases");
    m.outcome_mutation_phases.activation_outcome = r.texts(*o, "activationOutcome", "outcomeMutationPhases");
  }
  for (const auto& t : r.list(doc, "transitions", "matrix")) {
    MatrixTransition transition;
    transition.from = r.text(t, "from", "transitions");
    transition.to = r.text(t, "to", "transitions");
    transition.settlement = r.texts(t, "settlement", "transitions");
    transition.db = r.texts(t, "db", "transitions");
    transition.activation = r.texts(t, "activation", "transitions");
    transition.terminal_code = r.optional_text(t, "terminalCode", "transitions");
    transition.effect_permission = r.text(t, "effectPermission", "transitions");
    m.transitions.push_back(std::move(transition));
  }
  // This test has to come before validate_matrix. After a reading error the record is partly
  // filled with defaults, and the rules would report a misleading code such as an invalid identity
  // for what is really a missing field.
  if (!r.error.empty()) return fail(std::string(kInvalidJson) + r.error);
  if (auto v = validate_matrix(m); !v) return std::unexpected(v.error());
  return m;
}

// The order of the checks decides which code is reported when several rules are broken, and later
// checks lean on earlier ones: the phase flags are judged by name once the names themselves are
// known to be right.
Result<void> validate_matrix(const FormalSwitchRecoveryStateMatrixV1& m) {
  if (m.matrix_id != "FormalSwitchRecoveryStateMatrixV1" || m.matrix_version != 1 || m.transitions.empty()) {
    return fail("FORMAL_SWITCH_STATE_MATRIX_IDENTITY_INVALID");
  }
  std::vector<std::string> names;
  for (const auto& p : m.phases) names.push_back(p.name);
  const std::set<std::string> distinct(names.begin(), names.end());
  // Comparing with the fixed list is the strictest condition here; the others restate what the
  // initial phase and the transitions depend on, namely distinct names that include the starting
  // phase.
  bool phases_ok = !names.empty() && distinct.size() == names.size() && names == expected_phase_names() &&
                   contains(names, m.initial.phase);
  // Both ends of a row must be declared phases. A row naming an unknown phase could never match a
  // valid state on that side.
  for (const auto& t : m.transitions) {
    phases_ok = phases_ok && contains(names, t.from) && contains(names, t.to) && !t.effect_permission.empty();
  }
  if (!phases_ok) return fail("FORMAL_SWITCH_STATE_MATRIX_PHASE_INVALID");
  // A set smaller than the list means that a code was written twice.
  const std::set<std::string> terminal_set(m.terminal_codes.begin(), m.terminal_codes.end());
  // The releasing codes must be exactly these two in this order, and each must also be a declared
  // terminal code. They end up in unresolved_slot_predicate_sql, so they decide which finished
  // operations still count as unresolved.
  if (terminal_set.size() != m.terminal_codes.size() || m.terminal_codes.empty() ||
      m.slot_releasing_terminal_codes.empty() || !all_in(m.slot_releasing_terminal_codes, m.terminal_codes) ||
      m.slot_releasing_terminal_codes != std::vector<std::string>{"RESOLVED", "CANCELLED_SAFE"}) {
    return fail("FORMAL_SWITCH_STATE_MATRIX_TERMINAL_INVALID");
  }
  // Only the three outcomes of the initial state are checked here; its phase was covered with the
  // phase names, and its terminal code is not compared with the declared codes.
  if (!contains(m.settlement_outcomes, m.initial.settlement_outcome) ||
      !contains(m.db_outcomes, m.initial.db_outcome) ||
      !contains(m.activation_outcomes, m.initial.activation_outcome)) {
    return fail("FORMAL_SWITCH_STATE_MATRIX_INITIAL_INVALID");
  }
  for (const auto& p : m.phases) {
    const bool terminal = p.name == "contained" || p.name == "blocked" || p.name == "resolved" ||
                          p.name == "cancelled_safe";
    const bool releases = p.name == "resolved" || p.name == "cancelled_safe";
    // The second half demands that the slot flag be the opposite of `releases`. For `contained`,
    // terminal is true and releases is false, so the slot must be occupied; for `resolved` both
    // are true, so the slot must be free.
    if (p.terminal != terminal || p.occupies_unresolved_slot == releases) {
      return fail("FORMAL_SWITCH_STATE_MATRIX_TERMINAL_PHASE_INVALID");
    }
  }
  // These lists name the phase being left when an outcome may change. validate_transition_in and
  // valid_transition_sql both read them, so widening one loosens the memory check and the SQL
  // together.
  const auto& mp = m.outcome_mutation_phases;
  if (mp.settlement_outcome != std::vector<std::string>{"prepared", "settlement_started"} ||
      mp.db_outcome != std::vector<std::string>{"db_pending"} ||
      mp.activation_outcome != std::vector<std::string>{"activation_pending"}) {
    return fail("FORMAL_SWITCH_STATE_MATRIX_MUTATION_AUTHORITY_INVALID");
  }
  // Holds the (from, to) pairs seen so far. A pair may appear once, so a move between two phases
  // is governed by a single row and the search in validate_transition_in does not depend on row
  // order.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& t : m.transitions) {
    // Empty outcome lists are refused for two reasons: all_in would accept them, and they would
    // produce an `IN ()` that no row can satisfy.
    const bool ok = pairs.insert({t.from, t.to}).second && !t.settlement.empty() && !t.db.empty() &&
                    !t.activation.empty() && all_in(t.settlement, m.settlement_outcomes) &&
                    all_in(t.db, m.db_outcomes) && all_in(t.activation, m.activation_outcomes) &&
                    (!t.terminal_code || contains(m.terminal_codes, *t.terminal_code));
    if (!ok) return fail("FORMAL_SWITCH_STATE_MATRIX_TRANSITION_INVALID");
  }
  return {};
}

// Returns a reference to the static, which callers may hold without copying the matrix. A failure
// is stored just like a success, so the text is not parsed again on a later call.
const Result<FormalSwitchRecoveryStateMatrixV1>& load_matrix() {
  // A function-local static is initialised exactly once; concurrent callers wait.
  static const Result<FormalSwitchRecoveryStateMatrixV1> matrix = parse_matrix(kMatrix);
  return matrix;
}

Result<FormalSwitchOperationState> initial_state() {
  const auto& m = load_matrix();
  if (!m) return std::unexpected(m.error());
  // Hands out a copy, so a caller may change its state without touching the shared matrix.
  return m->initial;
}

// Looks at the arrival side only; `t.from` is not tested, and a caller judging a move has to
// compare it separately. The terminal code must agree exactly, so a row with null refuses a state
// that carries a code.
bool transition_matches_state(const MatrixTransition& t, const FormalSwitchOperationState& s) {
  return s.phase == t.to && contains(t.settlement, s.settlement_outcome) && contains(t.db, s.db_outcome) &&
         contains(t.activation, s.activation_outcome) && s.terminal_code == t.terminal_code;
}

// A state is valid if it is the initial one or a possible arrival of some row. An outcome
// therefore changes together with the phase: `db_pending` with db `UNKNOWN` is refused, because
// the one row into `db_pending` requires `NOT_APPLIED`, while `contained` with db `UNKNOWN` and
// its code is accepted.
Result<void> validate_state_in(const FormalSwitchRecoveryStateMatrixV1& m, const FormalSwitchOperationState& s) {
  if (s == m.initial) return {};
  for (const auto& t : m.transitions) {
    if (transition_matches_state(t, s)) return {};
  }
  return fail("INVALID_TRANSITION_STATE");
}

// Both ends are checked as states first, so INVALID_TRANSITION means two valid states with no row
// joining them. Staying in the same phase is such a case under the shipped matrix, which has no
// row from a phase to itself.
Result<void> validate_transition_in(const FormalSwitchRecoveryStateMatrixV1& m, const FormalSwitchOperationState& from,
                                    const FormalSwitchOperationState& to) {
  if (auto r = validate_state_in(m, from); !r) return r;
  if (auto r = validate_state_in(m, to); !r) return r;
  const auto it = std::find_if(m.transitions.begin(), m.transitions.end(), [&](const MatrixTransition& t) {
    return t.from == from.phase && transition_matches_state(t, to);
  });
  if (it == m.transitions.end()) return fail("INVALID_TRANSITION");
  // A row constrains the arrival outcomes but not whether they changed on the way. Moving from
  // `settlement_complete` to `db_pending` while settlement goes from `NOT_REQUIRED` to `APPLIED`
  // fits the row, yet is refused here because `settlement_complete` is not a settlement mutation
  // phase.
  const auto& mp = m.outcome_mutation_phases;
  if (!contains(mp.settlement_outcome, it->from) && to.settlement_outcome != from.settlement_outcome) {
    return fail("INVALID_SETTLEMENT_OUTCOME_DELTA");
  }
  // Leaving `db_pending` may turn `NOT_APPLIED` into `COMMITTED`; leaving `db_complete` may not
  // turn `COMMITTED` into `ALREADY_COMMITTED`, although the row lists both.
  if (!contains(mp.db_outcome, it->from) && to.db_outcome != from.db_outcome) return fail("INVALID_DB_OUTCOME_DELTA");
  if (!contains(mp.activation_outcome, it->from) && to.activation_outcome != from.activation_outcome) {
    return fail("INVALID_ACTIVATION_OUTCOME_DELTA");
  }
  return {};
}

// An error can be the matrix load failure as well as a refused state; the text tells which.
Result<void> validate_state(const FormalSwitchOperationState& s) {
  const auto& m = load_matrix();
  if (!m) return std::unexpected(m.error());
  return validate_state_in(*m, s);
}

Result<void> validate_transition(const FormalSwitchOperationState& from, const FormalSwitchOperationState& to) {
  const auto& m = load_matrix();
  if (!m) return std::unexpected(m.error());
  return validate_transition_in(*m, from, to);
}

// Builds an SQL string literal by doubling each single quote, so it's becomes 'it''s'. It is for
// values only, not for column names.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Gives the items without brackets, as in 'RESOLVED','CANCELLED_SAFE'; the caller writes the
// surrounding `IN (...)`.
std::string in_list(const std::vector<std::string>& texts) {
  std::vector<std::string> pieces;
  // The qualified name matters: with a std::string argument, a plain call would also consider
  // std::quoted wherever <iomanip> is visible.
  for (const auto& t : texts) pieces.push_back(formal_switch::quoted(t));
  return join(pieces, ",");
}

// SQL needs IS NULL for the absent code, because a comparison with NULL yields NULL and would
// never be true.
std::string terminal_sql(std::string_view column, const std::optional<std::string>& code) {
  if (!code) return std::string(column) + " IS NULL";
  return std::string(column) + "=" + formal_switch::quoted(*code);
}

// The SQL twin of transition_matches_state, and like it silent about the phase being left. The
// prefix goes in front of each column as it stands, so it must carry its own dot: "NEW." gives
// NEW.phase, and an empty prefix gives phase.
std::string state_sql(std::string_view prefix, const MatrixTransition& t) {
  const std::string p(prefix);
  return "(" + p + "phase=" + formal_switch::quoted(t.to) + " AND " + p + "settlement_outcome IN (" + in_list(t.settlement) +
         ") AND " + p + "db_outcome IN (" + in_list(t.db) + ") AND " + p + "activation_outcome IN (" +
         in_list(t.activation) + ") AND " + terminal_sql(p + "terminal_code", t.terminal_code) + ")";
}

// Follows validate_state_in: one term for the initial state, then one for each transition, joined
// with OR. The shipped matrix has 18 transitions, giving 19 terms. The outer brackets let the text
// be combined with other conditions.
Result<std::string> valid_state_sql(std::string_view prefix) {
  const auto& m = load_matrix();
  if (!m) return std::unexpected(m.error());
  const std::string p(prefix);
  const auto& i = m->initial;
  std::vector<std::string> terms = {"(" + p + "phase=" + formal_switch::quoted(i.phase) + " AND " + p +
                                    "settlement_outcome=" + formal_switch::quoted(i.settlement_outcome) + " AND " + p +
                                    "db_outcome=" + formal_switch::quoted(i.db_outcome) + " AND " + p +
                                    "activation_outcome=" + formal_switch::quoted(i.activation_outcome) + " AND " +
                                    terminal_sql(p + "terminal_code", i.terminal_code) + ")"};
  for (const auto& t : m->transitions) terms.push_back(state_sql(prefix, t));
  return "(" + join(terms, " OR ") + ")";
}

// Gives a condition over OLD and NEW, the row names SQLite offers in an update trigger. The old
// row is tested by phase alone, so the text relies on that row already holding a valid state,
// which validate_transition_in checks for itself.
Result<std::string> valid_transition_sql() {
  const auto& m = load_matrix();
  if (!m) return std::unexpected(m.error());
  const auto& mp = m->outcome_mutation_phases;
  std::vector<std::string> terms;
  for (const auto& t : m->transitions) {
    std::vector<std::string> pieces = {"OLD.phase=" + formal_switch::quoted(t.from), state_sql("NEW.", t)};
    // Adds an equality for each outcome that is frozen in the phase being left. A row from
    // `db_complete` gets all three, while one from `db_pending` gets two and leaves the db outcome
    // free within the row's list.
    if (!contains(mp.settlement_outcome, t.from)) pieces.emplace_back("NEW.settlement_outcome=OLD.settlement_outcome");
    if (!contains(mp.db_outcome, t.from)) pieces.emplace_back("NEW.db_outcome=OLD.db_outcome");
    if (!contains(mp.activation_outcome, t.from)) pieces.emplace_back("NEW.activation_outcome=OLD.activation_outcome");
    terms.push_back("(" + join(pieces, " AND ") + ")");
  }
  return "(" + join(terms, " OR ") + ")";
}

// A row counts as unresolved until it holds a slot-releasing code, so contained and blocked
// operations still count. The IS NULL branch is needed because NULL NOT IN (...) is NULL, which
// would drop the operations still in progress.
Result<std::string> unresolved_slot_predicate_sql() {
  const auto& m = load_matrix();
  if (!m) return std::unexpected(m.error());
  return "(terminal_code IS NULL OR terminal_code NOT IN (" + in_list(m->slot_releasing_terminal_codes) + "))";
}

}  // namespace tarvend::formal_switch

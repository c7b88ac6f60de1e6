/*
 * Moves journal rows of Save As operations from stage to stage and lets an observer claim a row
 * whose commit outcome is unknown, both by compare-and-set. JSON inputs become an expectation, the
 * state the caller believes is stored, plus a mutation or an observation generation. A write runs
 * in one immediate transaction: read the row, validate the expectation, check legality, update
 * under the expectation's WHERE clause, read again, commit. Both updates raise revision and
 * commit_fence_revision by one, so an expectation that served one write no longer matches. Key
 * lists, struct fields and SQL parameters are paired by position and must change together.
 */
#include "save_as/transitions.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "save_as/input_fields.hpp"
#include "save_as/journal_schema.hpp"

namespace tarvend::save_as {

namespace sqlite = store::sqlite;
using sqlite::Null;
using sqlite::Value;
using Stage = SaveAsOperationStage;
using Commit = SaveAsCommitState;
using Recon = SaveAsReconciliationState;

namespace {

// Calls f on the 19 identity fields in the order of kIdentityKeys. identity_from_json counts the
// calls to pick the key for each field, so a field moved or added here needs the same change in
// the key list; swapping two fields of the same type would still compile and fill the wrong ones.
template <class Identity, class F>
void visit_identity(Identity& i, F&& f) {
  f(i.operation_generation);
  f(i.producer_process_generation);
  f(i.owner_type);
  f(i.owner_id);
  f(i.channel);
  f(i.source_window_role);
  f(i.source_file_ref_id);
  f(i.source_path_identity_key);
  f(i.source_revision);
  f(i.source_runtime_generation);
  f(i.snapshot_sha256);
  f(i.snapshot_byte_length);
  f(i.encoding_contract_version);
  f(i.newline_contract_version);
  f(i.target_display_path);
  f(i.target_path_identity_key);
  f(i.target_location_mode);
  f(i.target_parent_path_identity_key);
  f(i.target_parent_physical_identity_hash);
}

constexpr std::array<std::string_view, 19> kIdentityKeys = {
    "operationGeneration",     "producerProcessGeneration",   "ownerType",
    "ownerId",                 "channel",                     "sourceWindowRole",
    "sourceFileRefId",         "sourcePathIdentityKey",       "sourceRevision",
    "sourceRuntimeGeneration", "snapshotSha256",              "snapshotByteLength",
    "encodingContractVersion", "newlineContractVersion",      "targetDisplayPath",
    "targetPathIdentityKey",   "targetLocationMode",          "targetParentPathIdentityKey",
    "targetParentPhysicalIdentityHash"};

// expectation_from_json reads the first eleven keys in the order of the arguments of its
// read_fields call and takes index 11, the nested identity object, separately.
constexpr std::array<std::string_view, 12> kExpectationKeys = {
    "revision",        "commitFenceRevision",    "stage",          "d1CommitState",
    "d2CommitState",   "reconciliationState",    "claimToken",     "claimRevision",
    "claimProcessGeneration", "observationGeneration", "observationRevision", "identity"};

constexpr std::array<std::string_view, 3> kTransitionKeys = {"operationId", "expected", "mutation"};
constexpr std::array<std::string_view, 3> kClaimKeys = {"operationId", "expected", "observationGeneration"};

// The order must be that of the alternatives of SaveAsOperationMutation, because intent_name uses
// the variant's index as the subscript here. mutation_from_json compares against its own literals,
// so a renamed intent has to change in both places.
constexpr std::array<std::string_view, 7> kIntentNames = {
    "enter_d1_commit_unknown",     "confirm_d1",      "close_pre_d1",         "enter_d2_commit_unknown",
    "enter_r3_activation_pending", "enter_p4_presentation_pending", "block_reconciliation"};

constexpr std::array<std::string_view, 5> kConfirmD1Keys = {"d1_physical_identity_hash", "d1_readback_sha256",
                                                            "d1_readback_revision", "d1_byte_length",
                                                            "d1_proof_generation"};
constexpr std::array<std::string_view, 1> kBlockingKeys = {"blocking_code"};

// A failed field does not stop the visit: `status` keeps the first error and later fields are
// skipped while the index still counts up. The partly filled identity is not returned in that
// case.
Result<SaveAsOperationIdentityExpectation> identity_from_json(const nlohmann::json& value) {
  auto fields = InputFields::read(value, "struct SaveAsOperationIdentityExpectation", kIdentityKeys);
  if (!fields) return fail(fields.error());
  SaveAsOperationIdentityExpectation identity;
  std::size_t index = 0;
  Result<void> status;
  visit_identity(identity, [&](auto& field) {
    if (status) status = read_field(*fields, index, field);
    ++index;
  });
  if (!status) return fail(status.error());
  return identity;
}

// Shared by the two intents that carry a reason, ClosePreD1 and BlockReconciliation; `intent` only
// supplies the struct name for the reader.
Result<SaveAsFailureCode> blocking_code_from(const nlohmann::json& object, std::string_view intent) {
  auto fields = InputFields::read(object, "struct " + std::string(intent), kBlockingKeys);
  if (!fields) return fail(fields.error());
  return enumeration_field<SaveAsFailureCode>(*fields, 0);
}

// The values are only read as texts and integers here. Their ranges and the hash format are
// checked in apply_intent, so a proof with a malformed hash is not refused until then, as an
// illegal transition.
Result<ConfirmD1> confirm_from(const nlohmann::json& object) {
  auto fields = InputFields::read(object, "struct ConfirmD1", kConfirmD1Keys);
  if (!fields) return fail(fields.error());
  ConfirmD1 out;
  SAVE_AS_FIELD(hash, fields->text(0));
  SAVE_AS_FIELD(sha, fields->text(1));
  SAVE_AS_FIELD(revision, fields->text(2));
  SAVE_AS_FIELD(length, fields->i64(3));
  SAVE_AS_FIELD(generation, fields->i64(4));
  return ConfirmD1{std::move(hash), std::move(sha), std::move(revision), length, generation};
}

SaveAsOperationAuthorityError not_found_error() {
  return conflict_error(code::kOperationNotFound, "durable operation does not exist", "state");
}

// The applied record of an intent, or none when the intent is not legal from the row.
std::optional<SaveAsOperationRecord> apply_intent(const SaveAsOperationRecord& row,
                                                  const SaveAsOperationMutation& mutation) {
  // Working on a copy means that whatever a branch does not assign keeps its stored value, among
  // them the claim and observation fields, target_file_ref_id and d2_readback_revision. Revision,
  // fence and timestamps are left to transition_in_connection and the SQL. The branches test the
  // stage alone; the commit and reconciliation states have already been compared with the caller's
  // expectation.
  SaveAsOperationRecord next = row;
  const Stage from = row.stage;
  return std::visit(
      [&](const auto& m) -> std::optional<SaveAsOperationRecord> {
        using M = std::decay_t<decltype(m)>;
        // Besides marking the outcome as unknown, this opens the row to observation claims, which
        // need a commit-unknown stage and a Pending or Claimed reconciliation state.
        if constexpr (std::is_same_v<M, EnterD1CommitUnknown>) {
          if (from != Stage::PreD1Claimed) return std::nullopt;
          next.stage = Stage::D1CommitUnknown;
          next.d1_commit_state = Commit::Unknown;
          next.reconciliation_state = Recon::Pending;
          next.blocking_code = SaveAsFailureCode::PhysicalEffectUnknown;
        } else if constexpr (std::is_same_v<M, ConfirmD1>) {
          if (from != Stage::D1CommitUnknown) return std::nullopt;
          // An incomplete proof is refused in the same way as a wrong stage. Both hashes must be
          // lowercase hex SHA-256, the revision must not be empty and the generation must be at
          // least 1; a byte length of 0 is accepted, as an empty file has.
          if (!is_lower_hex_sha256(m.d1_physical_identity_hash) || !is_lower_hex_sha256(m.d1_readback_sha256) ||
              m.d1_readback_revision.empty() || m.d1_proof_generation < 1 || m.d1_byte_length < 0) {
            return std::nullopt;
          }
          next.stage = Stage::D1Confirmed;
          next.d1_commit_state = Commit::Confirmed;
          next.reconciliation_state = Recon::Resolved;
          // Removes the PhysicalEffectUnknown code that EnterD1CommitUnknown stored, which no
          // longer applies once the proof is in.
          next.blocking_code.reset();
          next.d1_physical_identity_hash = m.d1_physical_identity_hash;
          next.d1_readback_sha256 = m.d1_readback_sha256;
          next.d1_readback_revision = m.d1_readback_revision;
          next.d1_byte_length = m.d1_byte_length;
          next.d1_proof_generation = m.d1_proof_generation;
        } else if constexpr (std::is_same_v<M, ClosePreD1>) {
          // Allowed only from PreD1Claimed, so after EnterD1CommitUnknown an operation can no
          // longer be closed this way. The commit and reconciliation states stay as they were, and
          // the new stage is terminal.
          if (from != Stage::PreD1Claimed) return std::nullopt;
          next.stage = Stage::PreD1Closed;
          next.blocking_code = m.blocking_code;
        } else if constexpr (std::is_same_v<M, EnterD2CommitUnknown>) {
          if (from != Stage::D1Confirmed) return std::nullopt;
          next.stage = Stage::D2CommitUnknown;
          next.d2_commit_state = Commit::Unknown;
          next.reconciliation_state = Recon::Pending;
          next.blocking_code.reset();
        } else if constexpr (std::is_same_v<M, EnterR3ActivationPending>) {
          // D2Confirmed is a starting point only: no branch of this function produces it.
          if (from != Stage::D2Confirmed) return std::nullopt;
          next.stage = Stage::R3ActivationPending;
        } else if constexpr (std::is_same_v<M, EnterP4PresentationPending>) {
          if (from != Stage::R3ActivationPending) return std::nullopt;
          next.stage = Stage::P4PresentationPending;
        } else {
          // The assertion makes a newly added alternative fail to compile instead of being treated
          // as a block.
          static_assert(std::is_same_v<M, BlockReconciliation>);
          if (from != Stage::D1CommitUnknown && from != Stage::D2CommitUnknown && from != Stage::R3ActivationPending &&
              from != Stage::P4PresentationPending) {
            return std::nullopt;
          }
          next.stage = Stage::ReconciliationBlocked;
          // Only the commit that was in doubt becomes Blocked. From D1CommitUnknown that is
          // d1_commit_state; from R3ActivationPending or P4PresentationPending both commit states
          // keep their values, and just the stage, reconciliation state and code change.
          if (from == Stage::D1CommitUnknown) next.d1_commit_state = Commit::Blocked;
          if (from == Stage::D2CommitUnknown) next.d2_commit_state = Commit::Blocked;
          next.reconciliation_state = Recon::Blocked;
          next.blocking_code = m.blocking_code;
        }
        return next;
      },
      mutation);
}

Value text_or_null(const std::optional<std::string>& v) { return v ? Value(*v) : Value(Null{}); }
Value int_or_null(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(Null{}); }
Value code_or_null(const std::optional<SaveAsFailureCode>& v) {
  return v ? Value(std::string(as_str(*v))) : Value(Null{});
}

// The compare-and-set conditions of a transition and a claim, from parameter ?first:
// the id, the expectation's revision, fence and four states with "=", its claim and
// observation values with "IS".
std::string expectation_where(int first) {
  // IS is needed for the five nullable values: in SQL, NULL = NULL is not true, so a row without a
  // claim could not match through an equals sign. With first = 20 the id is ?20 and the
  // observation revision ?31. The identity fields are not part of the clause; validate_expectation
  // compares them inside the same transaction.
  auto p = [&](int offset) { return "?" + std::to_string(first + offset); };
  return " WHERE operation_id = " + p(0) + " AND revision = " + p(1) + " AND commit_fence_revision = " + p(2) +
         " AND stage = " + p(3) + " AND d1_commit_state = " + p(4) + " AND d2_commit_state = " + p(5) +
         " AND reconciliation_state = " + p(6) + " AND claim_token IS " + p(7) + " AND claim_revision IS " + p(8) +
         " AND claim_process_generation IS " + p(9) + " AND observation_generation IS " + p(10) +
         " AND observation_revision IS " + p(11);
}

// Appends the twelve values for p(0) to p(11) of expectation_where, in that order. The caller must
// have put all its SET parameters into the vector first: with 19 before them the id becomes the
// twentieth value, as update_mutable needs.
void append_expectation_params(std::vector<Value>& params, std::string_view operation_id,
                               const SaveAsOperationExpectation& e) {
  params.emplace_back(std::string(operation_id));
  params.emplace_back(e.revision);
  params.emplace_back(e.commit_fence_revision);
  params.emplace_back(std::string(as_str(e.stage)));
  params.emplace_back(std::string(as_str(e.d1_commit_state)));
  params.emplace_back(std::string(as_str(e.d2_commit_state)));
  params.emplace_back(std::string(as_str(e.reconciliation_state)));
  params.push_back(text_or_null(e.claim_token));
  params.push_back(int_or_null(e.claim_revision));
  params.push_back(text_or_null(e.claim_process_generation));
  params.push_back(int_or_null(e.observation_generation));
  params.push_back(int_or_null(e.observation_revision));
}

// The update of a transition: every mutable column from the applied record.
sqlite::Result<void> update_mutable(sqlite::Connection& db, const SaveAsOperationRecord& applied,
                                    const SaveAsOperationTransitionInput& input) {
  // Both counters are raised by SQL from the stored values, so the numbers in `applied` are not
  // written. SET takes ?1 to ?19 and the WHERE clause ?20 to ?31; a new column means renumbering,
  // a matching entry in `params` and a new start for expectation_where.
  static const std::string sql =
      "UPDATE manuscript_save_as_operations SET revision = revision + 1, "
      "commit_fence_revision = commit_fence_revision + 1, d1_physical_identity_hash = ?1, "
      "d1_readback_sha256 = ?2, d1_readback_revision = ?3, d1_byte_length = ?4, d1_proof_generation = ?5, "
      "target_file_ref_id = ?6, d2_readback_revision = ?7, stage = ?8, d1_commit_state = ?9, "
      "d2_commit_state = ?10, reconciliation_state = ?11, blocking_code = ?12, claim_token = ?13, "
      "claim_revision = ?14, claim_process_generation = ?15, observation_generation = ?16, "
      "observation_revision = ?17, updated_at = ?18, terminal_at = ?19" +
      expectation_where(20);
  std::vector<Value> params{text_or_null(applied.d1_physical_identity_hash),
                            text_or_null(applied.d1_readback_sha256),
                            text_or_null(applied.d1_readback_revision),
                            int_or_null(applied.d1_byte_length),
                            int_or_null(applied.d1_proof_generation),
                            text_or_null(applied.target_file_ref_id),
                            text_or_null(applied.d2_readback_revision),
                            std::string(as_str(applied.stage)),
                            std::string(as_str(applied.d1_commit_state)),
                            std::string(as_str(applied.d2_commit_state)),
                            std::string(as_str(applied.reconciliation_state)),
                            code_or_null(applied.blocking_code),
                            text_or_null(applied.claim_token),
                            int_or_null(applied.claim_revision),
                            text_or_null(applied.claim_process_generation),
                            int_or_null(applied.observation_generation),
                            int_or_null(applied.observation_revision),
                            applied.updated_at,
                            text_or_null(applied.terminal_at)};
  append_expectation_params(params, input.operation_id, input.expected);
  return sqlite::execute(db, sql, params);
}

sqlite::Result<void> update_claim(sqlite::Connection& db, const SaveAsObservationClaimInput& input,
                                  std::string_view token, std::string_view process_generation,
                                  std::string_view now) {
  // The right-hand sides of an UPDATE see the row as it was before. A stored revision of 7 gives
  // revision 8, claim_revision 8 and observation_revision 7: the claim carries the revision it
  // creates, the observation the one it started from. The literal 'claimed' must equal as_str of
  // the Claimed state, or a later expectation of that state could not match the row.
  static const std::string sql =
      "UPDATE manuscript_save_as_operations SET revision = revision + 1, "
      "commit_fence_revision = commit_fence_revision + 1, claim_token = ?1, claim_revision = revision + 1, "
      "claim_process_generation = ?2, observation_generation = ?3, observation_revision = revision, "
      "reconciliation_state = 'claimed', updated_at = ?4" +
      expectation_where(5);
  std::vector<Value> params{std::string(token), std::string(process_generation), input.observation_generation,
                            std::string(now)};
  append_expectation_params(params, input.operation_id, input.expected);
  return sqlite::execute(db, sql, params);
}

std::string decimal(std::int64_t v) { return std::to_string(v); }

// Two empty values are equal and an empty one differs from any set value, the same rule that IS
// applies in expectation_where.
template <class T>
bool equal_optional(const std::optional<T>& a, const std::optional<T>& b) {
  return a == b;
}

}  // namespace

Result<SaveAsOperationExpectation> expectation_from_json(const nlohmann::json& value) {
  auto fields = InputFields::read(value, "struct SaveAsOperationExpectation", kExpectationKeys);
  if (!fields) return fail(fields.error());
  SaveAsOperationExpectation e;
  auto read = read_fields(*fields, e.revision, e.commit_fence_revision, e.stage, e.d1_commit_state, e.d2_commit_state,
                          e.reconciliation_state, e.claim_token, e.claim_revision, e.claim_process_generation,
                          e.observation_generation, e.observation_revision);
  if (!read) return fail(read.error());
  SAVE_AS_FIELD(identity_value, fields->member(11));
  SAVE_AS_FIELD(identity, identity_from_json(*identity_value));
  e.identity = std::move(identity);
  return e;
}

// Reads the tag first and then, for the three intents with data, passes the same object on for
// their fields. The four intents without data return at once, so other keys beside `intent` are
// not looked at for them.
Result<SaveAsOperationMutation> mutation_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail(tarvend::json::invalid_type(value, "internally tagged enum SaveAsOperationMutation"));
  const auto it = value.find("intent");
  if (it == value.end()) return fail("missing field `intent`");
  if (!it->is_string()) return fail(tarvend::json::invalid_type(*it, "a string"));
  const auto& intent = it->get_ref<const std::string&>();
  if (intent == "enter_d1_commit_unknown") return EnterD1CommitUnknown{};
  if (intent == "confirm_d1") {
    auto confirm = confirm_from(value);
    if (!confirm) return fail(confirm.error());
    return *confirm;
  }
  if (intent == "close_pre_d1") {
    auto code = blocking_code_from(value, "ClosePreD1");
    if (!code) return fail(code.error());
    return ClosePreD1{*code};
  }
  if (intent == "enter_d2_commit_unknown") return EnterD2CommitUnknown{};
  if (intent == "enter_r3_activation_pending") return EnterR3ActivationPending{};
  if (intent == "enter_p4_presentation_pending") return EnterP4PresentationPending{};
  if (intent == "block_reconciliation") {
    auto code = blocking_code_from(value, "BlockReconciliation");
    if (!code) return fail(code.error());
    return BlockReconciliation{*code};
  }
  return fail(unknown_variant_message(intent, kIntentNames));
}

Result<SaveAsOperationTransitionInput> transition_input_from_json(const nlohmann::json& value) {
  auto fields = InputFields::read(value, "struct SaveAsOperationTransitionInput", kTransitionKeys);
  if (!fields) return fail(fields.error());
  SAVE_AS_FIELD(operation_id, fields->text(0));
  SAVE_AS_FIELD(expected_value, fields->member(1));
  SAVE_AS_FIELD(expected, expectation_from_json(*expected_value));
  SAVE_AS_FIELD(mutation_value, fields->member(2));
  SAVE_AS_FIELD(mutation, mutation_from_json(*mutation_value));
  return SaveAsOperationTransitionInput{std::move(operation_id), std::move(expected), std::move(mutation)};
}

// The generation is taken as it comes; claim_save_as_operation_observation compares it with the
// stored one.
Result<SaveAsObservationClaimInput> claim_input_from_json(const nlohmann::json& value) {
  auto fields = InputFields::read(value, "struct SaveAsObservationClaimInput", kClaimKeys);
  if (!fields) return fail(fields.error());
  SAVE_AS_FIELD(operation_id, fields->text(0));
  SAVE_AS_FIELD(expected_value, fields->member(1));
  SAVE_AS_FIELD(expected, expectation_from_json(*expected_value));
  SAVE_AS_FIELD(generation, fields->i64(2));
  return SaveAsObservationClaimInput{std::move(operation_id), std::move(expected), generation};
}

std::string_view intent_name(const SaveAsOperationMutation& mutation) { return kIntentNames[mutation.index()]; }

// Works byte by byte, so non-ASCII characters are refused, as are spaces and dots: op:12_a-B
// passes, op.12 does not. An empty id fails too, and there is no length limit.
bool is_operation_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

SaveAsOperationAuthorityError operation_id_error() {
  return input_error("operationId must use the canonical ASCII [A-Za-z0-9:_-]+ domain");
}

// A row in one of these stages accepts no further transition, and transition_in_connection sets
// terminal_at when a row enters one. Of the six, apply_intent can produce PreD1Closed and
// ReconciliationBlocked. A stage added to the enum falls to the default and counts as open until
// it is listed here.
bool is_terminal_stage(SaveAsOperationStage stage) {
  switch (stage) {
    case Stage::Completed:
    case Stage::FinalizationCompensated:
    case Stage::PreD1Closed:
    case Stage::ReconciliationBlocked:
    case Stage::D2ReconciliationConflict:
    case Stage::D2ReconciledTerminal:
      return true;
    default:
      return false;
  }
}

namespace {
// Joins the parts as stage/d1/d2/reconciliation@revision, so a row at revision 7 ends in @7.
// Expected and stored states share this format, so the two texts in a stage conflict can be
// compared part by part.
std::string label_of(Stage stage, Commit d1, Commit d2, Recon recon, std::int64_t revision) {
  return std::string(as_str(stage)) + "/" + std::string(as_str(d1)) + "/" + std::string(as_str(d2)) + "/" +
         std::string(as_str(recon)) + "@" + std::to_string(revision);
}
}  // namespace

std::string state_label(const SaveAsOperationRecord& row) {
  return label_of(row.stage, row.d1_commit_state, row.d2_commit_state, row.reconciliation_state, row.revision);
}

std::string expectation_label(const SaveAsOperationExpectation& e) {
  return label_of(e.stage, e.d1_commit_state, e.d2_commit_state, e.reconciliation_state, e.revision);
}

// The aggregate is filled by position and must follow the declared field order.
// validate_expectation compares the result as a whole, so an identity field added at the end of
// the struct but not here would be compared at its default value.
SaveAsOperationIdentityExpectation operation_identity(const SaveAsOperationRecord& r) {
  return SaveAsOperationIdentityExpectation{r.operation_generation,
                                            r.producer_process_generation,
                                            r.owner_type,
                                            r.owner_id,
                                            r.channel,
                                            r.source_window_role,
                                            r.source_file_ref_id,
                                            r.source_path_identity_key,
                                            r.source_revision,
                                            r.source_runtime_generation,
                                            r.snapshot_sha256,
                                            r.snapshot_byte_length,
                                            r.encoding_contract_version,
                                            r.newline_contract_version,
                                            r.target_display_path,
                                            r.target_path_identity_key,
                                            r.target_location_mode,
                                            r.target_parent_path_identity_key,
                                            r.target_parent_physical_identity_hash};
}

// Builds the expectation that validate_expectation accepts for exactly this state of the row. It
// stops matching after the next transition or claim, since both raise the revision.
SaveAsOperationExpectation expectation_from_record(const SaveAsOperationRecord& r) {
  return SaveAsOperationExpectation{r.revision,
                                    r.commit_fence_revision,
                                    r.stage,
                                    r.d1_commit_state,
                                    r.d2_commit_state,
                                    r.reconciliation_state,
                                    r.claim_token,
                                    r.claim_revision,
                                    r.claim_process_generation,
                                    r.observation_generation,
                                    r.observation_revision,
                                    operation_identity(r)};
}

// Returns the first mismatch, so the order decides which error a caller sees: identity, revision,
// fence, composite state, claim, observation. If the caller expects revision 4 in one stage and
// the row is at revision 5 in another, the answer is kRevisionConflict with 4 and 5, not
// kStageConflict.
JournalResult<void> validate_expectation(const SaveAsOperationRecord& row, const SaveAsOperationExpectation& e) {
  const auto& id = e.identity;
  if (id.operation_generation != row.operation_generation ||
      id.producer_process_generation != row.producer_process_generation) {
    return std::unexpected(conflict_error(code::kGenerationMismatch,
                                          "operation or process generation expectation does not match durable state",
                                          "identity"));
  }
  if (id.owner_type != row.owner_type || id.owner_id != row.owner_id || id.channel != row.channel) {
    return std::unexpected(conflict_error(code::kOwnerIdentityMismatch,
                                          "owner identity expectation does not match durable state", "identity"));
  }
  // Generations and owner were compared above, so what fails here is another identity field, such
  // as one of the source, snapshot or target.
  if (id != operation_identity(row)) {
    return std::unexpected(conflict_error(code::kImmutableIdentityMismatch,
                                          "immutable operation identity expectation does not match durable state",
                                          "identity"));
  }
  if (e.revision != row.revision) {
    return std::unexpected(conflict_error(code::kRevisionConflict, "revision expectation does not match durable state",
                                          "state", decimal(e.revision), decimal(row.revision)));
  }
  if (e.commit_fence_revision != row.commit_fence_revision) {
    return std::unexpected(conflict_error(SaveAsFailureCode::D2UnknownFenceConflict,
                                          "commit fence revision expectation does not match durable state", "fence",
                                          decimal(e.commit_fence_revision), decimal(row.commit_fence_revision)));
  }
  if (e.stage != row.stage || e.d1_commit_state != row.d1_commit_state || e.d2_commit_state != row.d2_commit_state ||
      e.reconciliation_state != row.reconciliation_state) {
    return std::unexpected(conflict_error(code::kStageConflict,
                                          "composite operation state expectation does not match durable state",
                                          "state", expectation_label(e), state_label(row)));
  }
  // Unlike the revision, fence and state conflicts, the claim and observation errors are given
  // neither the expected nor the stored value, so the claim token is not passed into the error.
  if (!equal_optional(e.claim_token, row.claim_token) || !equal_optional(e.claim_revision, row.claim_revision) ||
      !equal_optional(e.claim_process_generation, row.claim_process_generation)) {
    return std::unexpected(conflict_error(code::kClaimTokenMismatch,
                                          "claim token expectation does not match durable state", "token"));
  }
  if (!equal_optional(e.observation_generation, row.observation_generation) ||
      !equal_optional(e.observation_revision, row.observation_revision)) {
    return std::unexpected(conflict_error(code::kObservationTokenMismatch,
                                          "observation token expectation does not match durable state", "token"));
  }
  return {};
}

// Fails as a whole if one row cannot be turned into a record, and the rows read before it are
// discarded. The SQL must select the columns that row_record reads, as readback_in_connection does
// with journal_select_list.
sqlite::Result<std::vector<SaveAsOperationRecord>> query_records(sqlite::Connection& db, std::string_view sql,
                                                                 const std::vector<Value>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(bound.error());
  std::vector<SaveAsOperationRecord> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto record = row_record(*stmt);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
}

// Has three outcomes: an error when the query or the decoding fails, an empty optional when the id
// has no row, and the record. The underlying error is replaced by the fixed kReadFailure text. No
// transaction is begun here, so within the caller's transaction it sees the caller's own
// uncommitted update, which the second reading after an update relies on.
Result<std::optional<SaveAsOperationRecord>> readback_in_connection(sqlite::Connection& db,
                                                                    std::string_view operation_id) {
  static const std::string sql =
      "SELECT " + journal_select_list() + " FROM manuscript_save_as_operations WHERE operation_id = ?1";
  auto rows = query_records(db, sql, {std::string(operation_id)});
  if (!rows) return fail(std::string(kReadFailure));
  if (rows->empty()) return std::optional<SaveAsOperationRecord>();
  return std::optional<SaveAsOperationRecord>(std::move(rows->front()));
}

JournalResult<sqlite::Connection> open_journal(const JournalEnv& env, std::string_view reason) {
  auto db = env.open();
  if (!db) return std::unexpected(storage_error(reason));
  return std::move(*db);
}

// Reports a failed commit through commit_lost_error instead of storage_error, which sets it apart
// from failures that happen before a commit was tried.
JournalResult<void> commit_or_lost(sqlite::Transaction& tx, std::string_view reason) {
  if (auto committed = tx.commit(); !committed) return std::unexpected(commit_lost_error(reason));
  return {};
}

// Begins and commits its own transaction, so `db` must not be inside one already: SQLite does not
// nest BEGIN. The id format is checked before the lock is taken.
JournalResult<SaveAsOperationRecord> transition_in_connection(sqlite::Connection& db,
                                                              const time::RepositoryUtcClock& clock,
                                                              const SaveAsOperationTransitionInput& input) {
  if (!is_operation_id(input.operation_id)) return std::unexpected(operation_id_error());
  // Taking the write lock before the first read keeps other connections from changing the row
  // between the checks and the update. Returns ahead of commit_or_lost leave the change
  // uncommitted.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(storage_error("could not begin J0 transition transaction"));
  auto row = readback_in_connection(db, input.operation_id);
  if (!row) return std::unexpected(storage_error("J0 transition readback failed"));
  if (!*row) return std::unexpected(not_found_error());
  if (auto valid = validate_expectation(**row, input.expected); !valid) return std::unexpected(valid.error());
  // Tested after the expectation, so a stale caller gets the mismatch first, and before
  // apply_intent, so a finished row yields kTerminalStateConflict and not kIllegalTransition.
  if (is_terminal_stage((*row)->stage)) {
    return std::unexpected(conflict_error(code::kTerminalStateConflict,
                                          "terminal Save As operation cannot be reopened or terminalized again",
                                          "state", std::nullopt, state_label(**row)));
  }
  auto applied = apply_intent(**row, input.mutation);
  if (!applied) {
    return std::unexpected(authority_error("validation", code::kIllegalTransition,
                                           "mutation intent is not legal from the authoritative composite state",
                                           "state", std::nullopt, state_label(**row), false));
  }
  applied->updated_at = canonical_now_after((*row)->updated_at, clock);
  // Copying the value gives both columns the same text, where a second clock reading could differ.
  if (is_terminal_stage(applied->stage)) applied->terminal_at = applied->updated_at;
  if (auto updated = update_mutable(db, *applied, input); !updated) {
    return std::unexpected(storage_error("J0 transition update failed"));
  }
  // An UPDATE whose WHERE clause matches nothing still succeeds, with zero changes, so the count
  // is what shows whether the compare-and-set took effect.
  if (db.changes() != 1) {
    return std::unexpected(conflict_error(code::kStageConflict, "composite CAS did not affect exactly one row", "state",
                                          expectation_label(input.expected)));
  }
  auto after = readback_in_connection(db, input.operation_id);
  if (!after) return std::unexpected(storage_error("J0 transition readback failed"));
  if (!*after) return std::unexpected(storage_error("J0 transition readback returned no row"));
  // The SQL raised both counters while `applied` still holds the old ones. For a row at revision 7
  // and fence 3, raising them here to 8 and 4 lets the comparison cover the whole record. A
  // difference in any compared field ends the call without a commit.
  applied->revision += 1;
  applied->commit_fence_revision += 1;
  if (**after != *applied) {
    return std::unexpected(authority_error("storage", code::kReadbackMismatch,
                                           "authoritative transition readback did not match the applied mutation",
                                           "storage", std::nullopt, std::nullopt, true));
  }
  if (auto committed = commit_or_lost(*tx, "J0 transition commit response was lost"); !committed) {
    return std::unexpected(committed.error());
  }
  return std::move(**after);
}

JournalResult<SaveAsOperationRecord> transition_save_as_operation(const JournalEnv& env,
                                                                  const SaveAsOperationTransitionInput& input) {
  auto db = open_journal(env, "could not open J0");
  if (!db) return std::unexpected(db.error());
  return transition_in_connection(*db, *env.clock, input);
}

// Follows the same path as transition_in_connection but leaves the stage and both commit states
// alone: it writes the claim and observation values and sets the reconciliation state to claimed.
// The process generation comes from the caller's own argument, not from the input.
JournalResult<SaveAsOperationRecord> claim_save_as_operation_observation(const JournalEnv& env,
                                                                         std::string_view process_generation,
                                                                         const SaveAsObservationClaimInput& input) {
  auto db = open_journal(env, "could not open J0");
  if (!db) return std::unexpected(db.error());
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return std::unexpected(storage_error("could not begin observation claim transaction"));
  auto row = readback_in_connection(*db, input.operation_id);
  if (!row) return std::unexpected(storage_error("observation claim readback failed"));
  if (!*row) return std::unexpected(not_found_error());
  const SaveAsOperationRecord& current = **row;
  if (auto valid = validate_expectation(current, input.expected); !valid) return std::unexpected(valid.error());
  // Only the two stages in which a commit's outcome is unknown can be observed. A row already
  // Claimed may be claimed again, which replaces its token, but only by a caller whose expectation
  // holds the current token and who brings a higher generation.
  const bool open_stage = current.stage == Stage::D1CommitUnknown || current.stage == Stage::D2CommitUnknown;
  const bool open_state =
      current.reconciliation_state == Recon::Pending || current.reconciliation_state == Recon::Claimed;
  // With no stored generation the bound is -1, so 0 is the lowest first claim accepted. With 3
  // stored, 3 is refused and 4 passes, so a repeated generation cannot take the claim twice.
  const std::int64_t stored = current.observation_generation.value_or(-1);
  if (!open_stage || !open_state || input.observation_generation <= stored) {
    return std::unexpected(
        authority_error("validation", code::kIllegalSameStageIntent,
                        "observation claim is not legal for the authoritative composite state or generation", "state",
                        std::nullopt, state_label(current), false));
  }
  const std::string token = env.new_token();
  const std::string now = canonical_now_after(current.updated_at, *env.clock);
  if (auto updated = update_claim(*db, input, token, process_generation, now); !updated) {
    return std::unexpected(storage_error("observation claim update failed"));
  }
  if (db->changes() != 1) {
    return std::unexpected(conflict_error(SaveAsFailureCode::J0ClaimConflict,
                                          "observation claim composite CAS did not affect exactly one row", "token",
                                          expectation_label(input.expected)));
  }
  // The new revision and claim_revision are computed by SQL, so this second reading is where the
  // caller gets them; it needs them, with the new token, for its next expectation.
  auto after = readback_in_connection(*db, input.operation_id);
  if (!after) return std::unexpected(storage_error("observation claim readback failed"));
  if (!*after) return std::unexpected(storage_error("observation claim readback returned no row"));
  if (auto committed = commit_or_lost(*tx, "observation claim commit response was lost"); !committed) {
    return std::unexpected(committed.error());
  }
  return std::move(**after);
}

// Reads without an explicit transaction, so the record may be out of date by the time it is used;
// a write based on it finds that out through the expectation. A failure to open passes on its own
// error, while a failed read gives kReadFailure.
Result<std::optional<SaveAsOperationRecord>> readback_save_as_operation(const JournalEnv& env,
                                                                        std::string_view operation_id) {
  auto db = env.open();
  if (!db) return fail(db.error());
  return readback_in_connection(*db, operation_id);
}

}  // namespace tarvend::save_as

/*
 * Rebuilds, from database rows alone, what a started call attempt is entitled to send, and hands
 * it to the gateway. The attempt row is matched against the caller's ids first, then the user's
 * question is traced, then the authorised files are joined to their current references; the first
 * step that refuses ends the read. All of these queries go through one row reader, which turns
 * statement errors into ReadFailed and leaves judgements about the data to the callers. The
 * gateway adapter at the end repackages the result or failure without deciding anything itself.
 */
#include "ai_material/material_selection.hpp"

#include <initializer_list>

#include "ai_material/attachment_catalogue.hpp"
#include "common/json.hpp"

namespace tarvend::ai_material {

namespace sqlite = store::sqlite;

namespace {

using Failure = AIAuthorizedMaterialSelectionFailure;

// A chain of seven approvals ending in the user's text is the longest that resolves.
constexpr int kMaxQuestionPasses = 8;

// The status is returned instead of being filtered on, so that a settled attempt can be told apart
// from one that does not exist. The columns are unpacked by position, so their order here must
// match the std::tie in the reader.
constexpr std::string_view kStartedAttempt =
    "SELECT request_id,conversation_id,purpose,trigger_message_id,status,context_source_refs_json "
    "FROM ai_call_attempts WHERE id=?1";
// Conversation and role are part of the lookup, so an id that belongs to another conversation or
// to a message without the user role gives no row and is refused like an unknown id.
constexpr std::string_view kUserMessage =
    "SELECT content,message_kind,action_type,action_ref_id FROM ai_messages "
    "WHERE id=?1 AND conversation_id=?2 AND role='user'";
// All four ids must meet in one approved request: the request named by the action, its
// conversation, the message that approved it and the attempt it started. An approval therefore
// cannot be borrowed for some other attempt.
constexpr std::string_view kApprovedRequestSource =
    "SELECT source_call_attempt_id FROM ai_context_requests WHERE id=?1 AND conversation_id=?2 AND state='APPROVED' "
    "AND decision_action_message_id=?3 AND followup_call_attempt_id=?4";
// Only a succeeded chat or parse-draft attempt may pass its trigger on, so the walk stops at a
// source that failed or is still open.
constexpr std::string_view kSucceededSourceTrigger =
    "SELECT trigger_message_id FROM ai_call_attempts WHERE id=?1 AND conversation_id=?2 "
    "AND purpose IN ('chat_response','parse_draft') AND status='succeeded'";
// The authorised ids beside the file reference as it is now (NULL once its row is gone).
constexpr std::string_view kAuthorizedMaterial =
    "SELECT authorization.file_ref_id, current.path, current.location_mode, current.resource_kind, "
    "current.deleted_at FROM ai_call_attempt_file_ref_authorizations authorization "
    "LEFT JOIN file_refs current ON current.id=authorization.file_ref_id "
    "WHERE authorization.call_attempt_id=?1 ORDER BY authorization.file_ref_id ASC";

using MaterialRow = std::vector<std::optional<std::string>>;

// Every row of a query with text parameters, each column as text or NULL. A statement
// that cannot run to its end (the database locked beyond the wait, a disk that refuses
// the read, a damaged page, a table or column gone) is ReadFailed here, for every
// statement of the selection: only what the rows say can make a call unauthorised.
MaterialSelectionResult<std::vector<MaterialRow>> material_rows(sqlite::Connection& db, std::string_view sql,
                                                                std::initializer_list<std::string_view> params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(Failure::ReadFailed);
  int index = 1;
  // SQLite numbers parameters from 1, so the list order is the meaning of ?1, ?2 and so on in each
  // statement.
  for (std::string_view param : params) {
    if (auto bound = stmt->bind_text(index++, param); !bound) return std::unexpected(Failure::ReadFailed);
  }
  std::vector<MaterialRow> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected(Failure::ReadFailed);
    if (!*more) return rows;
    MaterialRow row;
    // The row stores its own strings, so callers can go on using them after the statement has
    // moved on or been destroyed. NULL stays distinct from an empty string, which the callers rely
    // on.
    for (int column = 0; column < stmt->column_count(); ++column) row.push_back(stmt->column_optional_text(column));
    rows.push_back(std::move(row));
  }
}

// The one text of the first row of a single-column query; none for no row or a NULL,
// which the question resolver treats alike.
MaterialSelectionResult<std::optional<std::string>> single_text(sqlite::Connection& db, std::string_view sql,
                                                                std::initializer_list<std::string_view> params) {
  auto rows = material_rows(db, sql, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::move(rows->front().front());
}

}  // namespace

MaterialSelectionResult<AuthorizedMaterialUserQuestion> resolve_authorized_material_user_question(
    sqlite::Connection& db, std::string_view conversation_id, std::string_view attempt_id,
    std::string_view trigger_message_id) {
  // These two always describe the same step of the walk: the message being read and the attempt it
  // is expected to have triggered. They are owned copies because each approval replaces both.
  std::string message(trigger_message_id);
  std::string attempt(attempt_id);
  bool through_approval = false;
  // With one approval, pass 0 reads the approval message and pass 1 reads the text of the source
  // attempt's trigger. If the eighth message is still an approval the loop runs out and the result
  // is NotAuthorized, which also ends a chain that loops back on itself.
  for (int pass = 0; pass < kMaxQuestionPasses; ++pass) {
    auto rows = material_rows(db, kUserMessage, {message, conversation_id});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(Failure::NotAuthorized);
    const auto& [content, kind, action_type, action_ref_id] =
        std::tie(rows->front()[0], rows->front()[1], rows->front()[2], rows->front()[3]);
    if (!content || !kind) return std::unexpected(Failure::NotAuthorized);
    // An empty text still counts as a question here; only NULL content was refused above. A text
    // message that carries an action type or reference falls through to the refusal below.
    if (*kind == "text" && !action_type && !action_ref_id) {
      return AuthorizedMaterialUserQuestion{*content, through_approval};
    }
    // A NULL action type compares unequal to the literal, so it is refused without a separate
    // test. A rejection message is refused here too.
    if (*kind != "context_request_action" || action_type != "APPROVE_CONTEXT_REQUEST" || !action_ref_id) {
      return std::unexpected(Failure::NotAuthorized);
    }
    // The attempt passed is the one for this step, not the one the caller first named. On the
    // second approval of a chain it is therefore the source attempt found on the first.
    auto source_attempt = single_text(db, kApprovedRequestSource, {*action_ref_id, conversation_id, message, attempt});
    if (!source_attempt) return std::unexpected(source_attempt.error());
    if (!*source_attempt) return std::unexpected(Failure::NotAuthorized);
    auto source_trigger = single_text(db, kSucceededSourceTrigger, {**source_attempt, conversation_id});
    if (!source_trigger) return std::unexpected(source_trigger.error());
    if (!*source_trigger) return std::unexpected(Failure::NotAuthorized);
    // Both must move back together. If only the message changed, the next approval would be looked
    // up against the wrong follow-up attempt and refused.
    attempt = std::move(**source_attempt);
    message = std::move(**source_trigger);
    through_approval = true;
  }
  return std::unexpected(Failure::NotAuthorized);
}

MaterialSelectionResult<AIAuthorizedMaterialSelection> read_authorized_material_selection_in_connection(
    sqlite::Connection& db, std::string_view attempt_id, std::string_view conversation_id,
    std::string_view trigger_message_id) {
  auto attempts = material_rows(db, kStartedAttempt, {attempt_id});
  if (!attempts) return std::unexpected(attempts.error());
  if (attempts->empty()) return std::unexpected(Failure::NotAuthorized);
  const auto& [request_id, conversation, purpose, trigger, status, source_refs_text] =
      std::tie(attempts->front()[0], attempts->front()[1], attempts->front()[2], attempts->front()[3],
               attempts->front()[4], attempts->front()[5]);
  // The optionals are compared directly with plain text, so a NULL column counts as a mismatch.
  // Passing this test also makes it valid to dereference the purpose further down.
  if (request_id != attempt_id || conversation != conversation_id ||
      (purpose != "parse_draft" && purpose != "chat_response") || !trigger || *trigger != trigger_message_id) {
    return std::unexpected(Failure::NotAuthorized);
  }
  // Tested after the identity checks, so the state of an attempt is reported only to a caller that
  // named its conversation and trigger correctly.
  if (status != "started") return std::unexpected(Failure::AttemptNotActive);

  AIAuthorizedMaterialSelection selection;
  selection.purpose = *purpose;
  // Missing or unparsable provenance says nothing about the user's permission, so it is a read
  // failure and not a refusal.
  if (!source_refs_text) return std::unexpected(Failure::ReadFailed);
  auto source_refs = json::parse(*source_refs_text);
  if (!source_refs) return std::unexpected(Failure::ReadFailed);
  selection.context_source_refs = std::move(*source_refs);

  auto question = resolve_authorized_material_user_question(db, conversation_id, attempt_id, trigger_message_id);
  if (!question) return std::unexpected(question.error());
  selection.user_question = std::move(question->text);
  selection.reached_through_approved_followup = question->reached_through_approved_followup;

  auto files = material_rows(db, kAuthorizedMaterial, {attempt_id});
  if (!files) return std::unexpected(files.error());
  // Without files the selection is already complete, and a managed root that cannot be read must
  // not stop a call that sends none.
  if (files->empty()) return selection;
  auto root = read_managed_root(db);
  if (!root) return std::unexpected(Failure::ReadFailed);
  // One unusable file fails the whole selection; it is not dropped, so the call never goes ahead
  // with fewer files than were authorised.
  for (auto& row : *files) {
    // The names are references into the row, so the moves below empty the row's own strings. Each
    // row is used once, which makes that harmless.
    auto [file_ref_id, path, location_mode, resource_kind, deleted_at] = std::tie(row[0], row[1], row[2], row[3], row[4]);
    if (!file_ref_id) return std::unexpected(Failure::ReadFailed);
    // A file reference whose row is gone arrives through the left join as NULLs and is caught by
    // the path test. A soft-deleted one still has its path and is caught by its deletion mark.
    if (!path || !location_mode || !resource_kind || deleted_at || *resource_kind != "file") {
      return std::unexpected(Failure::Unavailable);
    }
    selection.authorized_files.push_back(
        {std::move(*file_ref_id), std::move(*path), std::move(*location_mode), std::move(*resource_kind)});
  }
  selection.managed_root = std::move(*root);
  return selection;
}

// The returned function captures nothing and works on the connection it is given, so it can be
// kept for as long as the gate needs it. A new failure kind needs its own case in the switch, or
// it would reach the gate as ReadFailed.
ai_gateway::MaterialSelectionReader gateway_material_selection_reader() {
  return [](sqlite::Connection& db, std::string_view attempt, std::string_view conversation,
            std::string_view trigger) -> std::expected<ai_gateway::MaterialSelection, ai_gateway::MaterialSelectionFailure> {
    using GateFailure = ai_gateway::MaterialSelectionFailure;
    auto read = read_authorized_material_selection_in_connection(db, attempt, conversation, trigger);
    if (!read) {
      switch (read.error()) {
        case Failure::NotAuthorized:
          return std::unexpected(GateFailure::NotAuthorized);
        case Failure::AttemptNotActive:
          return std::unexpected(GateFailure::NotActive);
        case Failure::Unavailable:
          return std::unexpected(GateFailure::Unavailable);
        // Leaves the switch for the shared return below, which also gives a value outside the
        // listed kinds a defined result.
        case Failure::ReadFailed:
          break;
      }
      return std::unexpected(GateFailure::ReadFailed);
    }
    ai_gateway::MaterialSelection selection;
    selection.purpose = std::move(read->purpose);
    selection.user_question = std::move(read->user_question);
    selection.followup = read->reached_through_approved_followup;
    for (auto& file : read->authorized_files) {
      selection.files.push_back({std::move(file.file_ref_id), std::move(file.path), std::move(file.location_mode),
                                 std::move(file.resource_kind)});
    }
    selection.managed_root = std::move(read->managed_root);
    selection.context_source_refs = std::move(read->context_source_refs);
    return selection;
  };
}

}  // namespace tarvend::ai_material

/*
 * Reads call attempts from ai_call_attempts in two steps and turns a finished record into JSON. A
 * query's rows are first mapped by column position, with the three JSON columns kept as raw text;
 * decoding then parses those texts into the record. The public readers differ in their WHERE
 * clause and in returning one attempt or a list, and they leave the authorised files empty. The
 * select's column list and the positions in the row mapper must agree, so a column added to one
 * has to be added to the other.
 */
#include "ai_foundation/call_attempt.hpp"

#include "ai_foundation/foundation.hpp"
#include "ai_foundation/json_form.hpp"
#include "ai_foundation/schema.hpp"
#include "common/json.hpp"

namespace tarvend::ai_foundation {

namespace sqlite = store::sqlite;
using nlohmann::ordered_json;

namespace {

// Each clause starts with a space because it is appended straight after the table name, and ?1
// takes the single text parameter.
constexpr std::string_view kWhereId = " WHERE id=?1";
constexpr std::string_view kWhereRequestId = " WHERE request_id=?1";
constexpr std::string_view kWhereConversation = " WHERE conversation_id=?1 ORDER BY sequence ASC";

// Runs the base select with `clause` and one text parameter; every row mapped, none
// decoded yet.
Result<std::vector<UndecodedCallAttempt>> select_call_attempt_rows(sqlite::Connection& db, std::string_view clause,
                                                                   std::string_view parameter) {
  std::vector<UndecodedCallAttempt> rows;
  auto read = read_rows(db, call_attempt_select() + std::string(clause), {parameter},
                        [&](const sqlite::Statement& row) -> Result<void> {
                          auto mapped = row_to_call_attempt(row);
                          // Returning the error makes read_rows stop stepping, and the rows
                          // collected so far are dropped with it.
                          if (!mapped) return fail(mapped.error());
                          rows.push_back(std::move(*mapped));
                          return {};
                        });
  if (!read) return fail(read.error());
  return rows;
}

// The single-row readers: the first row decoded, or nothing.
Result<std::optional<AICallAttemptRecord>> read_one_call_attempt(sqlite::Connection& db, std::string_view clause,
                                                                 std::string_view parameter) {
  // Every matching row is mapped although only the first is decoded: a wrongly typed column in a
  // later row would fail this read, while bad JSON there would go unnoticed.
  auto rows = select_call_attempt_rows(db, clause, parameter);
  if (!rows) return fail(rows.error());
  // No match is a success holding an empty optional, so a caller has to test for it separately
  // from an error.
  if (rows->empty()) return std::optional<AICallAttemptRecord>();
  auto decoded = decode_call_attempt(std::move(rows->front()));
  if (!decoded) return fail(decoded.error());
  return std::optional<AICallAttemptRecord>(std::move(*decoded));
}

}  // namespace

ordered_json to_json(const AICallAttemptRecord& r) {
  // 29 is the 28 table columns plus authorizedFileRefs.
  ordered_json out = object_with_room(29);
  out["id"] = r.id;
  out["requestId"] = r.request_id;
  out["conversationId"] = r.conversation_id;
  out["sequence"] = r.sequence;
  out["purpose"] = store::enum_text(r.purpose);
  put_if_present(out, "triggerMessageId", r.trigger_message_id);
  put_if_present(out, "triggerCallAttemptId", r.trigger_call_attempt_id);
  put_if_present(out, "resultMessageId", r.result_message_id);
  out["provider"] = r.provider;
  out["model"] = r.model;
  out["status"] = store::enum_text(r.status);
  out["contextPackageId"] = r.context_package_id;
  out["contextPackageVersion"] = r.context_package_version;
  // The record holds these values as plain json, whose objects sort their keys, so they are
  // converted before they can sit inside an ordered object.
  out["contextSourceRefs"] = json::to_ordered(r.context_source_refs);
  out["warnings"] = json::to_ordered(r.warnings);
  put_if_present(out, "budgetSummary", r.budget_summary);
  out["promptPackageId"] = r.prompt_package_id;
  out["promptCreatedAt"] = r.prompt_created_at;
  put_if_present(out, "responseTruncated", r.response_truncated);
  put_if_present(out, "usageInputTokens", r.usage_input_tokens);
  put_if_present(out, "usageOutputTokens", r.usage_output_tokens);
  put_if_present(out, "usageTotalTokens", r.usage_total_tokens);
  put_if_present(out, "errorCode", r.error_code);
  put_if_present(out, "errorMessage", r.error_message);
  put_if_present(out, "errorRetryable", r.error_retryable);
  put_if_present(out, "providerStatus", r.provider_status);
  out["startedAt"] = r.started_at;
  put_if_present(out, "settledAt", r.settled_at);
  // Started as an array explicitly, so that an attempt without files gives [] where a
  // default-constructed value would give null.
  ordered_json files = ordered_json::array();
  for (const auto& file : r.authorized_file_refs) files.push_back(to_json(file));
  out["authorizedFileRefs"] = std::move(files);
  return out;
}

// The text is joined once, on the first call, and the returned reference stays valid for the rest
// of the program. Readers copy it before adding a clause.
const std::string& call_attempt_select() {
  static const std::string sql = [] {
    std::string out = "SELECT ";
    for (std::size_t i = 0; i < kCallAttemptColumns.size(); ++i) {
      if (i > 0) out += ", ";
      out += kCallAttemptColumns[i];
    }
    return out + " FROM ai_call_attempts";
  }();
  return sql;
}

// The numbers are positions in kCallAttemptColumns, not names, so inserting a column in the middle
// shifts every number after it. A NULL is accepted only by the optional reads; in any other column
// it makes the whole row fail.
Result<UndecodedCallAttempt> row_to_call_attempt(const sqlite::Statement& row) {
  ColumnReader c(row);
  UndecodedCallAttempt out;
  auto& r = out.record;
  r.id = c.text(0);
  r.request_id = c.text(1);
  r.conversation_id = c.text(2);
  r.sequence = c.integer(3);
  r.purpose = c.enumeration<CallAttemptPurpose>(4);
  r.trigger_message_id = c.optional_text(5);
  r.trigger_call_attempt_id = c.optional_text(6);
  r.result_message_id = c.optional_text(7);
  r.provider = c.text(8);
  r.model = c.text(9);
  r.status = c.enumeration<CallAttemptStatus>(10);
  r.context_package_id = c.text(11);
  r.context_package_version = c.text(12);
  // Columns 13 to 15 go to the raw texts instead of the record, so a row can be mapped without
  // parsing any JSON.
  out.texts.context_source_refs = c.text(13);
  out.texts.warnings = c.text(14);
  out.texts.budget_summary = c.optional_text(15);
  r.prompt_package_id = c.text(16);
  r.prompt_created_at = c.text(17);
  r.response_truncated = c.optional_flag(18);
  r.usage_input_tokens = c.optional_integer(19);
  r.usage_output_tokens = c.optional_integer(20);
  r.usage_total_tokens = c.optional_integer(21);
  r.error_code = c.optional_text(22);
  r.error_message = c.optional_text(23);
  r.error_retryable = c.optional_flag(24);
  r.provider_status = c.optional_integer(25);
  r.started_at = c.text(26);
  r.settled_at = c.optional_text(27);
  // One check covers all the reads above: after a mismatch the reader keeps its first problem and
  // the text, integer and optional reads return placeholders, which must not leave this function.
  if (!c.ok()) return fail(c.error());
  return out;
}

// Takes the row by value so that its record can be filled in place and moved out. On a parse
// failure the partly filled record is discarded.
Result<AICallAttemptRecord> decode_call_attempt(UndecodedCallAttempt undecoded) {
  auto& record = undecoded.record;
  const auto& texts = undecoded.texts;
  // A NULL budget_summary is skipped and stays an absent optional, whereas the stored text "null"
  // is parsed and gives a present JSON null.
  auto parsed = parse_json_columns(
      {{texts.context_source_refs, "context_source_refs", &record.context_source_refs},
       {texts.warnings, "warnings", &record.warnings}},
      {{&texts.budget_summary, "budget_summary", &record.budget_summary}});
  if (!parsed) return fail(parsed.error());
  // The name is a reference into the parameter, so without the move the whole record would be
  // copied.
  return std::move(record);
}

Result<std::optional<AICallAttemptRecord>> read_call_attempt_by_request_id_without_authorizations(
    sqlite::Connection& db, std::string_view request_id) {
  return read_one_call_attempt(db, kWhereRequestId, request_id);
}

Result<std::optional<AICallAttemptRecord>> read_call_attempt_by_id_without_authorizations(sqlite::Connection& db,
                                                                                          std::string_view id) {
  return read_one_call_attempt(db, kWhereId, id);
}

Result<std::vector<AICallAttemptRecord>> read_call_attempts_without_authorizations(sqlite::Connection& db,
                                                                                   std::string_view conversation_id) {
  // Every row is read before any is decoded, so a bad row late in the list still
  // fails the read as a whole.
  auto rows = select_call_attempt_rows(db, kWhereConversation, conversation_id);
  if (!rows) return fail(rows.error());
  std::vector<AICallAttemptRecord> records;
  records.reserve(rows->size());
  for (auto& row : *rows) {
    auto decoded = decode_call_attempt(std::move(row));
    // The first row that fails to decode ends the read, so the caller gets the full list or an
    // error, never a shortened list.
    if (!decoded) return fail(decoded.error());
    records.push_back(std::move(*decoded));
  }
  return records;
}

}  // namespace tarvend::ai_foundation

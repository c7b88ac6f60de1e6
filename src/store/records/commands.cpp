/*
 * Turns each invocation into one call on the record store and its outcome into a reply. Commands
 * whose answer is a small value read their arguments with TARVEND_ARG and finish in
 * reply_or_reject. Commands that answer with rows collect their arguments through text_arguments
 * and finish in written_rows, which passes the store's text on without building a JSON tree from
 * it. Nothing is kept between calls; the app handle comes from the invocation, and the save and
 * update commands get their gate from the caller.
 */
#include "store/records/commands.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "store/records/output_lifecycle.hpp"
#include "store/records/reads.hpp"
#include "store/records/writes.hpp"

namespace tarvend::store::records {

namespace {

using app::Reply;

// Success becomes the value itself, or null for an operation that returns nothing; failure becomes
// a rejection carrying the store's error text.
template <class T>
Reply reply_or_reject(Result<T> result) {
  if (!result) return app::reject_text(std::move(result).error());
  // This must be decided at compile time: for Result<void> the expression *result has type void,
  // so the other branch would not compile.
  if constexpr (std::is_void_v<T>) {
    return app::ok_null();
  } else {
    return app::ok(app::Value(*result));
  }
}

// Rows are written once, as they are read, and the text is the answer.
app::WrittenReply written_rows(Result<LongText> result) {
  if (!result) return std::unexpected(app::Value(std::move(result).error()));
  // Moved rather than copied, since a list of rows can be long.
  return std::move(*result);
}

// The text arguments under `keys`, in order, for a command whose success is written
// text; the first that cannot be read is the refusal.
template <std::size_t N>
std::expected<std::array<std::string, N>, app::Value> text_arguments(app::Invocation& inv,
                                                                     const char* const (&keys)[N]) {
  std::array<std::string, N> texts;
  for (std::size_t i = 0; i < N; ++i) {
    // Reading stops at the first failure, so when both tableName and id are unreadable the caller
    // hears about tableName only.
    auto text = inv.text(keys[i]);
    if (!text) return std::unexpected(app::Value(std::move(text).error()));
    texts[i] = std::move(*text);
  }
  return texts;
}

}  // namespace

Reply save_record_command(app::Invocation& inv, const PlanningWriteGate& gate) {
  TARVEND_ARG(table, inv.text("tableName"));
  TARVEND_ARG(record, inv.value("record"));
  return reply_or_reject(db_save_record(inv.app(), gate, table, record));
}

Reply update_record_command(app::Invocation& inv, const PlanningWriteGate& gate) {
  TARVEND_ARG(table, inv.text("tableName"));
  TARVEND_ARG(id, inv.text("id"));
  TARVEND_ARG(record, inv.value("record"));
  // The one optional argument here; it goes to the store as read, so the store decides what its
  // absence means.
  TARVEND_ARG(expected, inv.optional_text("expectedUpdatedAt"));
  return reply_or_reject(db_update_record(inv.app(), gate, table, id, record, expected));
}

Reply db_insert_record_if_absent_command(app::Invocation& inv) {
  TARVEND_ARG(table, inv.text("tableName"));
  TARVEND_ARG(record, inv.value("record"));
  return reply_or_reject(db_insert_record_if_absent(inv.app(), table, record));
}

app::WrittenReply db_get_record_command(app::Invocation& inv) {
  auto args = text_arguments(inv, {"tableName", "id"});
  if (!args) return std::unexpected(std::move(args).error());
  // These names refer to strings held inside args, which must therefore stay alive until the store
  // call returns.
  const auto& [table, id] = *args;
  return written_rows(db_get_record_text(inv.app(), table, id));
}

app::WrittenReply db_list_records_command(app::Invocation& inv) {
  auto args = text_arguments(inv, {"tableName"});
  if (!args) return std::unexpected(std::move(args).error());
  return written_rows(db_list_records_text(inv.app(), (*args)[0]));
}

Reply db_count_records_command(app::Invocation& inv) {
  TARVEND_ARG(table, inv.text("tableName"));
  return reply_or_reject(db_count_records(inv.app(), table));
}

app::WrittenReply db_get_deleted_record_command(app::Invocation& inv) {
  auto args = text_arguments(inv, {"tableName", "id"});
  if (!args) return std::unexpected(std::move(args).error());
  const auto& [table, id] = *args;
  return written_rows(db_get_deleted_record_text(inv.app(), table, id));
}

app::WrittenReply db_list_deleted_records_command(app::Invocation& inv) {
  auto args = text_arguments(inv, {"tableName"});
  if (!args) return std::unexpected(std::move(args).error());
  return written_rows(db_list_deleted_records_text(inv.app(), (*args)[0]));
}

Reply db_soft_delete_record_command(app::Invocation& inv) {
  TARVEND_ARG(table, inv.text("tableName"));
  TARVEND_ARG(id, inv.text("id"));
  // Both timestamps come from the caller; no clock is read here.
  TARVEND_ARG(updated_at, inv.text("updatedAt"));
  TARVEND_ARG(deleted_at, inv.text("deletedAt"));
  return reply_or_reject(db_soft_delete_record(inv.app(), table, id, updated_at, deleted_at));
}

app::WrittenReply db_restore_record_command(app::Invocation& inv) {
  auto args = text_arguments(inv, {"tableName", "id", "updatedAt"});
  if (!args) return std::unexpected(std::move(args).error());
  const auto& [table, id, updated_at] = *args;
  return written_rows(db_restore_record_text(inv.app(), table, id, updated_at));
}

Reply db_hard_delete_record_command(app::Invocation& inv) {
  TARVEND_ARG(table, inv.text("tableName"));
  TARVEND_ARG(id, inv.text("id"));
  return reply_or_reject(db_hard_delete_record(inv.app(), table, id));
}

Reply commit_output_lifecycle_transaction_command(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<CommitOutputLifecycleTransactionInput>("input", read_commit_output_lifecycle_input));
  auto result = commit_output_lifecycle_transaction(inv.app(), input);
  // The result is a struct that needs to_json, so this command spells out both outcomes instead of
  // using reply_or_reject.
  if (!result) return app::reject_text(std::move(result).error());
  return app::ok(to_json(*result));
}

}  // namespace tarvend::store::records

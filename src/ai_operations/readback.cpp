/*
 * Gathers the stored rows of one conversation, computes the effective discussion from them and
 * renders the whole as JSON. A guard opens a read transaction before the first query and ends it
 * on return, so rows, projection and the two eligibility flags describe the same moment. The
 * projection works on the message and attempt vectors just loaded, so these are read first.
 */
#include "ai_operations/readback.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "ai_foundation/foundation.hpp"
#include "ai_foundation/json_form.hpp"
#include "ai_material/context_requests.hpp"
#include "ai_material/file_ref_authorization.hpp"
#include "ai_operations/trigger_validation.hpp"
#include "ai_results/standard_results.hpp"
#include "store/db.hpp"

namespace tarvend::ai_operations {

namespace sqlite = store::sqlite;
using ai_foundation::fail;
using ai_foundation::object_with_room;
using ai_foundation::read_failed;
using ai_material::read_call_attempts;
using nlohmann::ordered_json;

namespace {

// Starts as an array, so an empty vector gives [] and not null; the record type picks its own
// to_json.
template <class T>
ordered_json readback_array(const std::vector<T>& records) {
  ordered_json out = ordered_json::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

// One read transaction around the readback's statements when the connection is in
// autocommit; ended by ROLLBACK, since nothing was written. Inside the caller's own
// transaction it does nothing.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(sqlite::Connection& db) : db_(db) {}
  ~ReadSnapshot() {
    // Runs on each way out, early failures included. A destructor cannot report an error, so the
    // result is dropped.
    if (open_) (void)db_.exec("ROLLBACK;");
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  Result<void> begin() {
    // SQLite transactions do not nest, so BEGIN inside the caller's one would fail. open_ stays
    // false here, which also keeps the destructor from rolling back the caller's writes.
    if (sqlite3_get_autocommit(db_.handle()) == 0) return {};
    // A plain BEGIN is deferred: it takes no lock itself, and the first SELECT fixes the view.
    if (auto begun = db_.exec("BEGIN;"); !begun) return read_failed(begun.error());
    open_ = true;
    return {};
  }

 private:
  sqlite::Connection& db_;
  bool open_ = false;
};

}  // namespace

ordered_json to_json(const AIConversationReadback& r) {
  ordered_json out = object_with_room(7);
  out["conversation"] = to_json(r.conversation);
  out["messages"] = readback_array(r.messages);
  out["projectedMessages"] = readback_array(r.projected_messages);
  out["callAttempts"] = readback_array(r.call_attempts);
  out["contextRequests"] = readback_array(r.context_requests);
  out["standardResults"] = readback_array(r.standard_results);
  out["retryRegenerate"] = to_json(r.retry_regenerate);
  return out;
}

Result<AIConversationReadback> read_ai_conversation_in_connection(sqlite::Connection& db,
                                                                  std::string_view conversation_id) {
  // Must be a named local: a temporary would end the transaction before the first read.
  ReadSnapshot snapshot(db);
  if (auto begun = snapshot.begin(); !begun) return fail(begun.error());

  AIConversationReadback readback;
  auto conversation = read_conversation_record(db, conversation_id);
  if (!conversation) return fail(conversation.error());
  readback.conversation = std::move(*conversation);
  auto messages = read_messages(db, conversation_id);
  if (!messages) return fail(messages.error());
  readback.messages = std::move(*messages);
  auto attempts = read_call_attempts(db, conversation_id);
  if (!attempts) return fail(attempts.error());
  readback.call_attempts = std::move(*attempts);
  auto requests = ai_material::read_context_requests(db, conversation_id);
  if (!requests) return fail(requests.error());
  readback.context_requests = std::move(*requests);
  auto results = ai_results::read_standard_results(db, conversation_id);
  if (!results) return fail(results.error());
  readback.standard_results = std::move(*results);

  auto core = project_effective_conversation(conversation_id, readback.messages, readback.call_attempts);
  bool reauthorization_required = false;
  // Without a user turn there is no trigger to look up, and the flag stays false.
  if (core.latest_turn_id) {
    auto used_files = trigger_has_file_ref_authorization(db, conversation_id, *core.latest_turn_id);
    if (!used_files) return fail(used_files.error());
    reauthorization_required = *used_files;
  }
  auto active = active_ai_attempt_exists_for_conversation(db, conversation_id);
  if (!active) return fail(active.error());
  readback.retry_regenerate = retry_regenerate_projection(core, reauthorization_required, *active);
  readback.projected_messages = std::move(core.projected_messages);
  return readback;
}

// The connection is a local, so it outlives the snapshot inside the call and goes only after the
// ROLLBACK.
Result<AIConversationReadback> db_read_ai_conversation(app::AppHandle& app, std::string_view conversation_id) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  return read_ai_conversation_in_connection(*db, conversation_id);
}

}  // namespace tarvend::ai_operations

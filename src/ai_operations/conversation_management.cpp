/*
 * Applies one lifecycle action to a conversation inside a single immediate transaction. It checks
 * in turn that the conversation exists, that the revision is the expected one and that nothing is
 * in progress, then lets apply_lifecycle_action work out the next state without touching the
 * database. The state is written with the revision raised by one, and a purge then deletes the
 * conversation's rows. Nothing lasts unless the final commit succeeds.
 */
#include "ai_operations/conversation_management.hpp"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "ai_foundation/foundation.hpp"
#include "common/unicode.hpp"
#include "store/db.hpp"

namespace tarvend::ai_operations {

namespace sqlite = store::sqlite;
namespace mc = management_code;
using ai_foundation::fail;

namespace {

// Counted in Unicode scalar values after trimming, not in bytes: 200 four-byte characters are 800
// bytes and still fit. The title CHECK of the table has the same limit, so both must change
// together.
constexpr std::size_t kMaxTitleCharacters = 200;

// Busy while a provider call is in progress or a standard result's confirmation is
// claimed and not yet settled.
constexpr std::string_view kBusyCheck =
    "SELECT EXISTS(SELECT 1 FROM ai_call_attempts WHERE conversation_id=?1 AND status='started') OR "
    "EXISTS(SELECT 1 FROM ai_standard_results WHERE conversation_id=?1 AND disposition='PENDING' AND "
    "confirmation_started_at IS NOT NULL)";

// Inserts the row if the conversation has none yet and updates it otherwise. The update leaves
// stable_key alone, and a clash on the unique stable_key is not covered by the conflict clause, so
// it fails the statement.
constexpr std::string_view kLifecycleUpsert =
    "INSERT INTO ai_conversation_management(conversation_id,stable_key,title,archived_at,trashed_at,purged_at,"
    "revision) VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(conversation_id) DO UPDATE SET title=excluded.title,"
    "archived_at=excluded.archived_at,trashed_at=excluded.trashed_at,purged_at=excluded.purged_at,"
    "revision=excluded.revision";

// The purge, after the tombstone: with the foreign keys between the AI tables checked
// at COMMIT, when every referencing row is gone, in this order. The authorised files of
// the attempts go with them through their cascade.
constexpr std::array<std::string_view, 5> kPurgeStatements = {
    "DELETE FROM ai_standard_results WHERE conversation_id=?1",
    "DELETE FROM ai_context_requests WHERE conversation_id=?1",
    "DELETE FROM ai_call_attempts WHERE conversation_id=?1",
    "DELETE FROM ai_messages WHERE conversation_id=?1",
    "DELETE FROM ai_conversations WHERE id=?1",
};

sqlite::Value lifecycle_text_or_null(const std::optional<std::string>& text) {
  if (text) return *text;
  return sqlite::Null{};
}

// Step 8: the state the action asks for, or the bare code that refuses it. The action's
// condition is tested before the title.
Result<ConversationManagement> apply_lifecycle_action(const ConversationManagement& current,
                                                      const ManageConversationInput& input, const std::string& now,
                                                      bool& purge) {
  // The two marks are independent: an archived conversation can be trashed and keeps its archive
  // time, so restore brings it back to the archive.
  const bool trashed = current.trashed_at.has_value();
  const bool archived = current.archived_at.has_value();
  ConversationManagement next = current;
  const std::string_view action = input.action;
  if (action == "rename" && !trashed) {
    // A missing title becomes the empty text and is refused as invalid, as is one of white space
    // only. The trimmed form is what gets stored.
    std::string title = unicode::trim_white_space(input.title.value_or(""));
    if (title.empty() || unicode::scalar_count(title) > kMaxTitleCharacters)
      return fail(std::string(mc::kTitleInvalid));
    next.title = std::move(title);
  } else if (action == "archive" && !trashed && !archived) {
    next.archived_at = now;
  } else if (action == "unarchive" && !trashed && archived) {
    next.archived_at.reset();
  } else if (action == "trash" && !trashed) {
    next.trashed_at = now;
  } else if (action == "restore" && trashed) {
    next.trashed_at.reset();
  } else if (action == "permanentDelete" && trashed && input.confirmed == true) {
    // The state itself is left as it was; only the flag tells the caller to purge. An absent
    // confirmation does not equal true, so it is refused just like false.
    purge = true;
  } else {
    return fail(std::string(mc::kActionNotAllowed));
  }
  return next;
}

}  // namespace

std::chrono::sys_time<std::chrono::nanoseconds> SystemLifecycleTimeSource::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string lifecycle_time_text(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  using namespace std::chrono;
  // Rounding down keeps the time of day non-negative before 1970: one second before the epoch
  // gives the previous day and 23:59:59, where truncation would give a negative time.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{instant - day};
  const auto fraction = time.subseconds().count();
  char text[64];
  int written = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                              static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                              static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                              static_cast<int>(time.seconds().count()));
  std::string out(text, static_cast<std::size_t>(written));
  if (fraction != 0) {
    // The nine-digit padding keeps leading zeros. With 120 ms, ".120000000" loses two groups and
    // ends as ".120"; with 1000 ns, ".000001000" becomes ".000001".
    std::snprintf(text, sizeof text, ".%09" PRId64, static_cast<std::int64_t>(fraction));
    std::string digits(text);
    // Whole groups of three: milliseconds, microseconds or nanoseconds.
    while (digits.size() > 4 && digits.ends_with("000")) digits.resize(digits.size() - 3);
    out += digits;
  }
  return out + "+00:00";
}

Result<ConversationManagement> db_manage_ai_conversation(app::AppHandle& app, const ManageConversationInput& input,
                                                         const LifecycleTimeSource& clock) {
  auto db = store::open_connection(app);
  if (!db) return fail(db.error());
  // Every refusal below leaves through the guard's ROLLBACK: nothing of it remains.
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return fail(tx.error().message);
  const std::string& id = input.conversation_id;

  auto stable_key = sqlite::query_value(*db, "SELECT stable_key FROM ai_conversations WHERE id=?1", {id});
  // A failed query, a missing row and a key that is not text all give the same code. The std::get
  // further down relies on this test. A purged conversation has no row left, so it ends here too.
  if (!stable_key || !*stable_key || !std::holds_alternative<std::string>(**stable_key)) {
    return fail(std::string(mc::kNotFound));
  }
  auto current = read_management_state(*db, id);
  if (!current) return fail(current.error().message);
  // If the page saw revision 3 and another action has since made it 4, the request is refused
  // instead of overwriting that change.
  if (current->revision != input.expected_revision) return fail(std::string(mc::kStateChanged));
  auto busy = sqlite::query_int(*db, kBusyCheck, {id});
  if (!busy) return fail(busy.error().message);
  if (*busy != 0) return fail(std::string(mc::kBusy));

  const std::string now = lifecycle_time_text(clock.now());
  bool purge = false;
  auto next = apply_lifecycle_action(*current, input, now, purge);
  if (!next) return next;
  // Tested before the addition, since signed overflow is undefined behaviour in C++.
  if (current->revision == std::numeric_limits<std::int64_t>::max()) return fail(std::string(mc::kRevisionExhausted));
  next->revision = current->revision + 1;

  // The tombstone keeps no title; its archive and trash times stay.
  if (auto written =
          sqlite::execute(*db, kLifecycleUpsert,
                          {id, std::get<std::string>(**stable_key),
                           purge ? sqlite::Value{sqlite::Null{}} : lifecycle_text_or_null(next->title),
                           lifecycle_text_or_null(next->archived_at), lifecycle_text_or_null(next->trashed_at),
                           purge ? sqlite::Value{now} : sqlite::Value{sqlite::Null{}}, next->revision});
      !written) {
    return fail(written.error().message);
  }
  // The upsert must come first: the delete triggers on context requests and standard results abort
  // unless purged_at is already set for the conversation.
  if (purge) {
    // SQLite drops this setting at the end of the transaction, so it has to be given inside it,
    // and a reference left dangling shows up as a failed commit.
    if (auto deferred = db->exec("PRAGMA defer_foreign_keys=ON;"); !deferred) return fail(deferred.error().message);
    for (std::string_view statement : kPurgeStatements) {
      if (auto deleted = sqlite::execute(*db, statement, {id}); !deleted) return fail(deleted.error().message);
    }
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error().message);
  return next;
}

}  // namespace tarvend::ai_operations

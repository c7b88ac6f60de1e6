// The permanent-delete commands' operations: each opens its own connection, does its
// work and closes the connection before it returns.
#include "common/unicode.hpp"
#include "review/permanent_delete.hpp"
#include "store/db.hpp"

namespace tarvend::review::permanent_delete {

namespace {

// Both operations that take a review id refuse a blank one with this code.
constexpr std::string_view kReviewIdRequired = "review_id_required";

// The return type is whatever the work returns, so one helper serves every operation here. The
// connection is a local of this call, so a result must not keep a reference to it.
template <class Work>
auto on_permanent_delete_connection(app::AppHandle& app, Work&& work)
    -> decltype(work(std::declval<sqlite::Connection&>())) {
  auto db = store::open_connection(app);
  // An open failure goes out unchanged as the error of the work's own result type, and the work is
  // not called.
  if (!db) return std::unexpected(db.error());
  return work(*db);
}

}  // namespace

Result<PermanentDeleteMetadataInventory> read_review_permanent_delete_metadata_inventory(app::AppHandle& app,
                                                                                       std::string_view review_id) {
  // A blank id such as "  " is refused before a connection is opened. The trimmed view serves only
  // this test; the id is looked up as given.
  if (unicode::trim_white_space_view(review_id).empty()) return fail(std::string(kReviewIdRequired));
  return on_permanent_delete_connection(app, [&](sqlite::Connection& db) { return read_inventory(db, review_id); });
}

Result<PermanentDeleteActionRecord> prepare_review_permanent_delete_action(app::AppHandle& app,
                                                                          const PreparePermanentDeleteInput& input) {
  // The clock is passed as a function because prepare needs the time only when it inserts a new
  // action.
  return on_permanent_delete_connection(
      app, [&](sqlite::Connection& db) { return prepare(db, input, utc_now_text); });
}

Result<std::optional<PermanentDeleteActionReadback>> readback_review_permanent_delete_action(
    app::AppHandle& app, std::string_view lifecycle_action_id) {
  // There is no blank check here: an id that matches no stored action gives an empty optional, not
  // an error.
  return on_permanent_delete_connection(app,
                                        [&](sqlite::Connection& db) { return readback(db, lifecycle_action_id); });
}

Result<std::optional<PermanentDeleteActionReadback>> read_pending_review_permanent_delete_action(
    app::AppHandle& app, std::string_view review_id) {
  if (unicode::trim_white_space_view(review_id).empty()) return fail(std::string(kReviewIdRequired));
  return on_permanent_delete_connection(app, [&](sqlite::Connection& db) { return read_pending(db, review_id); });
}

Result<PermanentDeleteActionRecord> record_review_permanent_delete_planning_commit(
    app::AppHandle& app, const RecordPermanentPlanningCommitInput& input) {
  return on_permanent_delete_connection(
      app, [&](sqlite::Connection& db) { return record_planning_commit(db, input, utc_now_text); });
}

Result<PermanentDeleteFinalizationReadback> finalize_review_permanent_delete_metadata(
    app::AppHandle& app, const FinalizePermanentDeleteInput& input) {
  return on_permanent_delete_connection(app, [&](sqlite::Connection& db) { return finalize(db, input); });
}

}  // namespace tarvend::review::permanent_delete

#pragma once
// Command adapters of the review lifecycle: each reads its one argument, calls its
// operation and answers with the record, or rejects with the lifecycle error object
// (soft delete, restore, failure recording) or the error text (structured state,
// permanent delete).
#include "app/registry.hpp"

namespace tarvend::review::commands {

app::Reply prepare_review_lifecycle_action(app::Invocation& invocation);
app::Reply complete_review_lifecycle_action(app::Invocation& invocation);
app::Reply readback_review_lifecycle_action(app::Invocation& invocation);
app::Reply read_pending_review_lifecycle_action(app::Invocation& invocation);
app::Reply list_pending_review_lifecycle_actions(app::Invocation& invocation);
app::Reply record_review_lifecycle_planning_commit(app::Invocation& invocation);
app::Reply record_review_lifecycle_operation_log(app::Invocation& invocation);
app::Reply record_review_lifecycle_recycle_create(app::Invocation& invocation);
app::Reply record_review_lifecycle_recycle_restore(app::Invocation& invocation);
app::Reply record_review_lifecycle_action_failure(app::Invocation& invocation);

app::Reply read_review_structured_states(app::Invocation& invocation);
app::Reply provision_review_structured_state(app::Invocation& invocation);
app::Reply replace_review_structured_state(app::Invocation& invocation);
app::Reply migrate_review_structured_states(app::Invocation& invocation);

// Permanent delete of a review's metadata; rejections are plain texts.
app::Reply read_review_permanent_delete_metadata_inventory(app::Invocation& invocation);
app::Reply prepare_review_permanent_delete_action(app::Invocation& invocation);
app::Reply readback_review_permanent_delete_action(app::Invocation& invocation);
app::Reply read_pending_review_permanent_delete_action(app::Invocation& invocation);
app::Reply record_review_permanent_delete_planning_commit(app::Invocation& invocation);
app::Reply finalize_review_permanent_delete_metadata(app::Invocation& invocation);

}  // namespace tarvend::review::commands

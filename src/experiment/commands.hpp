#pragma once
// Command adapters of the experiment and run metadata lifecycle: each reads its
// arguments, calls one operation and answers with its value or its error text.
#include "app/registry.hpp"

namespace tarvend::experiment::commands {

app::Reply db_inspect_experiment_run_lifecycle(app::Invocation& invocation);
app::Reply db_soft_delete_experiment_run_metadata(app::Invocation& invocation);
app::Reply db_restore_experiment_run_metadata(app::Invocation& invocation);
app::Reply db_issue_experiment_run_lifecycle_preflight_token(app::Invocation& invocation);
app::Reply db_confirm_experiment_run_hard_metadata_delete(app::Invocation& invocation);
app::Reply db_add_representative_run(app::Invocation& invocation);
app::Reply db_remove_representative_run(app::Invocation& invocation);
app::Reply db_set_representative_run_order(app::Invocation& invocation);
app::Reply db_list_representative_runs(app::Invocation& invocation);
app::Reply db_get_representative_run_aggregate(app::Invocation& invocation);
app::Reply db_cleanup_representative_run_relations(app::Invocation& invocation);
app::Reply db_cleanup_experiment_run_file_refs(app::Invocation& invocation);

}  // namespace tarvend::experiment::commands

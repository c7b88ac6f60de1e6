#pragma once
// The context-request decisions as the page invokes them: the record read from
// `input` (an object of exactly its keys, no key given twice, or the positional
// array), the operation, its readback as the reply or its error text unchanged.
#include "app/registry.hpp"

namespace tarvend::ai_operations {

app::Reply db_reject_ai_context_request_command(app::Invocation& inv);
app::Reply db_mark_ai_context_request_stale_command(app::Invocation& inv);
app::Reply db_prepare_ai_context_request_followup_command(app::Invocation& inv);

}  // namespace tarvend::ai_operations

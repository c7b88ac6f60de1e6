#pragma once
// The standard-result decision commands as the page invokes them: the input read from
// `input` (an object with exactly the record's keys, none twice, or the positional
// array), the decision, the conversation readback as the reply or the error text
// unchanged as the rejection.
#include "app/registry.hpp"

namespace tarvend::ai_operations {

app::Reply db_update_ai_standard_result_draft_command(app::Invocation& inv);
app::Reply db_dismiss_ai_standard_result_command(app::Invocation& inv);
app::Reply db_begin_ai_standard_result_confirmation_command(app::Invocation& inv);
app::Reply db_fail_ai_standard_result_command(app::Invocation& inv);

}  // namespace tarvend::ai_operations

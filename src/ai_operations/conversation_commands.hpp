#pragma once
// The conversation commands as the page invokes them: the input read from `input`
// (an object or the positional array), the operation, its record as the reply or its
// error text unchanged as the rejection.
#include "app/registry.hpp"

namespace tarvend::ai_operations {

app::Reply db_create_ai_conversation_command(app::Invocation& inv);
app::Reply db_list_ai_conversations_command(app::Invocation& inv);
app::Reply db_read_ai_conversation_command(app::Invocation& inv);
app::Reply db_manage_ai_conversation_command(app::Invocation& inv);
app::Reply db_prepare_ai_call_attempt_command(app::Invocation& inv);
app::Reply db_prepare_ai_retry_regenerate_attempt_command(app::Invocation& inv);
app::Reply db_settle_ai_call_attempt_success_command(app::Invocation& inv);
app::Reply db_settle_ai_call_attempt_failure_command(app::Invocation& inv);

}  // namespace tarvend::ai_operations

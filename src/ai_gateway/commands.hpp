#pragma once
// The provider configuration commands and the plain AI call, as the page invokes
// them. Every rejection is the AI error record's text.
#include "app/registry.hpp"

namespace tarvend::ai_gateway {

app::Reply get_ai_provider_configuration_status_command(app::Invocation& inv);
app::Reply save_ai_provider_active_tuple_command(app::Invocation& inv);
app::Reply clear_ai_provider_active_tuple_command(app::Invocation& inv);
app::Reply set_ai_provider_api_key_command(app::Invocation& inv);
app::Reply clear_ai_provider_api_key_command(app::Invocation& inv);
// A waiting task: the exchange runs on the task's own thread.
app::Reply run_ai_text_command(app::Invocation& inv);
// Admitted into the stream registry as the request arrives, then a waiting task: the
// answer arrives as events on `onEvent`; the reply is null once the terminal event was
// delivered.
app::Arrival stream_ai_text_command(app::Invocation& inv);
// The answer to either AI call when it was not started (too many requests wait, or
// no thread could be made): the retryable AI error record "capacity_exhausted" with
// `why` as its message. Nothing was sent and no stream was registered, so the page
// may send the same call again.
app::Reply ai_call_not_started(app::Invocation& inv, std::string_view why);
// At once: ends a running stream with its `cancelled` event.
app::Reply cancel_ai_text_stream_command(app::Invocation& inv);

}  // namespace tarvend::ai_gateway

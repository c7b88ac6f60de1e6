/*
 * Turns the page's invocations into calls on the provider configuration service, the plain AI call
 * and the stream registry, and turns their results into replies. Arguments are taken before the
 * work starts, and a failure of that work leaves as the JSON of an AI error. Streaming runs in two
 * stages: admission happens inside the command, and the function it returns later runs the
 * admitted stream. Cancelling works on the same streaming state that admission was given.
 */
#include "ai_gateway/commands.hpp"

#include <nlohmann/json.hpp>

#include "ai_gateway/configuration.hpp"
#include "ai_gateway/plain_call.hpp"
#include "ai_gateway/streaming_call.hpp"

namespace tarvend::ai_gateway {
namespace {

// T needs a to_json overload that is visible here or found through T's namespace; without one the
// instantiation fails to compile.
template <class T>
app::Reply ai_reply(const AIResult<T>& result) {
  if (!result) return app::reject_ai_record(to_json(result.error()));
  return app::ok(to_json(*result));
}

}  // namespace

app::Reply get_ai_provider_configuration_status_command(app::Invocation& inv) {
  TARVEND_ARG(state, inv.state<ProviderConfigurationService>("state"));
  // Left out, the provider stays empty and the status describes the active preset; given, it
  // describes that provider's row while still naming the active one.
  TARVEND_ARG(provider, inv.optional_text("provider"));
  return ai_reply(state->status(provider));
}

app::Reply save_ai_provider_active_tuple_command(app::Invocation& inv) {
  TARVEND_ARG(state, inv.state<ProviderConfigurationService>("state"));
  TARVEND_ARG(provider, inv.text("provider"));
  TARVEND_ARG(model, inv.text("model"));
  return ai_reply(state->save_active_tuple(provider, model));
}

app::Reply clear_ai_provider_active_tuple_command(app::Invocation& inv) {
  TARVEND_ARG(state, inv.state<ProviderConfigurationService>("state"));
  return ai_reply(state->clear_active_tuple());
}

app::Reply set_ai_provider_api_key_command(app::Invocation& inv) {
  TARVEND_ARG(state, inv.state<ProviderConfigurationService>("state"));
  TARVEND_ARG(provider, inv.text("provider"));
  // The key's one copy, which the service consumes and zeroes; the argument text is
  // wiped as it is taken.
  TARVEND_ARG(api_key, inv.take_secret_text("apiKey"));
  return ai_reply(state->set_api_key(provider, std::move(api_key)));
}

app::Reply clear_ai_provider_api_key_command(app::Invocation& inv) {
  TARVEND_ARG(state, inv.state<ProviderConfigurationService>("state"));
  TARVEND_ARG(provider, inv.text("provider"));
  return ai_reply(state->clear_api_key(provider));
}

app::Reply run_ai_text_command(app::Invocation& inv) {
  TARVEND_ARG(state, inv.state<ProviderConfigurationService>("state"));
  TARVEND_ARG(prompt, inv.text("prompt"));
  TARVEND_ARG(expected_revision, inv.u64("expectedConfigurationRevision"));
  return ai_reply(run_ai_text(*state, prompt, expected_revision));
}

app::Arrival stream_ai_text_command(app::Invocation& inv) {
  // The arguments are unpacked by hand because a failure here has to leave as the unexpected side
  // of app::Arrival, not as an app::Reply.
  auto streams = inv.state<AIStreamingState>("state");
  if (!streams) return std::unexpected(app::Value(streams.error()));
  auto material = inv.state<AuthorizedMaterialRuntime>("material_runtime");
  if (!material) return std::unexpected(app::Value(material.error()));
  auto configuration = inv.state<ProviderConfigurationService>("config_state");
  if (!configuration) return std::unexpected(app::Value(configuration.error()));
  auto request = inv.record<AITextStreamRequest>("request", decode_ai_text_stream_request);
  if (!request) return std::unexpected(app::Value(request.error()));
  auto channel = inv.channel("onEvent");
  if (!channel) return std::unexpected(app::Value(channel.error()));
  // Admitted here, as the request arrives, so a cancellation sent right after it finds
  // the stream; the gate and the provider exchange follow on the stream's own task.
  auto admitted = admit_ai_text_stream(std::move(*request), std::make_shared<ChannelEventSink>(std::move(*channel)),
                                       **streams, **configuration);
  if (!admitted) return std::unexpected(app::reject_ai_record(to_json(admitted.error())).error());
  // Held by shared pointer so the function below can be copied without copying the stream; the
  // last copy of the function to go frees it.
  auto stream = std::make_shared<AdmittedStream>(std::move(*admitted));
  // Captures by value, since the command's locals are gone when this runs.
  return [stream, streams = *streams, material = *material]() -> app::Reply {
    const auto streamed = run_admitted_stream(*stream, *streams, *material);
    if (!streamed) return app::reject_ai_record(to_json(streamed.error()));
    return app::ok_null();
  };
}

app::Reply ai_call_not_started(app::Invocation&, std::string_view why) {
  return app::reject_ai_record(to_json(ai_error("capacity_exhausted", why, true)));
}

app::Reply cancel_ai_text_stream_command(app::Invocation& inv) {
  TARVEND_ARG(streams, inv.state<AIStreamingState>("state"));
  TARVEND_ARG(request_id, inv.text("requestId"));
  TARVEND_ARG(call_attempt_id, inv.text("callAttemptId"));
  return ai_reply(streams->cancel(request_id, call_attempt_id));
}

}  // namespace tarvend::ai_gateway

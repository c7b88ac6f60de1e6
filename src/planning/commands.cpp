/*
 * Each function takes its shared state object, where it needs one, and its named arguments from
 * the invocation, makes one call into the planning code and turns the result into a reply. The
 * lease and producer calls also receive the calling window, as do the repository calls, which add
 * the app handle and a writer session. The output conversion takes only the app handle and its
 * input. The reply helper a command uses settles the form of its rejection, so changing the helper
 * changes what the caller has to parse.
 */
#include "planning/commands.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "planning/output_conversion.hpp"
#include "planning/owner_authority_lease.hpp"
#include "planning/planning_authority_transport.hpp"
#include "planning/repository.hpp"

namespace tarvend::planning {

namespace {

// The lease commands reject with the bare code text.
template <class T>
app::Reply lease_reply(const LeaseResult<T>& result) {
  // The error value is turned into its code text here. On success the to_json overload is picked
  // by T, so a new lease result type needs its own overload.
  if (!result) return app::reject_text(std::string(command_error(result.error())));
  return app::ok(to_json(*result));
}

// The producer-session commands reject with the error record {"code", "status"}.
template <class T>
app::Reply transport_reply(const TransportResult<T>& result) {
  if (!result) return app::reject_record(to_json(result.error()));
  return app::ok(to_json(*result));
}

// The repository and conversion commands reject with their error text.
template <class T>
app::Reply text_reply(Result<T> result) {
  // The result is taken by value, so its error text can be moved out. The function returns at
  // once, and nothing reads the emptied result.
  if (!result) return app::reject_text(std::move(result).error());
  // The branch is chosen at compile time from T. A value that is already ordered is moved through
  // untouched, which keeps the key order its producer gave it.
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return app::ok(std::move(*result));
  } else if constexpr (std::is_same_v<T, std::optional<nlohmann::json>>) {
    // The first dereference opens the Result and the second the optional. An empty optional is a
    // success that answers null, so a caller can tell "nothing there" from a failure.
    return *result ? app::ok(tarvend::json::to_ordered(**result)) : app::ok_null();
  } else {
    return app::ok(tarvend::json::to_ordered(*result));
  }
}

// The writer session argument: all four members.
Result<WriterSession> session_argument(app::Invocation& inv) {
  // The argument name and its reader are fixed here once, so the read, commit and import commands
  // accept the same session shape.
  return inv.record<WriterSession>("session", read_writer_session);
}

}  // namespace

app::Reply owner_authority_try_acquire_many_command(app::Invocation& inv) {
  TARVEND_ARG(registry, inv.state<OwnerAuthorityLeaseRegistry>("registry"));
  TARVEND_ARG(request_id, inv.text("requestId"));
  TARVEND_ARG(requests, inv.record<std::vector<AuthorityLeaseRequest>>("requests", read_authority_lease_requests));
  return lease_reply(registry->try_acquire_many(inv.window(), request_id, requests));
}

app::Reply owner_authority_validate_command(app::Invocation& inv) {
  TARVEND_ARG(registry, inv.state<OwnerAuthorityLeaseRegistry>("registry"));
  TARVEND_ARG(token, inv.text("token"));
  TARVEND_ARG(requests, inv.record<std::vector<AuthorityLeaseRequest>>("requests", read_authority_lease_requests));
  // Validation passes the lease requests along with the token, while release below needs the token
  // alone.
  return lease_reply(registry->validate(inv.window(), token, requests));
}

app::Reply owner_authority_release_command(app::Invocation& inv) {
  TARVEND_ARG(registry, inv.state<OwnerAuthorityLeaseRegistry>("registry"));
  TARVEND_ARG(token, inv.text("token"));
  return lease_reply(registry->release(inv.window(), token));
}

app::Reply planning_authority_register_producer_command(app::Invocation& inv) {
  TARVEND_ARG(transport, inv.state<PlanningAuthorityTransportFoundation>("state"));
  TARVEND_ARG(channel, inv.channel("challengeChannel"));
  // The channel is moved into the sender and must not be used afterwards. Shared ownership lets
  // the transport hold on to the sender after this command has returned.
  return transport_reply(
      transport->register_producer(inv.window(), std::make_shared<AppShellChallengeSender>(std::move(channel))));
}

app::Reply planning_authority_submit_attestation_command(app::Invocation& inv) {
  TARVEND_ARG(transport, inv.state<PlanningAuthorityTransportFoundation>("state"));
  TARVEND_ARG(capability, inv.text("producerCapability"));
  TARVEND_ARG(session_generation, inv.u64("producerSessionGeneration"));
  TARVEND_ARG(transport_generation, inv.u64("transportGeneration"));
  TARVEND_ARG(attestation, inv.record<PlanningAuthorityAttestation>("attestation", read_attestation));
  // Both generations are plain u64 values, so swapping them would still compile. Keep the order of
  // session generation first and transport generation second, here and in the revoke call.
  return transport_reply(transport->submit_attestation(inv.window(), capability, session_generation,
                                                       transport_generation, attestation));
}

app::Reply planning_authority_revoke_producer_command(app::Invocation& inv) {
  TARVEND_ARG(transport, inv.state<PlanningAuthorityTransportFoundation>("state"));
  TARVEND_ARG(capability, inv.text("producerCapability"));
  TARVEND_ARG(session_generation, inv.u64("producerSessionGeneration"));
  TARVEND_ARG(transport_generation, inv.u64("transportGeneration"));
  return transport_reply(
      transport->revoke_producer(inv.window(), capability, session_generation, transport_generation));
}

app::Reply planning_repository_read_command(app::Invocation& inv) {
  TARVEND_ARG(transport, inv.state<PlanningAuthorityTransportFoundation>("state"));
  TARVEND_ARG(session, session_argument(inv));
  return text_reply(planning_repository_read(inv.app(), inv.window(), *transport, session));
}

app::Reply planning_repository_commit_command(app::Invocation& inv) {
  TARVEND_ARG(transport, inv.state<PlanningAuthorityTransportFoundation>("state"));
  TARVEND_ARG(session, session_argument(inv));
  // The request is handed on as untyped JSON, unlike the session, so nothing in this adapter
  // checks its shape.
  TARVEND_ARG(request, inv.value("request"));
  return text_reply(planning_repository_commit(inv.app(), inv.window(), *transport, session, request));
}

app::Reply planning_repository_import_command(app::Invocation& inv) {
  TARVEND_ARG(transport, inv.state<PlanningAuthorityTransportFoundation>("state"));
  TARVEND_ARG(session, session_argument(inv));
  TARVEND_ARG(envelope, inv.value("envelope"));
  TARVEND_ARG(source_raw, inv.optional_text("sourceRaw"));
  return text_reply(planning_repository_import(inv.app(), inv.window(), *transport, session, envelope, source_raw));
}

app::Reply db_convert_output_candidate_command(app::Invocation& inv) {
  TARVEND_ARG(input, inv.value("input"));
  // The conversion returns ordered JSON, so text_reply takes its first branch and `created` stays
  // ahead of `output` in the reply.
  return text_reply(db_convert_output_candidate(inv.app(), input));
}

}  // namespace tarvend::planning

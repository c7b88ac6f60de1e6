/*
 * Lets the page reject a context request, mark one stale or prepare its follow-up. The three
 * commands differ only in input type, reader and operation, and share one template for the path
 * from argument to reply. The operation runs only after the argument has been checked and read,
 * and it opens no transaction here.
 */
#include "ai_material/context_request_commands.hpp"

#include <nlohmann/json.hpp>

#include "ai_material/context_request_decisions.hpp"
#include "ai_material/context_request_followup.hpp"

namespace tarvend::ai_material {

namespace {

constexpr std::string_view kContextRequestInputArgument = "input";

// Reads the `input` record with `reader`, refusing a key given twice at any depth,
// and replies with the operation's record or its error text.
template <class Input, class Reader, class Operation>
app::Reply context_request_reply(app::Invocation& inv, Reader reader, Operation operation) {
  // This has to come before the record is read: a parsed JSON object holds one value per key, so a
  // reader working on it could not tell that a key was sent twice.
  if (auto unique = inv.refuse_repeated_keys(kContextRequestInputArgument); !unique) {
    return app::reject_text(unique.error());
  }
  TARVEND_ARG(input, inv.record<Input>(kContextRequestInputArgument, reader));
  auto result = operation(inv.app(), input);
  if (!result) return app::reject_text(result.error());
  return app::ok(to_json(*result));
}

}  // namespace

app::Reply db_reject_ai_context_request_command(app::Invocation& inv) {
  return context_request_reply<DecideAIContextRequestInput>(inv, read_decide_context_request_input,
                                                            db_reject_ai_context_request);
}

app::Reply db_mark_ai_context_request_stale_command(app::Invocation& inv) {
  return context_request_reply<MarkAIContextRequestStaleInput>(inv, read_mark_context_request_stale_input,
                                                               db_mark_ai_context_request_stale);
}

app::Reply db_prepare_ai_context_request_followup_command(app::Invocation& inv) {
  return context_request_reply<PrepareAIContextRequestFollowupInput>(inv, read_prepare_followup_input,
                                                                     db_prepare_ai_context_request_followup);
}

}  // namespace tarvend::ai_material

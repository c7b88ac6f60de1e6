#pragma once
// What a streamed provider call may send, read from the store alone just before the
// call starts: that the started attempt is exactly the one the call names and still
// open, the user question it answers (followed back through approved context-request
// follow-ups to the user's own text), and the files the user authorised for it with
// their present paths. The disk is not looked at here; the gateway checks each file
// itself. Reads only, on the caller's connection, without a transaction.
#include <nlohmann/json.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_gateway/material_gate.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_material {

// Why no material may be sent. The gateway words each kind as its own error record
// and starts no call on any of them.
enum class AIAuthorizedMaterialSelectionFailure {
  NotAuthorized = 0,     // the attempt, conversation, trigger or question does not match
  AttemptNotActive = 1,  // the attempt is already settled
  Unavailable = 2,       // an authorised file reference is gone, soft-deleted or not a file
  ReadFailed = 3,        // the store could not be read safely (worth a retry)
};

// One authorised file as the live file reference names it now (not as authorised).
struct AIAuthorizedMaterialFileRef {
  std::string file_ref_id;
  std::string path;
  std::string location_mode;
  std::string resource_kind;  // always "file"
};

struct AIAuthorizedMaterialSelection {
  std::string purpose;  // "chat_response" or "parse_draft"
  std::string user_question;
  std::vector<AIAuthorizedMaterialFileRef> authorized_files;  // ascending file_ref_id
  // The configured managed root; only read (and so only present) when there are files.
  std::optional<std::string> managed_root;
  nlohmann::json context_source_refs;
  // The trigger is an approval of a context request and the question came from an
  // earlier attempt's trigger.
  bool reached_through_approved_followup = false;
};

template <class T>
using MaterialSelectionResult = std::expected<T, AIAuthorizedMaterialSelectionFailure>;

// The user question and whether it was reached through approvals.
struct AuthorizedMaterialUserQuestion {
  std::string text;
  bool reached_through_approved_followup = false;
};

// The attempt must have request id equal to its id, the given conversation and
// trigger message, and a chat or parse-draft purpose (else NotAuthorized), and be
// "started" (else AttemptNotActive). Every statement that fails, its own and the
// question resolver's, is ReadFailed; the managed root is read only when the attempt
// has authorised files.
MaterialSelectionResult<AIAuthorizedMaterialSelection> read_authorized_material_selection_in_connection(
    store::sqlite::Connection& db, std::string_view attempt_id, std::string_view conversation_id,
    std::string_view trigger_message_id);

// Starting at the trigger message: a user "text" message without an action is the
// question; an approval of a context request whose follow-up is the current attempt
// leads to the trigger of the request's succeeded source attempt. At most eight
// messages are read (seven approvals and the text). A missing row or a NULL where a
// value must be, and any other message, is NotAuthorized; a statement that fails is
// ReadFailed.
MaterialSelectionResult<AuthorizedMaterialUserQuestion> resolve_authorized_material_user_question(
    store::sqlite::Connection& db, std::string_view conversation_id, std::string_view attempt_id,
    std::string_view trigger_message_id);

// The selection in the gate's own terms, as start-up hands it to the gate, which lives
// below this subsystem.
ai_gateway::MaterialSelectionReader gateway_material_selection_reader();

}  // namespace tarvend::ai_material

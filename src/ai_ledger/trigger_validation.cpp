/*
 * Answers with one query whether a chat-response attempt for a given trigger message has a file
 * authorisation row.
 */
#include "ai_ledger/trigger_validation.hpp"

#include "ai_ledger/foundation.hpp"

namespace tarvend::ai_ledger {

Result<bool> trigger_has_file_ref_authorization(store::sqlite::Connection& db, std::string_view conversation_id,
                                                std::string_view trigger_message_id) {
  // The inner join drops attempts without an authorisation, and EXISTS still yields 0 when nothing
  // matches, so an unknown conversation gives false and not an error.
  auto exists = store::sqlite::query_int(
      db,
      "SELECT EXISTS(SELECT 1 FROM ai_call_attempts attempt JOIN ai_call_attempt_file_ref_authorizations "
      "authorization ON authorization.call_attempt_id=attempt.id WHERE attempt.conversation_id=?1 AND "
      "attempt.trigger_message_id=?2 AND attempt.purpose='chat_response')",
      {std::string(conversation_id), std::string(trigger_message_id)});
  if (!exists) return read_failed(exists.error());
  return *exists != 0;
}

}  // namespace tarvend::ai_ledger

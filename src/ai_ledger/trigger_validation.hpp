#pragma once
// Checks on what a call attempt answers (its trigger message) that read the store on
// the caller's connection and write nothing.
#include <string_view>

#include "common/error.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_ledger {

// Whether some chat-response attempt of that user turn had at least one authorised
// file. AI_DURABLE_READ_FAILED with the store's text on a read failure.
Result<bool> trigger_has_file_ref_authorization(store::sqlite::Connection& db, std::string_view conversation_id,
                                                std::string_view trigger_message_id);

}  // namespace tarvend::ai_ledger

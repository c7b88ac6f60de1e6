#pragma once
// The local lifecycle of a conversation: a title, the archive, the trash, and the
// permanent deletion that leaves a tombstone so that neither the identifier nor the
// stable key can come back. Revision-guarded; refused while the conversation is busy.
// Its errors are bare codes or the database's own text, not the "code=" form.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai_operations/conversation.hpp"
#include "app/app.hpp"
#include "common/error.hpp"

namespace tarvend::ai_operations {

namespace management_code {
inline constexpr std::string_view kNotFound = "AI_CONVERSATION_NOT_FOUND";
inline constexpr std::string_view kStateChanged = "AI_CONVERSATION_STATE_CHANGED";
inline constexpr std::string_view kBusy = "AI_CONVERSATION_BUSY_STOP_FIRST";
inline constexpr std::string_view kTitleInvalid = "AI_CONVERSATION_TITLE_INVALID";
inline constexpr std::string_view kActionNotAllowed = "AI_CONVERSATION_ACTION_NOT_ALLOWED";
inline constexpr std::string_view kRevisionExhausted = "AI_CONVERSATION_REVISION_EXHAUSTED";
}  // namespace management_code

struct ManageConversationInput {
  std::string conversation_id;
  std::int64_t expected_revision = 0;
  // "rename", "archive", "unarchive", "trash", "restore" or "permanentDelete",
  // compared exactly.
  std::string action;
  std::optional<std::string> title;
  std::optional<bool> confirmed;
};

// The back end's own clock for lifecycle times (the other ledger times come from the
// page).
class LifecycleTimeSource {
 public:
  virtual ~LifecycleTimeSource() = default;
  virtual std::chrono::sys_time<std::chrono::nanoseconds> now() const = 0;
};

class SystemLifecycleTimeSource final : public LifecycleTimeSource {
 public:
  std::chrono::sys_time<std::chrono::nanoseconds> now() const override;
};

// RFC 3339 in UTC with the offset written "+00:00" and as many fraction digits (none,
// 3, 6 or 9) as the instant needs: "2025-01-02T03:04:05+00:00",
// "2025-01-02T03:04:05.120+00:00", "2025-01-02T03:04:05.000001+00:00".
std::string lifecycle_time_text(std::chrono::sys_time<std::chrono::nanoseconds> instant);

// Applies one action and answers the lifecycle state it set. For "permanentDelete" the
// answer keeps the title, archive and trash times of before the purge, with the new
// revision. A refused or failed action leaves nothing behind.
Result<ConversationManagement> db_manage_ai_conversation(app::AppHandle& app, const ManageConversationInput& input,
                                                         const LifecycleTimeSource& clock);

}  // namespace tarvend::ai_operations

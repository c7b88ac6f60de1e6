#pragma once
// The authorised-material gate: right before a streamed provider call it re-reads the
// call attempt from the durable store and admits the call only when the attempt is
// still started and names this conversation and trigger, the envelope carries the
// constraint documents, texts, follow-up state and file receipt the store committed,
// and every authorised file is still the one the user reviewed and fits the read and
// character budgets. It then has the prompt composed and bounds it. It only reads:
// nothing is written to the store or to any file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai_gateway/ai_error.hpp"
#include "ai_gateway/freshness_receipts.hpp"
#include "ai_gateway/prompt_envelope.hpp"
#include "common/json.hpp"

namespace tarvend::store::sqlite {
class Connection;
}

namespace tarvend::ai_gateway {

inline constexpr std::uint64_t kFinalPromptHardBudget = 45000;
inline constexpr std::uint64_t kParseDynamicContextBudgetChars = 45000;
inline constexpr std::size_t kMaxReadableMaterials = 3;
inline constexpr std::uint64_t kMaxMaterialFileBytes = 65536;
inline constexpr std::uint64_t kMaxMaterialTotalBytes = 131072;
inline constexpr std::uint64_t kMaxMaterialTotalChars = 32000;

// The instruction every Parse Draft call carries as its question.
extern const std::string_view kParseDraftInstruction;
// The question of the one Parse semantic-correction call.
extern const std::string_view kParseSemanticCorrectionQuestion;

// One authorised file of a call attempt as the store names it now.
struct MaterialSelectionFile {
  std::string file_ref_id;
  std::string path;
  std::string location_mode;
  std::string resource_kind;
};

// What the store says a started call attempt may send.
struct MaterialSelection {
  std::string purpose;  // "chat_response" or "parse_draft"
  std::string user_question;
  bool followup = false;
  std::vector<MaterialSelectionFile> files;  // ascending FileRef id
  std::optional<std::string> managed_root;
  json::Json context_source_refs;
};

enum class MaterialSelectionFailure { NotAuthorized, NotActive, Unavailable, ReadFailed };

// Reads the selection of (call attempt, conversation, trigger message) on an open
// connection, in no transaction.
using MaterialSelectionReader = std::function<std::expected<MaterialSelection, MaterialSelectionFailure>(
    store::sqlite::Connection&, std::string_view call_attempt_id, std::string_view conversation_id,
    std::string_view trigger_message_id)>;

// How long one gate run waits, all its statements together, for locks that other
// connections hold; a database still locked then counts as unreadable.
inline constexpr std::chrono::milliseconds kGateDatabaseWait{5000};

// Shared state made in the set-up step: the database file and the reader of the
// attachments' authorisation, which lives above the gateway and is handed in.
struct AuthorizedMaterialRuntime {
  std::string database_path;
  MaterialSelectionReader read_selection;
  std::chrono::milliseconds database_wait = kGateDatabaseWait;  // shorter only in tests
};

// When a gate run must stop early: its stream's deadline and its cancellation.
struct GateLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> cancelled;
};

// The inputs of one gate run, as the request carried them (not trimmed).
struct MaterialGateRequest {
  std::string_view call_attempt_id;
  std::string_view conversation_id;
  std::string_view trigger_message_id;
  std::span<const MaterialFreshnessReceipt> freshness_receipts;
  const ProviderPromptEnvelope& envelope;
};

// Opens the database read-only (no creation, no pragma, no transaction), runs the
// gate and closes the connection; the composed prompt or one refusal. The run's
// statements wait for locks `runtime.database_wait` at most, all together, never past
// `limits.deadline` and not once `limits.cancelled` answers true; a statement still
// running at either is interrupted. A wait or a statement cut short so is a read
// failure ("material_read_failed"), which the stream words as its time-out or its
// cancellation.
AIResult<std::string> finalize_provider_prompt(const AuthorizedMaterialRuntime& runtime,
                                               const MaterialGateRequest& request, GateLimits limits = {});
AIResult<std::string> finalize_provider_prompt_in_connection(store::sqlite::Connection& connection,
                                                             const MaterialSelectionReader& read_selection,
                                                             const MaterialGateRequest& request);

// The envelope's texts against the committed question (`committed_question`), in
// their fixed order; the first refusal.
AIResult<void> validate_envelope(const ProviderPromptEnvelope& envelope, std::string_view purpose,
                                 std::string_view committed_question);

// ---- Material reading and the prompt budgets ----

// "material_source_changed_since_review".
SafeAIError material_changed_since_review();

struct MaterialBody {
  std::string safe_leaf_name;
  std::string content;  // without a leading byte-order mark
  std::uint64_t bytes_read = 0;
};

// Runs after the bytes of an open file have been read: `fd`, the receipt taken before
// the read, and the number of bytes read. The production hook re-reads the metadata
// and demands the same receipt and a size equal to the bytes read.
using MaterialVerificationHook =
    std::function<AIResult<void>(int fd, const MaterialFreshnessReceipt& before, std::uint64_t bytes_read)>;

AIResult<void> verify_material_unchanged_after_read(int fd, const MaterialFreshnessReceipt& before,
                                                    std::uint64_t bytes_read);

AIResult<MaterialBody> read_one_material(const MaterialSelectionFile& file,
                                         const std::optional<std::string>& managed_root,
                                         const MaterialFreshnessReceipt& presented);
AIResult<MaterialBody> read_one_material_with_verification_hook(const MaterialSelectionFile& file,
                                                                const std::optional<std::string>& managed_root,
                                                                const MaterialFreshnessReceipt& presented,
                                                                const MaterialVerificationHook& verify);

// The receipts against the authorisation set, the bodies under their budgets, the
// composed prompt and its final budget. `verify` replaces the production re-check
// (tests).
AIResult<std::string> read_materials_and_compose(const ProviderPromptEnvelope& envelope,
                                                 const MaterialSelection& selection,
                                                 std::span<const MaterialFreshnessReceipt> receipts,
                                                 const MaterialVerificationHook& verify = nullptr);

// The characters a Parse Draft call's software adds on its own (research context,
// history framing and assistant turns, run-scoped segments, the written indexes and
// states).
AIResult<std::uint64_t> parse_software_dynamic_context_characters(const ProviderPromptEnvelope& envelope);

}  // namespace tarvend::ai_gateway

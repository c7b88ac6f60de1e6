/*
 * Decides whether one provider call may go out and, when it may, returns the composed prompt. The
 * selection read from the database is the reference: the envelope, the follow-up state, the file
 * refs and the presented receipts are each compared with it, and on that path files are opened
 * only after the envelope checks have passed. Each file is then tied to its receipt before and
 * after its bytes are read, so the text in the prompt belongs to the state that was presented. The
 * first failed step ends the run with its own error, and no partial prompt is returned. The call's
 * purpose decides which texts are bounded early and which budget applies at the end.
 */
#include "ai_gateway/material_gate.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "ai_gateway/constraint_transport.hpp"
#include "ai_gateway/constraint_vocabulary.hpp"
#include "ai_gateway/context_source_refs.hpp"
#include "ai_gateway/prompt_composer.hpp"
#include "ai_gateway/response_contracts.hpp"
#include "common/unicode.hpp"
#include "files/native_open.hpp"
#include "store/sqlite.hpp"

namespace tarvend::ai_gateway {

// The envelope's question must equal this text exactly when the purpose is parse_draft, so a
// change of a single character makes the gate refuse envelopes built with the former wording. The
// extern declaration in the header gives this const external linkage; without it the definition
// would be local to this file.
const std::string_view kParseDraftInstruction =
    "Parse the exact frozen CURRENT PARSE DELTA, durable Conversation context, selected Context, and currently "
    "authorized materials into one current typed Parse Draft outcome. Follow the active PARSE_DRAFT category policy, "
    "injected typed response contracts, and run-scoped directive as the sole semantic and machine-shape authorities; "
    "this instruction does not redefine them. Natural Chat is ordinary content, never write authority. Preserve every "
    "explicit currently supported business-object intent in original order, use only frozen Context and authorized "
    "material, and never guess identities or silently drop a supported intent. If the paired Context Request "
    "capability is active, Phase A may request context once only under the sole canonical Context Request policy; "
    "after the correlated continuation, return the final outcome and never request again. Return exactly one typed "
    "outcome without Markdown, prose, or extra carrier keys. The user retains the final decision, and every write "
    "still requires the existing explicit confirmation flow.";

// Takes the place of the instruction above when the transport flags report a semantic correction,
// and is compared just as exactly.
const std::string_view kParseSemanticCorrectionQuestion =
    "Re-express the supplied first proposal exactly once in the canonical typed Parse Draft outcome envelope. Do not "
    "change any proposal semantics or request additional context.";

namespace {

constexpr std::string_view kChatResponsePurpose = "chat_response";
constexpr std::string_view kParseDraftPurpose = "parse_draft";
// Limits named Chars count Unicode scalar values and those named Bytes count stored bytes, so the
// two kinds cannot be exchanged for text outside ASCII.
constexpr std::uint64_t kMaxGateTextChars = 45000;
constexpr std::size_t kMaxGateHistoryMessages = 12;
constexpr std::uint64_t kMaxGateHistoryChars = 4000;
constexpr std::size_t kMaxOneShotLeafNameBytes = 255;
// Both this and the character limit must hold: 40000 ASCII characters fit in 65536 bytes but
// exceed 32000 characters, while 30000 three-byte characters pass the character limit and fail
// this one.
constexpr std::uint64_t kMaxOneShotBytes = 65536;
constexpr std::uint64_t kMaxOneShotChars = 32000;
constexpr std::size_t kMaxMaterialRefIdChars = 200;
constexpr std::string_view kParseDynamicContextClassification = "PARSE_DYNAMIC_CONTEXT_BUDGET";

// Shared by the research context check and the question comparison, so the message alone does not
// tell which of them refused.
constexpr std::string_view kEnvelopeMismatch =
    "The typed provider envelope does not match the committed canonical user message.";

SafeAIError gate_refusal(std::string_view message) { return material_prompt_assembly_failed(message); }

std::unexpected<SafeAIError> refuse_gate(std::string_view message) { return std::unexpected(gate_refusal(message)); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
bool is_blank(std::string_view text) { return unicode::trim_white_space_view(text).empty(); }
std::uint64_t characters(std::string_view text) { return unicode::scalar_count(text); }

// Subtracting from the maximum avoids the overflow it tests for. A sum that would wrap sticks at
// the maximum, so a later "greater than the limit" test still refuses instead of seeing a small
// wrapped number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Turns the reader's failure into the error the caller sees. The switch has no default, so a
// compiler that checks enum switches can point out a new enumerator; one that is not handled would
// end up as a read failure.
SafeAIError selection_refusal(MaterialSelectionFailure failure) {
  switch (failure) {
    case MaterialSelectionFailure::NotAuthorized:
      return ai_error("material_not_authorized",
                      "The canonical CallAttempt does not authorize this provider start identity.", false);
    case MaterialSelectionFailure::NotActive:
      return ai_error("material_attempt_not_active",
                      "The canonical CallAttempt is already terminal and cannot be started again.", false);
    case MaterialSelectionFailure::Unavailable:
      return ai_error("material_unavailable", "An authorized material is no longer an active canonical FileRef.",
                      false);
    case MaterialSelectionFailure::ReadFailed:
      // Leaves the switch for the shared return below, which also gives the function a result for
      // a value outside the enumerators.
      break;
  }
  return ai_error("material_read_failed", "The canonical material authorization could not be read safely.", true);
}

// Ties the budget metadata to the purpose in both directions: a call with another purpose must not
// carry it, and a Parse Draft call must.
AIResult<void> validate_parse_dynamic_context_budget_metadata(const ProviderPromptEnvelope& envelope,
                                                              std::string_view purpose) {
  const auto& budget = envelope.parse_dynamic_context_budget;
  if (purpose != kParseDraftPurpose) {
    if (budget) return refuse_gate("Parse dynamic-context budget metadata is restricted to PARSE_DRAFT.");
    return {};
  }
  // Testing `budget` first keeps the later dereferences from touching an empty optional, and makes
  // missing metadata count as not canonical. Segments must already be trimmed: " a" has size 2 but
  // trims to 1, so it is refused. An empty segment list passes.
  const bool canonical = budget && budget->classification == kParseDynamicContextClassification &&
                         budget->max_characters == kParseDynamicContextBudgetChars &&
                         std::ranges::all_of(budget->run_scoped_dynamic_segments, [](const std::string& segment) {
                           return !segment.empty() && unicode::trim_white_space_view(segment).size() == segment.size() &&
                                  !has_nul(segment);
                         });
  if (!canonical) return refuse_gate("PARSE_DRAFT does not carry the canonical dynamic-context budget metadata.");
  return {};
}

// The extension after the last dot; none when there is no dot or the only dot leads.
std::optional<std::string> leaf_extension_lower(std::string_view name) {
  // "Notes.v2.MD" gives "md" and ".md" gives nothing. "notes." gives an empty extension, which is
  // a value but matches no accepted type.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    // Lowers ASCII letters only, so the result does not depend on the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

bool valid_one_shot_attachment(const ProviderOneShotLocalAttachment& attachment, std::string_view purpose) {
  // One-shot attachments belong to chat calls; a Parse Draft envelope that carries one is refused
  // whatever its content.
  if (purpose != kChatResponsePurpose) return false;
  const std::string& name = attachment.safe_leaf_name;
  // Both slash styles are refused, so the name stays a single leaf and cannot carry a directory
  // under either convention.
  if (is_blank(name) || name.size() > kMaxOneShotLeafNameBytes || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || unicode::has_control_character(name)) {
    return false;
  }
  const auto extension = leaf_extension_lower(name);
  // The extension and the media type must agree as a pair: "a.md" declared as text/plain is
  // refused although each half is accepted elsewhere.
  const bool type_matches = extension && ((*extension == "txt" && attachment.media_type == "text/plain") ||
                                          (*extension == "md" && attachment.media_type == "text/markdown"));
  if (!type_matches) return false;
  if (attachment.size_bytes < 1 || attachment.size_bytes > kMaxOneShotBytes) return false;
  const std::string& content = attachment.content;
  if (content.empty() || has_nul(content) || content.size() > kMaxOneShotBytes) return false;
  const std::uint64_t count = characters(content);
  // The declared count must match a fresh count of the content, so later code can use the field
  // without counting again.
  return attachment.content_characters == count && count <= kMaxOneShotChars;
}

// Checks that a spent context request is declared exactly where the selection calls for it. With
// no state, an approved follow-up is refused and an ordinary call passes; with a state, both its
// scope and its exhausted values must fit.
AIResult<void> validate_followup_state(const ProviderPromptEnvelope& envelope, const MaterialSelection& selection,
                                       const ConstraintTransportFlags& flags) {
  const auto& state = envelope.context_request_followup_state;
  if (!state) {
    if (selection.followup) {
      return refuse_gate("A same-Conversation Context Request follow-up requires its exact exhausted state.");
    }
    return {};
  }
  // Starts false so that a scope equal to neither known constant is refused below.
  bool scope_applies = false;
  if (state->scope == kSameConversationApprovedFollowup) {
    scope_applies = selection.followup;
  } else if (state->scope == kSameParseAttemptAutomaticFollowup) {
    // The automatic scope is for a Parse Draft call that is not a user-approved follow-up, and it
    // also needs its receipt among the durable context refs. The two scopes therefore exclude each
    // other through `selection.followup`.
    scope_applies = !selection.followup && envelope.constraint_descriptor.category == kParseDraftCategory &&
                    has_exact_parse_automatic_followup_receipt(selection.context_source_refs);
  }
  const auto& capability = envelope.quick_analysis_context_capability;
  // One round allowed and none left is the only accepted count. The envelope must also offer no
  // way to ask again: no response contract, no context request flag, and a capability that is
  // either absent or exhausted.
  const bool common = state->state == kContextExhausted && state->limit == 1 && state->remaining == 0 &&
                      !envelope.context_request_response_contract && !flags.context_request &&
                      (!capability || capability->state == kContextExhausted);
  if (!scope_applies || !common) {
    return refuse_gate("The Context Request follow-up state does not match the committed one-round approval.");
  }
  return {};
}

AIResult<void> validate_current_call_material_refs(const ProviderPromptEnvelope& envelope,
                                                   const MaterialSelection& selection) {
  const auto& refs = envelope.current_call_authorized_material_refs;
  // Equal sizes make the index into `selection.files` valid in the loop below.
  if (refs.size() != selection.files.size()) {
    return refuse_gate("The Provider material receipt does not match the committed authorization set.");
  }
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // Position counts as well as identity: for files a and b the refs must be (1, a) and (2, b),
    // and the same ids in the other order are refused. The ordinals match those given to the
    // materials when the segment is built.
    if (refs[i].ordinal != i + 1 || refs[i].ref_id != selection.files[i].file_ref_id ||
        !valid_contract_text(refs[i].ref_id, kMaxMaterialRefIdChars)) {
      return refuse_gate("The Provider material receipt has a noncanonical FileRef identity or ordinal.");
    }
  }
  return {};
}

AIResult<void> validate_quick_followup_receipt(const MaterialSelection& selection,
                                               std::span<const MaterialFreshnessReceipt> presented) {
  // A receipt is due only when the call is a follow-up and the durable refs hold at least one
  // entry with the run authorization field.
  const bool required = selection.followup &&
                        !context_source_refs_with_field(selection.context_source_refs,
                                                        kQuickAnalysisRunAuthorizationField)
                             .empty();
  auto receipt = quick_followup_authorization_receipt(selection.context_source_refs);
  // The result has two layers: an error here means the receipt is malformed, while an empty
  // optional inside a successful result means there is none.
  if (!receipt) return refuse_gate("The typed Quick Context follow-up authorization receipt is malformed.");
  if (!*receipt) {
    if (required) return refuse_gate("A Quick Context follow-up requires one durable typed BODY authorization receipt.");
    return {};
  }
  // A receipt that nobody asked for is refused as well, so its presence always agrees with
  // `required`.
  if (!required) return refuse_gate("A typed Quick Context follow-up receipt is outside its canonical call path.");
  std::vector<std::string> ids;
  for (const auto& file : selection.files) ids.push_back(file.file_ref_id);
  // The receipt must agree with the authorised ids, taken in selection order, and with the
  // freshness receipts presented for this run.
  return validate_quick_followup_body_authorization_receipt(**receipt, ids, presented);
}

// Uppercase digits are refused, which leaves one spelling for each token, so tokens can be
// compared as plain text.
bool is_lower_hex_token(std::string_view token) {
  return token.size() == 64 &&
         std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Proves that the receipts and the authorised files name the same ids, each once, in whatever
// order the receipts arrive. The reading loop relies on this when it looks up a receipt without
// testing for a miss.
AIResult<void> match_receipts_with_authorization(const MaterialSelection& selection,
                                                 std::span<const MaterialFreshnessReceipt> receipts) {
  if (receipts.size() != selection.files.size()) return std::unexpected(material_changed_since_review());
  // The sets hold views into the receipts and the selection, both of which outlive this call, so
  // no id is copied.
  std::set<std::string_view> presented;
  for (const auto& receipt : receipts) {
    // `insert` reports false for an id already present, so a receipt repeated for one file is
    // refused even when the total count is right.
    if (receipt.receipt_version != kMaterialReceiptVersion || is_blank(receipt.file_ref_id) ||
        !is_lower_hex_token(receipt.source_token) || !presented.insert(receipt.file_ref_id).second) {
      return std::unexpected(material_changed_since_review());
    }
  }
  std::set<std::string_view> authorized;
  for (const auto& file : selection.files) authorized.insert(file.file_ref_id);
  // Also catches a repeated id among the files: files a, a with receipts a, b have equal counts,
  // but the sets {a, b} and {a} differ.
  if (presented != authorized) return std::unexpected(material_changed_since_review());
  return {};
}

// A JSON text the budget counts; the writer refuses only text that is not UTF-8.
template <class Write>
AIResult<std::string> written_for_budget(Write write, std::string_view refusal) {
  // The gate reports failures as values, so an exception from the JSON writer is turned into a
  // refusal here instead of leaving through the caller.
  try {
    return write();
  } catch (const std::exception&) {
    return std::unexpected(gate_refusal(refusal));
  }
}

}  // namespace

// One error stands for every way a file can fail to match its review, from a missing receipt to a
// failed open, so a caller cannot tell these cases apart by it.
SafeAIError material_changed_since_review() {
  return ai_error("material_source_changed_since_review",
                  "An authorized material changed after review. Rebuild and review the current material scope before "
                  "sending again.",
                  false);
}

AIResult<void> validate_envelope(const ProviderPromptEnvelope& envelope, std::string_view purpose,
                                 std::string_view committed_question) {
  // Parse Draft calls skip the character limits on research context and directive below. The
  // research context is counted later against the dynamic context budget, while the question keeps
  // its limit for both purposes.
  const bool parse = purpose == kParseDraftPurpose;
  const std::string& question = envelope.user_question;
  if (is_blank(question) || has_nul(question) || characters(question) > kMaxGateTextChars) {
    return refuse_gate("The provider user question is invalid or exceeds the backend hard limit.");
  }
  const std::string& context = envelope.research_context;
  if (has_nul(context) || (!parse && characters(context) > kMaxGateTextChars)) return refuse_gate(kEnvelopeMismatch);
  // The comparison is exact and nothing is trimmed first, so one added space or line break is
  // enough for a refusal.
  if (question != committed_question) return refuse_gate(kEnvelopeMismatch);
  if (const auto& directive = envelope.run_scoped_directive) {
    if (is_blank(*directive) || has_nul(*directive) || (!parse && characters(*directive) > kMaxGateTextChars)) {
      return refuse_gate("The typed Provider envelope contains an invalid run-scoped directive.");
    }
  }
  if (envelope.one_shot_local_attachment && !valid_one_shot_attachment(*envelope.one_shot_local_attachment, purpose)) {
    return refuse_gate("The typed Provider envelope contains an invalid one-shot local attachment.");
  }
  static constexpr std::array<std::string_view, 4> kDetailPreferences = {"CONCISE", "STANDARD", "DETAILED",
                                                                          "UNRESTRICTED"};
  // The match is case-sensitive; "concise" is refused.
  if (std::ranges::find(kDetailPreferences, envelope.output_detail_preference) == kDetailPreferences.end()) {
    return refuse_gate("The typed Provider envelope contains an invalid output detail preference.");
  }
  const auto& history = envelope.conversation_history;
  if (history.size() > kMaxGateHistoryMessages) {
    return refuse_gate("The typed provider envelope exceeds the bounded history message count.");
  }
  std::uint64_t history_chars = 0;
  for (const auto& message : history) {
    // Only the two conversation roles are accepted, so history cannot bring in a message under
    // another role such as "system".
    if ((message.role != "user" && message.role != "assistant") || is_blank(message.content) ||
        has_nul(message.content)) {
      return refuse_gate("The typed provider envelope contains an invalid history message.");
    }
    history_chars = saturating_add(history_chars, characters(message.content));
  }
  // The limit covers the whole history and not each message: two messages of 2000 characters just
  // fit, and one more character is refused.
  if (history_chars > kMaxGateHistoryChars) {
    return refuse_gate("The typed provider envelope exceeds the bounded history character count.");
  }
  return {};
}

AIResult<std::string> finalize_provider_prompt(const AuthorizedMaterialRuntime& runtime,
                                               const MaterialGateRequest& request, GateLimits limits) {
  // Read-only and never created: a missing file is a refusal, not a new database.
  auto connection = store::sqlite::Connection::open(runtime.database_path, SQLITE_OPEN_READONLY);
  // An open failure and a reader failure give the same error code, material_read_failed.
  if (!connection) {
    return std::unexpected(ai_error("material_read_failed",
                                    "The canonical durable authorization database could not be opened safely.", true));
  }
  // One wait for the whole run, not one per statement, so a run of several statements
  // against a locked database ends when its first wait would have.
  store::sqlite::TimeLimits time;
  // A fixed point in time, not a duration, is what lets the statements share one allowance. With
  // 5000 ms, a first statement that waits 3 s leaves about 2 s for those after it.
  time.waits_end = std::chrono::steady_clock::now() + runtime.database_wait;
  if (limits.deadline) {
    time.deadline = *limits.deadline;
    // The earlier of the two ends wins: a deadline 2 s away cuts a 5 s allowance to 2 s, while one
    // 10 s away leaves it unchanged.
    time.waits_end = std::min(time.waits_end, *limits.deadline);
  }
  time.stop = std::move(limits.cancelled);
  // Must come before the selection is read, or that read would run without the limits.
  connection->limit_time(std::move(time));
  return finalize_provider_prompt_in_connection(*connection, runtime.read_selection, request);
}

AIResult<std::string> finalize_provider_prompt_in_connection(store::sqlite::Connection& connection,
                                                             const MaterialSelectionReader& read_selection,
                                                             const MaterialGateRequest& request) {
  // Calling an empty std::function would throw, so a reader that was never set is reported as a
  // failed read.
  if (!read_selection) return std::unexpected(selection_refusal(MaterialSelectionFailure::ReadFailed));
  auto selection =
      read_selection(connection, request.call_attempt_id, request.conversation_id, request.trigger_message_id);
  if (!selection) return std::unexpected(selection_refusal(selection.error()));
  const ProviderPromptEnvelope& envelope = request.envelope;

  // Demanding the exact constant means the envelope cannot raise its own limit; the length check
  // at the end reads the budget from the envelope and relies on this.
  if (envelope.final_prompt_hard_budget != kFinalPromptHardBudget) {
    return refuse_gate("The typed Provider envelope does not carry the canonical absolute technical safety guard.");
  }
  if (auto r = validate_parse_dynamic_context_budget_metadata(envelope, selection->purpose); !r) return std::unexpected(r.error());
  // The transport and follow-up checks below look for entries in these refs, so their shape is
  // settled first.
  if (!selection->context_source_refs.is_array()) {
    return refuse_gate("The durable CallAttempt constraint provenance is invalid.");
  }
  auto flags = validate_frozen_constraint_transport(envelope, selection->context_source_refs);
  if (!flags) return std::unexpected(flags.error());

  // A Parse Draft call asks the fixed instruction, and its one semantic-correction
  // call (the policy the descriptor selected) the fixed correction question; a chat
  // call asks what the user committed.
  std::string_view committed_question = selection->user_question;
  // The question stored in the selection is not used for Parse Draft; one of the two fixed texts
  // replaces it. The flags come from the transport check, which is why that check has to run
  // before the choice.
  if (selection->purpose == kParseDraftPurpose) {
    committed_question = flags->parse_semantic_correction ? kParseSemanticCorrectionQuestion : kParseDraftInstruction;
  }
  if (auto r = validate_envelope(envelope, selection->purpose, committed_question); !r) return std::unexpected(r.error());
  if (auto r = validate_followup_state(envelope, *selection, *flags); !r) return std::unexpected(r.error());
  if (auto r = validate_current_call_material_refs(envelope, *selection); !r) return std::unexpected(r.error());
  if (auto r = validate_quick_followup_receipt(*selection, request.freshness_receipts); !r) {
    return std::unexpected(r.error());
  }
  // File access starts here, so a call refused by any check above has not opened a material.
  return read_materials_and_compose(envelope, *selection, request.freshness_receipts);
}

// Works on the open descriptor, so a rename or a new file at the same path does not change what is
// examined. The size is compared with the bytes consumed to catch a short or grown read: 100 bytes
// read from a file that now reports 120 is refused.
AIResult<void> verify_material_unchanged_after_read(int fd, const MaterialFreshnessReceipt& before,
                                                    std::uint64_t bytes_read) {
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0) return std::unexpected(material_changed_since_review());
  const auto after = freshness_receipt_for_open_file(fd, before.file_ref_id);
  if (!after || *after != before || static_cast<std::uint64_t>(metadata.st_size) != bytes_read) {
    return std::unexpected(material_changed_since_review());
  }
  return {};
}

AIResult<MaterialBody> read_one_material(const MaterialSelectionFile& file,
                                         const std::optional<std::string>& managed_root,
                                         const MaterialFreshnessReceipt& presented) {
  return read_one_material_with_verification_hook(file, managed_root, presented, verify_material_unchanged_after_read);
}

AIResult<MaterialBody> read_one_material_with_verification_hook(const MaterialSelectionFile& file,
                                                                const std::optional<std::string>& managed_root,
                                                                const MaterialFreshnessReceipt& presented,
                                                                const MaterialVerificationHook& verify) {
  // Anything but a plain file kind is reported as changed, before its path is touched.
  if (file.resource_kind != "file") return std::unexpected(material_changed_since_review());
  std::optional<std::string_view> root;
  // The managed root applies only to files stored in managed mode; for other files `root` stays
  // empty even when the selection has one.
  if (file.location_mode == "managed" && managed_root) root = *managed_root;
  const auto canonical = files::canonical_path_for_available_resource(file.path, "file", root);
  if (!canonical) return std::unexpected(material_changed_since_review());
  MaterialBody body;
  // The name shown in the prompt comes from the canonical path, not from the stored one.
  body.safe_leaf_name = safe_leaf_name(*canonical);
  if (body.safe_leaf_name.empty()) {
    return std::unexpected(
        ai_error("material_unavailable", "An authorized material no longer has a safe leaf filename.", false));
  }
  // Opened without blocking and kept only when the descriptor shows a regular file;
  // the descriptor closes on every way out.
  auto opened = open_regular_file_for_material_read(*canonical);
  if (!opened) return std::unexpected(material_changed_since_review());
  const int fd = opened->fd();
  // Taken from the descriptor that is read below, so the state compared with the review and the
  // bytes belong to one open file. Comparing before the type and size checks means a changed file
  // is reported as changed even if it is now also too large.
  const auto receipt = freshness_receipt_for_open_file(fd, file.file_ref_id);
  if (!receipt || *receipt != presented) return std::unexpected(material_changed_since_review());
  if (!supported_extension(*canonical)) {
    return std::unexpected(
        ai_error("material_type_unsupported", "An authorized material is not a supported UTF-8 .txt or .md file.", false));
  }
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0 || !S_ISREG(metadata.st_mode)) return std::unexpected(material_changed_since_review());
  // Refuses by size before the buffer is allocated. The size can still grow afterwards, which the
  // count after the loop covers.
  if (static_cast<std::uint64_t>(metadata.st_size) > kMaxMaterialFileBytes) {
    return std::unexpected(ai_error("material_too_large", "An authorized material exceeds the per-file read limit.", false));
  }
  // One byte more than the limit is asked for, so growth since the metadata is seen.
  std::string bytes(kMaxMaterialFileBytes + 1, '\0');
  std::size_t filled = 0;
  // `read` may return fewer bytes than asked, so the loop goes on until end of file or a full
  // buffer. A signal that interrupts it before any data arrives is retried and is not treated as a
  // failure.
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return std::unexpected(ai_error("material_read_failed", "An authorized material could not be read safely.", true));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  // A filled count of 65537 means the file holds more than the limit; exactly 65536 is accepted.
  if (filled > kMaxMaterialFileBytes) {
    return std::unexpected(ai_error("material_too_large",
                                    "An authorized material changed and now exceeds the per-file read limit.", false));
  }
  // Runs right after the last byte and before the text is judged, so a file changed during the
  // read is reported as changed and not as badly encoded. An empty hook skips the check.
  if (verify) {
    if (auto verified = verify(fd, *receipt, filled); !verified) return std::unexpected(verified.error());
  }
  std::string_view text(bytes);
  // The mark is dropped from the text but stays in the byte count: a mark followed by "hello"
  // gives 8 bytes read and 5 characters of content.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!unicode::is_valid_utf8(text)) {
    return std::unexpected(ai_error("material_encoding_unsupported", "An authorized material is not valid UTF-8 text.", false));
  }
  // Needs its own test because a NUL byte is valid UTF-8 and passes the check above.
  if (has_nul(text)) {
    return std::unexpected(
        ai_error("material_encoding_unsupported", "An authorized material contains unsupported NUL bytes.", false));
  }
  body.content = std::string(text);
  body.bytes_read = filled;
  return body;
}

// Adds up what the software contributes, leaving out the question, the materials and the text of
// user turns. The sums saturate, and a JSON part that cannot be written ends the count with a
// refusal.
AIResult<std::uint64_t> parse_software_dynamic_context_characters(const ProviderPromptEnvelope& envelope) {
  std::uint64_t total = characters(envelope.research_context);
  if (!envelope.conversation_history.empty()) {
    total = saturating_add(total, 31);  // "## Prior Canonical Conversation"
    for (const auto& message : envelope.conversation_history) {
      // A user turn costs only its heading, while an assistant turn costs heading and text. A
      // history of "hi" from the user and "hello" from the assistant counts 31 + 11 + 16 + 5 = 63.
      if (message.role == "user") {
        total = saturating_add(total, 11);  // blank line, "### User", line break
      } else {
        total = saturating_add(total, 16);  // blank line, "### Assistant", line break
        total = saturating_add(total, characters(message.content));
      }
    }
  }
  if (envelope.parse_dynamic_context_budget) {
    for (const auto& segment : envelope.parse_dynamic_context_budget->run_scoped_dynamic_segments) {
      total = saturating_add(total, characters(segment));
    }
  }
  // The JSON parts are counted in their written form, so quotes, brackets and field names use up
  // budget as well.
  if (const auto& contract = envelope.context_request_response_contract) {
    auto requestable = written_for_budget([&] { return compact_json_text(contract->requestable_refs); },
                                          "The typed requestable-ref index could not be serialized for Parse budgeting.");
    if (!requestable) return std::unexpected(requestable.error());
    auto supplied = written_for_budget([&] { return compact_json_text(contract->already_supplied_refs); },
                                       "The typed supplied-ref index could not be serialized for Parse budgeting.");
    if (!supplied) return std::unexpected(supplied.error());
    total = saturating_add(total, characters(*requestable));
    total = saturating_add(total, characters(*supplied));
  }
  if (const auto& capability = envelope.quick_analysis_context_capability) {
    auto text = written_for_budget([&] { return json::dump(to_json(*capability)); },
                                     "The typed Quick Analysis capability could not be serialized for Parse budgeting.");
    if (!text) return std::unexpected(text.error());
    total = saturating_add(total, characters(*text));
  }
  if (const auto& state = envelope.context_request_followup_state) {
    auto text = written_for_budget([&] { return json::dump(to_json(*state)); },
                                     "The typed Context Request follow-up state could not be serialized for Parse budgeting.");
    if (!text) return std::unexpected(text.error());
    total = saturating_add(total, characters(*text));
  }
  return total;
}

AIResult<std::string> read_materials_and_compose(const ProviderPromptEnvelope& envelope,
                                                 const MaterialSelection& selection,
                                                 std::span<const MaterialFreshnessReceipt> receipts,
                                                 const MaterialVerificationHook& verify) {
  // Runs even when no file is authorised, so a receipt sent along with an empty selection is
  // refused.
  if (auto matched = match_receipts_with_authorization(selection, receipts); !matched) {
    return std::unexpected(matched.error());
  }
  std::optional<std::string> materials_text;
  if (!selection.files.empty()) {
    // Checked before the first open, so a set that is too large costs no file access.
    if (selection.files.size() > kMaxReadableMaterials) {
      return std::unexpected(ai_error("material_budget_exceeded",
                                      "The committed authorization set exceeds the bounded readable material count.",
                                      false));
    }
    AuthorizedMaterialSegment segment;
    std::uint64_t total_bytes = 0;
    std::uint64_t total_chars = 0;
    for (std::size_t i = 0; i < selection.files.size(); ++i) {
      const MaterialSelectionFile& file = selection.files[i];
      // Dereferenced below without a test against the end, because the match above proved that
      // each authorised id has a receipt.
      const auto presented = std::ranges::find(receipts, file.file_ref_id, &MaterialFreshnessReceipt::file_ref_id);
      // An omitted hook falls back to the real check, so leaving out the argument never turns
      // verification off here.
      auto body = read_one_material_with_verification_hook(file, selection.managed_root, *presented,
                                                           verify ? verify : verify_material_unchanged_after_read);
      if (!body) return std::unexpected(body.error());
      total_bytes = saturating_add(total_bytes, body->bytes_read);
      // Tested after each file, so the rest are not opened once the total is exceeded. Two files
      // of 65536 bytes reach 131072 and pass; any further byte from a third is refused.
      if (total_bytes > kMaxMaterialTotalBytes) {
        return std::unexpected(
            ai_error("material_too_large", "The authorized material set exceeds the total byte read limit.", false));
      }
      const std::uint64_t chars = characters(body->content);
      total_chars = saturating_add(total_chars, chars);
      // Characters have their own total: two files of 20000 ASCII characters pass the byte limit
      // but make 40000, above 32000.
      if (total_chars > kMaxMaterialTotalChars) {
        return std::unexpected(ai_error("material_budget_exceeded",
                                        "The authorized material set exceeds the injected material character limit.",
                                        false));
      }
      // Ordinals start at 1 and follow the selection order, the same numbering the envelope's refs
      // were checked against. The content is moved out, so its characters had to be counted
      // beforehand.
      segment.materials.push_back(
          AuthorizedMaterialItem{i + 1, std::move(body->safe_leaf_name), chars, std::move(body->content)});
    }
    try {
      materials_text = write_authorized_material_segment(segment);
    } catch (const std::exception&) {
      return std::unexpected(
          gate_refusal("The typed material segment could not be serialized safely."));
    }
  }
  // With no authorised files the composer receives an empty optional and not an empty segment.
  std::string prompt = compose_prompt(envelope, envelope.conversation_history,
                                      materials_text ? std::optional<std::string_view>(*materials_text) : std::nullopt);
  // A Parse Draft call is measured by its dynamic share alone, so its full prompt may be longer
  // than 45000 characters. For other calls the whole prompt is measured, materials and headings
  // included. Neither branch shortens anything: text over the limit is refused, and exactly 45000
  // passes.
  if (selection.purpose == kParseDraftPurpose) {
    auto dynamic = parse_software_dynamic_context_characters(envelope);
    if (!dynamic) return std::unexpected(dynamic.error());
    if (*dynamic > kParseDynamicContextBudgetChars) {
      return std::unexpected(ai_error(
          "technical_capacity_or_safety_error",
          "The Parse software dynamic context exceeds PARSE_DYNAMIC_CONTEXT_BUDGET. Fixed system content and "
          "user-explicit content were not counted, removed, or trimmed.",
          false));
    }
  } else if (characters(prompt) > envelope.final_prompt_hard_budget) {
    return std::unexpected(ai_error(
        "technical_capacity_or_safety_error",
        "The complete Provider request exceeds the absolute technical safety guard. No user input, authorized "
        "material, conversation history, constraint, protocol, or research context was removed.",
        false));
  }
  return prompt;
}

}  // namespace tarvend::ai_gateway

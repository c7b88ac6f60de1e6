/*
 * Cuts the archive marker lines out of a switch's target file and reports the state the file is
 * left in. The operation's record names the file; a first snapshot is taken, then the process
 * state gives up the operation's one attempt, and only after that are the recorded candidate, the
 * caller's plan and a fresh scan compared. When all agree, the whole file is replaced in one
 * guarded write and a second snapshot decides the classification. Results returned before the
 * write carry the first snapshot and say that no write was attempted.
 */
#include "switch_bridge/target_cleanup.hpp"

#include "common/digest.hpp"
#include "common/unicode.hpp"
#include "files/codes.hpp"
#include "formal_switch/operation_store.hpp"
#include "switch_bridge/readers.hpp"

namespace tarvend::switch_bridge {

namespace fs = formal_switch;

namespace {

// A begin marker exists in a plain form and in one with a detail text between prefix and close;
// the end marker has only the plain form.
constexpr std::string_view kBeginMarker = "<!-- MORVIK:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
constexpr std::string_view kBeginDetailPrefix = "<!-- MORVIK:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 | ";
constexpr std::string_view kEndMarker = "<!-- MORVIK:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";
constexpr std::string_view kDetailClose = " -->";

// CLEAN means no markers were found or the file holds the expected text; NOT_CLEANED, the attempt
// was not available, the plan did not fit or the write failed; TARGET_CHANGED, the file is no
// longer what was recorded; RESIDUE, a write was reported but its result is not as expected.
constexpr std::string_view kClean = "CLEAN";
constexpr std::string_view kNotCleaned = "NOT_CLEANED";
constexpr std::string_view kTargetChanged = "TARGET_CHANGED";
constexpr std::string_view kResidue = "RESIDUE";

// "BEGIN", "END", or empty for an ordinary line.
std::string_view marker_kind_of(std::string_view line) {
  if (line == kBeginMarker) return "BEGIN";
  if (line == kEndMarker) return "END";
  // The strict comparison demands at least one byte of detail and also keeps the length
  // subtraction below from wrapping when prefix and close would overlap.
  if (line.size() > kBeginDetailPrefix.size() + kDetailClose.size() && line.starts_with(kBeginDetailPrefix) &&
      line.ends_with(kDetailClose)) {
    const auto detail =
        line.substr(kBeginDetailPrefix.size(), line.size() - kBeginDetailPrefix.size() - kDetailClose.size());
    // A detail such as "a --> b" would close the comment early and leave "b -->" as visible text,
    // so a line with "--" in its detail is treated as ordinary and stays in the file.
    if (detail.find("--") == std::string_view::npos) return "BEGIN";
  }
  return {};
}

TargetCleanupResult cleanup_result(std::string_view operation_id, bool attempted, std::string_view classification,
                                   const files::ExplicitPhysicalSnapshot& snapshot) {
  return {std::string(operation_id), attempted, std::string(classification), snapshot.revision, snapshot.bytes.size()};
}

// The bytes left once every span is cut out; none when the spans are out of order or
// reach past the file.
std::optional<std::string> bytes_without_spans(std::string_view bytes,
                                               const std::vector<ReferenceOwnerTargetCleanupSpanInput>& spans) {
  std::string out;
  std::uint64_t kept_from = 0;
  for (const auto& span : spans) {
    // Each span must start at or after the end of the one before, which also keeps the subtraction
    // below from wrapping. Touching spans are fine: in a 10-byte file, [2,4) and [4,6) leave bytes
    // 0-1 and 6-9.
    if (span.line_start_byte < kept_from || span.owned_end_byte < span.line_start_byte ||
        span.owned_end_byte > bytes.size()) {
      return std::nullopt;
    }
    out.append(bytes.substr(kept_from, span.line_start_byte - kept_from));
    kept_from = span.owned_end_byte;
  }
  out.append(bytes.substr(kept_from));
  return out;
}

}  // namespace

std::vector<ReferenceOwnerTargetCleanupSpanInput> scan_exact_archive_marker_spans(std::string_view bytes) {
  std::vector<ReferenceOwnerTargetCleanupSpanInput> spans;
  // Skipping the three-byte mark lets a marker on the first line match; its span then starts at
  // offset 3, so the removal keeps the mark.
  std::size_t start = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (start < bytes.size()) {
    const auto stop = bytes.find_first_of("\r\n", start);
    const auto line_end = stop == std::string_view::npos ? bytes.size() : stop;
    std::size_t next = line_end;
    if (stop != std::string_view::npos) {
      next = stop + 1;
      // "\r\n" counts as one line end: for "X\r\n" the line is [0,1) and the next starts at 3.
      // Stopping at 2 would leave the "\n" behind after a removal.
      if (bytes[stop] == '\r' && next < bytes.size() && bytes[next] == '\n') ++next;
    }
    const auto kind = marker_kind_of(bytes.substr(start, line_end - start));
    // The span reaches past the line end, so cutting it leaves no blank line.
    if (!kind.empty()) spans.push_back({start, next, std::string(kind)});
    start = next;
  }
  return spans;
}

Result<TargetCleanupResult> cleanup_target_once(store::sqlite::Connection& db, std::string_view operation_id,
                                                const ReferenceOwnerTargetCleanupInput& input,
                                                TargetCleanupProcessState& state) {
  auto operation = fs::read_verified_operation_for_continuation(db, operation_id);
  if (!operation) return std::unexpected(operation.error());
  const auto& e = operation->envelope;
  auto kind = parse_reference_owner_kind(as_str(e.owner_type));
  if (!kind) return std::unexpected(kind.error());
  auto channel = parse_reference_channel(*kind, as_str(e.manuscript_channel));
  if (!channel) return std::unexpected(channel.error());
  auto target = read_file_ref(db, *kind, *channel, e.owner_id, e.target_file_ref_identity);
  if (!target) return std::unexpected(target.error());
  // Taken before the attempt is claimed, because a refusal also reports the file's revision and
  // size. A failure up to this point returns an error and leaves the attempt unused.
  auto pre = physical_snapshot(*target);
  if (!pre) return std::unexpected(pre.error());

  // From here on the operation has used its one clean-up in this process, whatever
  // follows: a plan that does not match is not tried again with another plan.
  auto eligible = state.take_cleanup(operation_id, operation->record.state.phase == "activation_pending");
  if (!eligible) return std::unexpected(eligible.error());
  if (!*eligible) return cleanup_result(operation_id, false, kNotCleaned, *pre);

  const auto& candidate = e.candidate;
  // A plan that disagrees with the recorded candidate is the caller's mismatch and gives
  // NOT_CLEANED; the next test compares the file itself and gives TARGET_CHANGED.
  if (input.expected_revision != candidate.physical_revision ||
      input.expected_pre_byte_length != candidate.byte_length) {
    return cleanup_result(operation_id, false, kNotCleaned, *pre);
  }
  if (pre->revision != candidate.physical_revision || pre->sha256 != candidate.sha256 ||
      pre->bytes.size() != input.expected_pre_byte_length || pre->encoding != candidate.encoding) {
    return cleanup_result(operation_id, false, kTargetChanged, *pre);
  }
  const auto spans = scan_exact_archive_marker_spans(pre->bytes);
  // Offsets, kinds and order must all be equal; a plan that lists only some of the markers is
  // refused whole.
  if (spans != input.exact_marker_spans) return cleanup_result(operation_id, false, kNotCleaned, *pre);
  // Reached only when the plan is empty too. Nothing is written, and the caller's expected text is
  // not looked at.
  if (spans.empty()) return cleanup_result(operation_id, false, kClean, *pre);
  const auto post = bytes_without_spans(pre->bytes, spans);
  // The text is computed here from the scanned spans; the caller's version is only compared with
  // it. The size and UTF-8 checks come before the write, so a result that fails them never reaches
  // the disk.
  if (!post || *post != input.expected_post_text || post->size() > files::kMaxManuscriptBytes ||
      !unicode::is_valid_utf8(*post)) {
    return cleanup_result(operation_id, false, kNotCleaned, *pre);
  }

  files::ExplicitByteRangeRequest write;
  write.file_path = target->path;
  write.expected_path_identity = target->path_identity_key;
  write.expected_file_name = target->file_name;
  write.location_mode = target->location_mode;
  write.configured_root = target->managed_root;
  write.expected_revision = input.expected_revision;
  // The range covers the whole file, which is why the current and the range digest are the same
  // value.
  write.range_start = 0;
  write.range_end = pre->bytes.size();
  write.expected_current_sha256 = pre->sha256;
  write.expected_range_sha256 = pre->sha256;
  write.replacement = *post;
  write.expected_result_sha256 = digest::sha256(*post);
  // The outcome is kept rather than returned on failure, since the file is read again either way
  // and its bytes help decide the classification.
  const auto written = files::apply_explicit_manuscript_byte_range_atomic(write);

  auto after = physical_snapshot(*target);
  if (!after) return std::unexpected(after.error());
  const bool matches = after->bytes == *post;
  std::string_view classification;
  if (!written) {
    // A failed call may still have left the wanted bytes in place; the file decides, not the
    // error.
    classification = matches ? kClean : kNotCleaned;
  } else {
    switch (written->disposition) {
      case files::ByteRangeDisposition::Applied:
      case files::ByteRangeDisposition::AlreadyApplied:
        classification = matches ? kClean : kResidue;
        break;
      // Here the reread does not count: the write was turned down, so the result is TARGET_CHANGED
      // even if the bytes happen to match.
      case files::ByteRangeDisposition::Stale:
      case files::ByteRangeDisposition::Rejected:
        classification = kTargetChanged;
        break;
      case files::ByteRangeDisposition::AppliedWithDigestMismatch:
        classification = kResidue;
        break;
    }
  }
  return cleanup_result(operation_id, true, classification, *after);
}

}  // namespace tarvend::switch_bridge

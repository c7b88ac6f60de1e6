#pragma once
// Removing the archive marker lines from a switch's target once the switch waits for
// activation: at most once per operation and process, only for an operation this
// process began, only while the target is byte for byte the recorded candidate, and
// only when the caller's plan (every marker span and the text after removal) is what
// the file holds. The removal is one digest-guarded byte-range write over the whole
// file.
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "store/sqlite.hpp"
#include "switch_bridge/request.hpp"
#include "switch_bridge/target_cleanup_state.hpp"

namespace tarvend::switch_bridge {

// The marker lines of a file in file order: exact lines only (no trimming, no case
// folding), ended by "\n", "\r", "\r\n" or the file's end; a leading byte-order mark
// is skipped but counts in the offsets.
std::vector<ReferenceOwnerTargetCleanupSpanInput> scan_exact_archive_marker_spans(std::string_view bytes);

Result<TargetCleanupResult> cleanup_target_once(store::sqlite::Connection& db, std::string_view operation_id,
                                                const ReferenceOwnerTargetCleanupInput& input,
                                                TargetCleanupProcessState& state = target_cleanup_process_state());

}  // namespace tarvend::switch_bridge

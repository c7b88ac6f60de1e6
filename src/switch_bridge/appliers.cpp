/*
 * Maps a kind of reference owner to the applier that serves it; the five output kinds share one.
 * Callers get a pointer they do not own.
 */
#include "switch_bridge/appliers.hpp"

namespace tarvend::switch_bridge {

Result<const formal_switch::FormalSwitchOwnerApplierV1*> applier(ReferenceOwnerKind kind) {
  switch (kind) {
    case ReferenceOwnerKind::Experiment:
      return &experiment_applier();
    case ReferenceOwnerKind::ExperimentRun:
      return &experiment_run_applier();
    case ReferenceOwnerKind::Literature:
      return &literature_applier();
    case ReferenceOwnerKind::ResultItem:
    case ReferenceOwnerKind::Finding:
    case ReferenceOwnerKind::OutputCandidate:
    case ReferenceOwnerKind::OutputGap:
    case ReferenceOwnerKind::ResearchOutput:
      return &outputs_applier();
    case ReferenceOwnerKind::Review:
      break;
  }
  // Reached by Review, which breaks out above. With no default label, compilers can warn about an
  // unlisted kind.
  return &review_applier();
}

}  // namespace tarvend::switch_bridge

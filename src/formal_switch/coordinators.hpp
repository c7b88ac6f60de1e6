#pragma once
// The coordinators that carry a prepared switch to its end. The transaction
// coordinator rewrites the old current manuscript by byte range (the settlement),
// writes the owner's fields, the binding and the success entry in one immediate
// transaction, and classifies the durable database state from the database alone, so
// that a later continuation can tell what landed. The recovery coordinator turns each
// step's result into a phase compare-and-set of the recovery state machine. The local
// activation coordinator converges the front end's activation of the target, one
// convergence at a time per activation identity. All of them are reached through the
// process-wide engine.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "files/authority_state.hpp"
#include "formal_switch/execution.hpp"
#include "formal_switch/operation_store.hpp"
#include "store/sqlite.hpp"

namespace tarvend::formal_switch {

// Named fault points of a switch's steps (see common/fault_point.hpp). Each is hit
// right after its step succeeded, so a Fail plays an answer lost after the durable
// change and an Exit a crash there. The database step's own COMMIT is the store's
// "store.commit" (before it) and "store.commit.after" (its answer lost).
inline constexpr std::string_view kFaultAfterBeginSettlement = "formal_switch.begin_settlement.after";
// After the settlement's byte-range write answered, before complete_settlement.
inline constexpr std::string_view kFaultAfterSettlementWrite = "formal_switch.settlement_write.after";
inline constexpr std::string_view kFaultAfterBeginDb = "formal_switch.begin_db.after";
inline constexpr std::string_view kFaultAfterCompleteDb = "formal_switch.complete_db.after";
inline constexpr std::string_view kFaultAfterBeginActivation = "formal_switch.begin_activation.after";
// Inside the per-identity activation lock: a Fail breaks that identity's lock for good.
inline constexpr std::string_view kFaultActivationLocked = "formal_switch.activation.locked";

// The result of the database step.
struct FormalSwitchDbTransactionOutcome {
  enum class Kind {
    Committed,         // this call committed and the durable state is exactly the switched one
    AlreadyCommitted,  // the switch had committed before; nothing written
    CasConflict,       // the owner or binding moved since preparation; nothing written
    Inconsistent,      // a success entry exists but the state is not exactly the switched one
    CommitUnknown,     // the COMMIT failed: the switch may or may not have landed
  };
  Kind kind = Kind::CasConflict;
  // CommitUnknown: "FORMAL_SWITCH_TRANSACTION_COMMIT_FAILED:" and the store's text.
  std::string commit_failure;

  bool operator==(const FormalSwitchDbTransactionOutcome&) const = default;
};

enum class SettlementAtomicOutcome { Applied, AlreadyApplied, Conflict, Unknown };

enum class ActivationConvergence { Activated, AlreadyActive, NotConverged };

class CanonicalFormalSwitchTransactionCoordinatorV1 {
 public:
  // The database step, on a connection in autocommit mode. Every refusal and every
  // failure leaves the database as it was; only Committed changed it (and, for
  // CommitUnknown, perhaps).
  Result<FormalSwitchDbTransactionOutcome> execute(store::sqlite::Connection& db,
                                                   const VerifiedFormalSwitchOperation& operation,
                                                   const FormalSwitchOwnerApplierV1& applier,
                                                   std::string_view occurred_at) const;
};

// What the database shows of the switch, read from one snapshot (the caller's open
// transaction, or a deferred one of its own). Never fails: a failed read is Unverifiable.
DurableDbState classify_durable_db_state(store::sqlite::Connection& db, const VerifiedFormalSwitchOperation& operation,
                                         const FormalSwitchOwnerApplierV1& applier);

// The settlement: rewrites the old current manuscript (never the target) by the
// envelope's byte-range plan, under the file layer's save locks.
Result<SettlementAtomicOutcome> execute_settlement_atomic(const FormalSwitchImmutableEnvelopeV1& envelope,
                                                          const ResolvedOldCurrentFileV1& old_current);

// One operation per step of the state machine's main path. Each takes a verified
// operation and returns the advanced one, re-read and checked; a refused step and a
// failed compare-and-set write nothing. Times are Unix epoch milliseconds.
class CanonicalFormalSwitchRecoveryCoordinatorV1 {
 public:
  using Operation = VerifiedFormalSwitchOperation;

  Result<Operation> begin_settlement(store::sqlite::Connection& db, const Operation& operation,
                                     std::int64_t now_ms) const;
  // Conflict and Unknown are refused before any write.
  Result<Operation> complete_settlement(store::sqlite::Connection& db, const Operation& operation,
                                        SettlementAtomicOutcome outcome, std::int64_t now_ms) const;
  Result<Operation> begin_db(store::sqlite::Connection& db, const Operation& operation, std::int64_t now_ms) const;
  // Writes no phase: recognises a committed switch, else runs the database step.
  Result<FormalSwitchDbTransactionOutcome> continue_db_only(store::sqlite::Connection& db,
                                                            const Operation& operation,
                                                            const FormalSwitchOwnerApplierV1& applier,
                                                            std::string_view occurred_at) const;
  // Only Committed and AlreadyCommitted are recorded; the others are refused unwritten.
  Result<Operation> complete_db(store::sqlite::Connection& db, const Operation& operation,
                                const FormalSwitchDbTransactionOutcome& outcome, std::int64_t now_ms) const;
  Result<Operation> begin_activation(store::sqlite::Connection& db, const Operation& operation,
                                     std::int64_t now_ms) const;
  // Activated and AlreadyActive resolve; NotConverged contains the operation.
  Result<Operation> resolve(store::sqlite::Connection& db, const Operation& operation,
                            ActivationConvergence convergence, std::int64_t now_ms) const;

  const CanonicalFormalSwitchTransactionCoordinatorV1& transaction_coordinator() const { return transaction_; }

 private:
  CanonicalFormalSwitchTransactionCoordinatorV1 transaction_;
};

// Brings the front end's editor to the switched manuscript through the runtime port.
// One lock per activation logical identity, kept for the life of the process, so two
// convergences of one identity run one after the other and different identities side
// by side. A lock whose earlier holder failed while holding it is unusable for good.
class CanonicalLocalActivationCoordinatorV1 {
 public:
  CanonicalLocalActivationCoordinatorV1();

  // Never fails and never touches the database.
  ActivationConvergence converge(const CanonicalFormalSwitchFinalizationResultV1& expected,
                                 CanonicalRuntimeReacquisitionPortV1& port);
  // How many identities have a lock (0 when the map's lock is unusable).
  std::size_t identity_count();

 private:
  using IdentityLock = files::PoisoningLock<std::monostate>;
  files::PoisoningLock<std::map<std::string, std::shared_ptr<IdentityLock>, std::less<>>> locks_;
};

class CanonicalFormalSwitchEngineV1 {
 public:
  CanonicalLocalActivationCoordinatorV1& local_activation() { return local_activation_; }
  const CanonicalFormalSwitchRecoveryCoordinatorV1& recovery() const { return recovery_; }

 private:
  CanonicalLocalActivationCoordinatorV1 local_activation_;
  CanonicalFormalSwitchRecoveryCoordinatorV1 recovery_;
};

// The process-wide engine, made on first use and never dropped.
CanonicalFormalSwitchEngineV1& formal_switch_engine();

}  // namespace tarvend::formal_switch

#pragma once
// The ladder steps and schema checks whose content belongs to later subsystems.
// The store runs them at their place in the ladder through these hooks and labels
// their failures; it never reaches into the owners' code. The shell fills every
// hook once (all_owner_steps) from the owners' public functions.
#include <cstdint>
#include <expected>
#include <cstddef>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "store/sqlite.hpp"

namespace tarvend::store::schema {

// The migration-41 step rejects with a code and a stage of its own; `message`, when
// given, says why in words (else the engine's own text).
struct OwnerStepRejection {
  std::string code;
  std::string stage;
  std::string message = {};
};

// What an owner's hook answers for a lack of memory inside it: SQLite's own text for
// one, so the start refuses it as it refuses a lack of memory that SQLite met.
inline std::string lack_of_memory_as(std::type_identity<std::string>) { return sqlite::lack_of_memory().message; }
// The step's code for a failed statement; the engine gives it the stage it ran at.
inline OwnerStepRejection lack_of_memory_as(std::type_identity<OwnerStepRejection>) {
  return {"migration-failed", "", sqlite::lack_of_memory().message};
}

// One owner's function as the store holds and calls it. The owners' checks and steps
// build texts, vectors and maps as they go, so the standard library may throw
// std::bad_alloc out of any of them; the store calls them inside its start and its
// ladder, where errors are values. The hook answers that lack of memory as its error,
// which the store labels with the stage that called it, like any failure there.
template <class Signature>
class Hook;

template <class T, class E, class... Args>
class Hook<std::expected<T, E>(Args...)> {
 public:
  using Answer = std::expected<T, E>;

  Hook() = default;
  Hook(std::nullptr_t) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Hook> && std::is_invocable_r_v<Answer, F&, Args...>)
  Hook(F f) : call_(std::move(f)) {}

  explicit operator bool() const noexcept { return static_cast<bool>(call_); }

  Answer operator()(Args... args) const {
    try {
      return call_(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
      return std::unexpected(lack_of_memory_as(std::type_identity<E>{}));
    }
  }

 private:
  std::function<Answer(Args...)> call_;
};

// A step that does its work on the open transaction of the given connection and
// writes its own schema_migrations row; the error is the SQLite error's text or the
// owner's error text.
using OwnerStep = Hook<std::expected<void, std::string>(sqlite::Connection&)>;
// A step that also receives the schema version read at admission.
using OwnerStepWithVersion = Hook<std::expected<void, std::string>(sqlite::Connection&, std::int64_t)>;
// An exact-shape check: true/false, or the SQLite error's text.
using OwnerCheck = Hook<std::expected<bool, std::string>(sqlite::Connection&)>;
// An exact-shape check with a flag of its own.
using OwnerCheckWithFlag = Hook<std::expected<bool, std::string>(sqlite::Connection&, bool)>;
using OwnerStepRejecting = Hook<std::expected<void, OwnerStepRejection>(sqlite::Connection&)>;

struct OwnerSteps {
  // version 37: legacy experiment switch recovery reconciliation (formal switch)
  OwnerStep legacy_experiment_switch_recoveries;
  // version 40: provisioning journal tables
  OwnerStep provisioning_v40_tables;
  // `validate_operation_state_contract(connection, flag)` of the provisioning journal
  OwnerCheckWithFlag provisioning_operation_state_contract;
  // version 41: durable step progress (expects user_version 40, leaves 41)
  OwnerStepRejecting provisioning_v41_step_progress;
  // version 42 (and row 49): the Save As journal tables
  OwnerStep save_as_v42_tables;
  // version 45: `apply_deterministic_ordering_migration` of the Save As journal
  OwnerStep save_as_v45_deterministic_ordering;
  // version 46: the Save As candidate custody table
  OwnerStep save_as_custody_v46;
  // versions 47 and 48: Save As finalization
  OwnerStep save_as_finalization_v47_v48;
  // version 50 and 51: review lifecycle and review permanent delete
  OwnerStepWithVersion review_lifecycle_v50;
  OwnerStepWithVersion review_permanent_delete_v51;
  // version 53: formal switch foundation
  OwnerStep formal_switch_v53;
  // version 54: review structured state
  OwnerStep review_structured_state_v54;
  // version 55: conversations, messages and call attempts
  OwnerStep ai_ledger_v55;
  // versions 56 and 57: call-attempt file authorisation and context requests
  OwnerStep ai_material_v56;
  OwnerStep ai_material_v57;
  // version 58: standard results
  OwnerStep ai_results_v58;
  // post-commit checks of the fresh path
  OwnerCheck provisioning_contract_is_valid;  // `validate_provisioning_contract`
  OwnerCheck save_as_schema_is_current;       // `schema_is_current` of the Save As journal
  // version 60: the planning tables, and their validation
  OwnerStep planning_install_schema;
  OwnerStep planning_validate_schema;
  // version 61: conversation lifecycle statements, and their validation
  OwnerStep conversation_lifecycle_v61;
  OwnerStep conversation_validate_schema;

  // Exact-shape checks of the start-up validator, one per owner (true, false, or an
  // error text). An unset hook fails the check: the validator never assumes a shape.
  OwnerCheck formal_switch_schema_is_current;           // version 53; its text is the message
  OwnerCheck review_structured_state_is_current;        // version 54
  OwnerCheck ai_durable_foundation_is_current;          // version 55
  OwnerCheck ai_attachment_authorization_is_current;    // version 56
  OwnerCheck ai_context_request_is_current;             // version 57
  OwnerCheck ai_standard_result_is_current;             // version 58
  OwnerCheck save_as_candidate_custody_is_current;      // version 46
  OwnerCheck save_as_finalization_is_current;           // versions 47 and 48
  OwnerCheck review_lifecycle_action_is_current;        // version 50
  OwnerCheck review_permanent_delete_is_current;        // version 51

  // What the ladder builds on an empty file with exactly these hooks, as statements
  // that build it directly (fresh_image.hpp), made from the ladder when the program
  // is built. Empty: the fresh path runs the ladder step by step.
  std::span<const std::string_view> fresh_image;
};

}  // namespace tarvend::store::schema

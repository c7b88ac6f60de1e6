#pragma once
// Drains the provisioning audit outbox into the operation log: one start-up batch of
// at most 32 pending or failed rows per process, and afterwards one failed row at a
// time on the researcher's request. Every row handled gets an item saying what
// happened to it; failures never stop the batch.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "provisioning_journal/operation_state.hpp"
#include "provisioning_runtime/codes.hpp"
#include "provisioning_runtime/ports.hpp"

namespace tarvend::provisioning_runtime {

inline constexpr std::uint64_t kStartupAuditBatchLimit = 32;

// The scheduler's view of an outbox row.
struct AuditStoreOutbox {
  std::string operation_id;
  std::string delivery_status;
  std::optional<std::string> operation_log_id;
  std::optional<std::string> error_code;
  std::int64_t revision = 0;
};

AuditStoreOutbox audit_store_outbox(const provisioning_journal::ProvisioningAuditOutbox& row);

// An audit store failure: `counts_as_failed` makes the item "failed", otherwise
// "conflicted".
struct AuditStoreError {
  bool counts_as_failed = true;
  RuntimeSafeErrorCode code = RuntimeSafeErrorCode::AuditBatchFailed;
};

template <class T>
using AuditStoreResult = std::expected<T, AuditStoreError>;

// A delivery that met a changed row is a conflict (the retry lost its turn); every
// other journal failure is a failed delivery.
AuditStoreError map_repository_error(const provisioning_journal::ProvisioningOperationRepositoryError& error);

class AuditStore {
 public:
  virtual ~AuditStore() = default;
  virtual AuditStoreResult<std::vector<AuditStoreOutbox>> list_candidates(std::uint64_t limit) = 0;
  virtual AuditStoreResult<std::uint64_t> count_candidates() = 0;
  virtual AuditStoreResult<std::optional<AuditStoreOutbox>> read_outbox(const std::string& operation_id) = 0;
  virtual AuditStoreResult<void> deliver_pending(const AuditStoreOutbox& row, const std::string& delivered_at) = 0;
  virtual AuditStoreResult<void> retry_failed(const AuditStoreOutbox& row, const std::string& delivered_at) = 0;
};

enum class AuditBatchItemFinalStatus : std::uint8_t { Delivered, AlreadyDelivered, Conflicted, Failed };
std::string_view final_status_text(AuditBatchItemFinalStatus status);

struct AuditBatchItemResult {
  std::string operation_id;
  std::string selected_status;
  AuditBatchItemFinalStatus final_status = AuditBatchItemFinalStatus::Failed;
  OptionalCode safe_error_code;
  bool operation_log_produced = false;
  bool explicit_retry_required = false;
  bool operator==(const AuditBatchItemResult&) const = default;
};

struct AuditBatchSummary {
  std::uint64_t selected = 0;
  std::uint64_t delivered = 0;
  std::uint64_t already_delivered = 0;
  std::uint64_t conflicted = 0;
  std::uint64_t failed = 0;
  std::uint64_t remaining = 0;
  std::vector<AuditBatchItemResult> items;
  OptionalCode safe_error_code;
};

AuditBatchItemResult failed_item(const std::string& operation_id, const std::string& selected_status,
                                 bool counts_as_failed, RuntimeSafeErrorCode code);

nlohmann::ordered_json audit_item_json(const AuditBatchItemResult& item);
nlohmann::ordered_json audit_summary_json(const AuditBatchSummary& summary);

class AuditScheduler {
 public:
  // Once per process; a second call, or one after shutdown, touches nothing.
  AuditBatchSummary run_startup_batch(AuditStore& store, const std::string& delivered_at);
  AuditBatchItemResult deliver_selected(AuditStore& store, const AuditStoreOutbox& row,
                                        const std::string& delivered_at);
  // Delivers one failed row again; a pending row waits for the next start's batch.
  AuditBatchItemResult retry_one(AuditStore& store, const std::string& operation_id,
                                 const std::string& delivered_at);
  void shutdown();

 private:
  std::mutex mutex_;
  bool startup_batch_started_ = false;
  bool shutdown_requested_ = false;
};

}  // namespace tarvend::provisioning_runtime

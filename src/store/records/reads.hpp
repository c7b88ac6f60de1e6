#pragma once
// Generic reads and deletions: get, list and count rows, get and list soft-deleted
// rows, soft delete, restore and permanently delete a soft-deleted row. Experiment
// and run rows returned by a read are checked by the experiment validators; their
// deletions belong to the experiment and run lifecycle and are refused here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/long_text.hpp"
#include "app/app.hpp"

namespace tarvend::store::records {

Result<std::optional<nlohmann::json>> db_get_record(app::AppHandle& app, std::string_view table, std::string_view id);
// Live rows, most recently updated first.
Result<std::vector<nlohmann::json>> db_list_records(app::AppHandle& app, std::string_view table);
// Every row, live and soft-deleted.
Result<std::int64_t> db_count_records(app::AppHandle& app, std::string_view table);
Result<std::optional<nlohmann::json>> db_get_deleted_record(app::AppHandle& app, std::string_view table,
                                                            std::string_view id);
// Soft-deleted rows, most recently deleted first.
Result<std::vector<nlohmann::json>> db_list_deleted_records(app::AppHandle& app, std::string_view table);

// The four reads written straight into the answer's compact JSON text: the same rows
// and the same failures, with no row value built in between (a list of a hundred
// thousand records costs about its own text in memory). Get writes null for no row.
Result<LongText> db_get_record_text(app::AppHandle& app, std::string_view table, std::string_view id);
Result<LongText> db_list_records_text(app::AppHandle& app, std::string_view table);
Result<LongText> db_get_deleted_record_text(app::AppHandle& app, std::string_view table, std::string_view id);
Result<LongText> db_list_deleted_records_text(app::AppHandle& app, std::string_view table);

// True when a live row was soft-deleted.
Result<bool> db_soft_delete_record(app::AppHandle& app, std::string_view table, std::string_view id,
                                   std::string_view updated_at, std::string_view deleted_at);
// The restored row written as the answer's compact JSON text, or null when no
// soft-deleted row was restored. The text is written inside the restore's transaction:
// a row the memory cannot hold is refused as the reads refuse it ("failed to read
// SQLite records: out of memory") and left deleted.
Result<LongText> db_restore_record_text(app::AppHandle& app, std::string_view table, std::string_view id,
                                        std::string_view updated_at);
// True when a soft-deleted row was removed.
Result<bool> db_hard_delete_record(app::AppHandle& app, std::string_view table, std::string_view id);

}  // namespace tarvend::store::records

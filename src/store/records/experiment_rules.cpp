/*
 * Decides whether experiment data is well formed and whether a run may be written to. The format
 * predicates work on text alone, and the two record validators apply them to JSON members and turn
 * a refusal into a message prefixed with the table name. The guards work on the database instead:
 * a payload or a stored row is resolved to a run id, the run is checked, and then its parent
 * experiment. The first failing step ends the chain and its error text goes back unchanged, so the
 * order of checks decides which error a caller sees.
 */
#include "store/records/experiment_rules.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "store/records/records.hpp"

namespace tarvend::store::records {

namespace {

// Compares against ASCII directly, so bytes of multi-byte characters, which may be negative as
// char, are simply not digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The caller must already know that both positions exist and hold digits. For "0930" and position
// 2 this gives 3 * 10 + 0 = 30.
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// The month must be 1 to 12, because it indexes the table. February has 29 days in 2024 and in
// 2000 (divisible by 400), but 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // The macro moves i past the sequence it read, even an ill-formed one, so the loop always
    // ends.
    U8_NEXT(bytes, i, length, c);
    out.push_back(c);  // negative for an ill-formed sequence
  }
  return out;
}

bool is_forbidden_character(UChar32 c) {
  if (c < 0) return true;
  // The C0 controls, then DEL together with the C1 controls.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  // Covers white space beyond ASCII too, such as the no-break space U+00A0.
  if (u_isUWhiteSpace(c)) return true;
  switch (c) {
    // Characters that Windows does not allow in file names, both path separators among them.
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

// "_" followed by a reserved device name (con, prn, aux, nul, com1-9, lpt1-9) before
// the first ".", with no other "_": the escaped form the identity freezer writes.
bool is_escaped_device_name(std::string_view text) {
  if (!text.starts_with('_')) return false;
  const std::string_view rest = text.substr(1);
  if (rest.find('_') != std::string_view::npos) return false;
  // Without a dot, find gives npos and the stem is all of rest. "_con.txt" gives the stem "con"
  // and matches; "_console" gives "console" and does not.
  const std::string_view stem = rest.substr(0, rest.find('.'));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  // The length test comes first so that stem[3] exists. "com1" matches, "com0" and "com10" do not.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

std::string prefixed(std::string_view table, std::string_view text) { return std::string(table) + " " + std::string(text); }

// The ids are optional because the columns can be NULL, which the guard reports separately from a
// missing row.
struct RunState {
  std::optional<std::string> experiment_id;
  std::optional<std::string> project_id;
  bool deleted = false;
};

struct ParentState {
  std::optional<std::string> project_id;
  bool deleted = false;
};

}  // namespace

bool is_valid_created_local_date(std::string_view text) {
  // The length is tested before any indexing, and the digits below before any arithmetic on them.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(text[i])) return false;
  }
  const int year = two_digits(text, 0) * 100 + two_digits(text, 2);
  const int month = two_digits(text, 5);
  const int day = two_digits(text, 8);
  // Has to precede days_in_month, which would otherwise index outside its table. "2023-02-29"
  // passes this line and fails the next, as 29 > 28.
  if (month < 1 || month > 12) return false;
  return day >= 1 && day <= days_in_month(year, month);
}

bool is_valid_created_local_time(std::string_view text) {
  if (text.size() != 4) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  // "2359" passes; "2400" fails because 24 is above 23.
  return two_digits(text, 0) <= 23 && two_digits(text, 2) <= 59;
}

bool is_frozen_workspace_title_identity(std::string_view text) {
  if (text.empty() || !unicode::is_valid_utf8(text)) return false;
  const std::vector<UChar32> chars = code_points(text);
  // The limit counts code points, not bytes: 120 characters of three bytes each, 360 bytes in all,
  // still pass.
  if (chars.size() > 120) return false;
  // Leading and trailing white space are covered by the per-character rule below.
  if (unicode::to_lower_full(text) != text) return false;
  // Windows drops a trailing dot from a file name, so such a name would not survive on disk as
  // written.
  if (text.ends_with('.')) return false;
  for (UChar32 c : chars) {
    if (is_forbidden_character(c)) return false;
  }
  // Hyphens may only stand singly between other characters: "a-b" passes, while "-a", "a-" and
  // "a--b" fail.
  if (text.starts_with('-') || text.ends_with('-') || text.find("--") != std::string_view::npos) return false;
  // An underscore is accepted only as the device-name escape, so "_nul" passes and "a_b" fails.
  if (text.find('_') != std::string_view::npos && !is_escaped_device_name(text)) return false;
  return true;
}

bool is_experiment_table(std::string_view table) { return table == "experiments" || table == "experiment_runs"; }

Result<void> validate_created_local_time_record(std::string_view table, const nlohmann::json& record) {
  if (!is_experiment_table(table)) return {};
  // The date is checked before the time, so a record with both wrong reports the date.
  const std::string* date = text_member(record, "created_local_date");
  if (date == nullptr || !is_valid_created_local_date(*date)) {
    return fail(prefixed(table, "created local date must be a valid YYYY-MM-DD value"));
  }
  const std::string* time = text_member(record, "created_local_time");
  if (time == nullptr || !is_valid_created_local_time(*time)) {
    return fail(prefixed(table, "created local time must be a valid HHmm value"));
  }
  return {};
}

Result<void> validate_workspace_title_identity_record(std::string_view table, const nlohmann::json& record) {
  if (!is_experiment_table(table)) return {};
  const std::string* identity = text_member(record, "workspace_title_identity");
  // Missing and empty share one message, which keeps them apart from an identity that is present
  // but not in frozen form.
  if (identity == nullptr || identity->empty()) return fail(prefixed(table, "workspace-title identity is required"));
  if (!is_frozen_workspace_title_identity(*identity)) {
    return fail(prefixed(table, "workspace-title identity must already be frozen and safe"));
  }
  return {};
}

Result<void> assert_experiment_run_writable(sqlite::Connection& db, std::string_view run_id) {
  auto state = query_first_row(db, "SELECT experiment_id, project_id, deleted_at FROM experiment_runs WHERE id = ?1",
                                    run_id, [](const sqlite::Statement& s) {
                                      return RunState{s.column_optional_text(0), s.column_optional_text(1),
                                                      !s.column_is_null(2)};
                                    });
  // The result has two layers: a failed query is an error, while a query that found no row is a
  // success holding an empty optional.
  if (!state) return fail("failed to validate ExperimentRun state: " + state.error());
  if (!*state) return fail("EXPERIMENT_RUN_NOT_FOUND");
  const RunState& run = **state;
  if (run.deleted) return fail("EXPERIMENT_RUN_DELETED");
  // NULL ids are refused here, before the optionals are dereferenced for the parent check.
  if (!run.experiment_id || !run.project_id) {
    return fail("failed to validate ExperimentRun state: experiment_id and project_id must be texts");
  }
  return assert_experiment_run_parent_writable(db, *run.experiment_id, *run.project_id);
}

Result<void> assert_experiment_run_parent_writable(sqlite::Connection& db, std::string_view experiment_id,
                                                   std::string_view project_id) {
  auto state = query_first_row(db, "SELECT project_id, deleted_at FROM experiments WHERE id = ?1",
                                       experiment_id, [](const sqlite::Statement& s) {
                                         return ParentState{s.column_optional_text(0), !s.column_is_null(1)};
                                       });
  if (!state) return fail("failed to validate ExperimentRun parent state: " + state.error());
  if (!*state) return fail("EXPERIMENT_RUN_PARENT_NOT_FOUND");
  const ParentState& parent = **state;
  // A NULL project_id in the experiment compares unequal to any text and so counts as a mismatch.
  // This test comes before the deletion test, so a deleted experiment in another project reports
  // the mismatch.
  if (parent.project_id != project_id) return fail("EXPERIMENT_RUN_PROJECT_MISMATCH");
  if (parent.deleted) return fail("EXPERIMENT_RUN_PARENT_DELETED");
  return {};
}

Result<void> assert_payload_experiment_run_writable(sqlite::Connection& db, std::string_view table,
                                                    const nlohmann::json& record) {
  if (table == "file_refs" || table == "manuscript_bindings") {
    const std::string* owner_type = text_member(record, "owner_type");
    const std::string* owner_id = text_member(record, "owner_id");
    // A payload with another owner type, or without a text owner_id, names no run and passes.
    if (owner_type != nullptr && *owner_type == "experimentRun" && owner_id != nullptr) {
      return assert_experiment_run_writable(db, *owner_id);
    }
    return {};
  }
  if (table == "result_metrics") {
    if (const std::string* run_id = text_member(record, "run_id")) return assert_experiment_run_writable(db, *run_id);
  }
  return {};
}

Result<void> assert_owned_record_experiment_run_writable(sqlite::Connection& db, std::string_view table,
                                                         std::string_view id) {
  if (table == "file_refs" || table == "manuscript_bindings") {
    struct Owner {
      std::optional<std::string> type;
      std::optional<std::string> id;
    };
    // A table name cannot be a bound parameter, so it is joined into the SQL; the condition above
    // limits it to two fixed names.
    const std::string sql = "SELECT owner_type, owner_id FROM " + std::string(table) + " WHERE id = ?1";
    auto owner = query_first_row(db, sql, id, [](const sqlite::Statement& s) {
      return Owner{s.column_optional_text(0), s.column_optional_text(1)};
    });
    if (!owner) return fail("failed to resolve " + std::string(table) + " owner: " + owner.error());
    // A row that does not exist, or whose owner type is NULL or something else, belongs to no run
    // and passes.
    if (!*owner || (*owner)->type != "experimentRun") return {};
    if (!(*owner)->id) return fail("failed to resolve " + std::string(table) + " owner: owner_id is NULL");
    return assert_experiment_run_writable(db, *(*owner)->id);
  }
  if (table == "result_metrics") {
    auto run = query_first_row(db, "SELECT run_id FROM result_metrics WHERE id = ?1", id,
                                                      [](const sqlite::Statement& s) { return s.column_optional_text(0); });
    if (!run) return fail("failed to resolve ResultMetric Run owner: " + run.error());
    if (!*run) return {};
    if (!**run) return fail("failed to resolve ResultMetric Run owner: run_id is NULL");
    // Three layers to unwrap: the query result, the row, and the nullable column. The two checks
    // above cover the missing row and the NULL.
    return assert_experiment_run_writable(db, ***run);
  }
  return {};
}

}  // namespace tarvend::store::records

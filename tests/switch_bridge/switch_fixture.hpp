#pragma once
// A data home for switches driven through tarvend-invoke: the database of the real
// start-up (copied from one made once per test binary) with an experiment and one of
// its runs, each bound to three manuscripts (old current, default, target) that lie as
// real files in the home's own folder; and the begin and activation inputs the page
// would send for them.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "invoke_run.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test::bridge {

// One switchable owner of the home and its files.
struct SwitchOwner {
  std::string type;
  std::string id;
  std::string binding;
  std::string old_ref, default_ref, target_ref;
  std::vector<std::string> keys;  // the stable keys in their order
  std::vector<std::string> columns;  // the owned columns in the same order
  std::string table;
  std::string channel = "primary";
};

const SwitchOwner& experiment_owner();
const SwitchOwner& run_owner();

// "2026-01-02T11:04:05.678+08:00", the instant 2026-01-02T03:04:05.678Z.
inline constexpr const char* kOccurredAt = "2026-01-02T11:04:05.678+08:00";
inline constexpr std::int64_t kOccurredAtMs = 1767323045678;

void insert_row(store::sqlite::Connection& db, const std::string& table, const nlohmann::json& row);

class SwitchHome {
 public:
  SwitchHome();

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path file(const std::string& file_ref) const { return files_ / (file_ref + ".md"); }
  std::string content(const std::string& file_ref) const { return file_text(file(file_ref)); }
  void write(const std::string& file_ref, const std::string& content) const;
  // Three manuscripts of `owner` (old current, default, target) as files and file
  // references, and its binding to the old current one; the owner row is the caller's.
  void add_manuscripts(const SwitchOwner& owner) const;
  // The physical revision the page would have read.
  std::string revision(const std::string& file_ref) const;

  // The home's connection, opened once: every new connection parses the whole schema.
  store::sqlite::Connection& db() const;
  void exec(const std::string& sql) const;
  // The first column of the first row as text ("NULL" for NULL, "<none>" without a row).
  std::string text(const std::string& sql) const;
  std::int64_t count(const std::string& sql) const;

  // The begin input of a switch of `owner` to its target, with each key's new value
  // "<key> after" (the last key: no value).
  nlohmann::json begin_input(const SwitchOwner& owner, const std::string& operation_id) const;
  static std::string post_text(const SwitchOwner& owner) { return "# " + owner.id + "\n\nsettled text\n"; }
  // The page's report that the target is active in the activation session.
  nlohmann::json activation(const SwitchOwner& owner, bool exact_active = true) const;

  // Every owner row, binding, file reference and file as text, to prove nothing changed.
  std::string everything() const;

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path files_;
  mutable std::optional<store::sqlite::Connection> db_;
};

// The begin and continue requests.
inline nlohmann::json begin_request(const nlohmann::json& input) { return {{"action", "begin"}, {"input", input}}; }
inline nlohmann::json continue_request(const std::string& id, std::int64_t at = kOccurredAtMs + 1000) {
  return {{"action", "continue"}, {"operationId", id}, {"occurredAt", kOccurredAt}, {"occurredAtEpochMs", at}};
}
inline nlohmann::json resolve_request(const std::string& id, const nlohmann::json& activation,
                                      std::int64_t at = kOccurredAtMs + 2000) {
  return {{"action", "resolveActivation"}, {"operationId", id}, {"activation", activation}, {"occurredAtEpochMs", at}};
}

}  // namespace tarvend::test::bridge

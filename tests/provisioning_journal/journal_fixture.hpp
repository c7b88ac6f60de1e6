#pragma once
// The journal tests run on database files at the current version, each a copy of
// one file that the real ladder built with every owner's steps. The helpers here
// play processes (process generation, repository generation, clock), make
// operations through the real initializers and compare whole files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../store/engine_fixtures.hpp"
#include "fake_clock.hpp"
#include "provisioning_journal/chained_atomic_initialization.hpp"
#include "provisioning_journal/durable_precondition.hpp"
#include "provisioning_journal/mainline_atomic_initialization.hpp"
#include "provisioning_journal/step_progress.hpp"
#include "provisioning_journal/terminalization.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test::journal {

namespace pj = provisioning_journal;
namespace sqlite = store::sqlite;

inline constexpr const char* kCreatedAt = "2026-03-01T10:00:00.000Z";
inline constexpr std::int64_t kClockMs = 1772359200000;  // 2026-03-01T10:00:00Z
inline constexpr const char* kResourceHash = "be59280b110b977f1ffa2c1a69383fef092661cff9c02955e9551c96d585eb89";
inline constexpr const char* kPlacementHash = "05827df1a90fc88be9607c395d22d207a1dbc2a868896182d8878c7db3ec9156";

// A copy of the version-61 file in its own temporary directory.
class JournalFile {
 public:
  JournalFile();
  // A copy of another file as it stands (no connection may be writing to it).
  explicit JournalFile(const std::filesystem::path& source);
  const std::filesystem::path& path() const { return path_; }
  // A read-write connection with foreign keys on, as every command opens it. The
  // tests play process deaths, never power losses, so commits skip the flush to
  // disk: the operating system keeps what a killed process wrote.
  sqlite::Connection open(int busy_timeout_ms = 5000) const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

// One process as the journal sees it.
struct JournalProcess {
  std::shared_ptr<FixedRepositoryUtcClock> clock;
  pj::ClaimOwnershipRepositoryContext context;
  pj::DurablePreconditionBuilder builder;
};
JournalProcess make_process(const std::string& name);

// Scopes.
pj::ProvisioningScopeIdentity channel_scope(pj::DurablePlanOwnerType owner_type, const std::string& owner_id);
pj::ProvisioningScopeIdentity literature_channel_scope(const std::string& owner_id,
                                                       pj::DurableManuscriptChannel channel);
pj::ProvisioningScopeIdentity literature_aggregate_scope(const std::string& owner_id);
// The descriptor key of the scope's family.
std::string descriptor_key_of(const pj::ProvisioningScopeIdentity& scope);

pj::MainlineAtomicInitializationRequest mainline_request(const pj::ProvisioningScopeIdentity& scope,
                                                         const std::string& operation_id,
                                                         const std::string& created_at = kCreatedAt);
pj::ChainedAtomicInitializationRequest chained_request(const pj::ProvisioningScopeIdentity& scope,
                                                       const std::string& operation_id,
                                                       const std::string& predecessor_id,
                                                       pj::DurablePlanIntent intent,
                                                       std::int64_t expected_revision = 1,
                                                       const std::string& created_at = "2026-03-02T10:00:00.000Z");

// A root operation made by the real initializer; fails the test otherwise.
pj::AtomicDurableAttemptResult create_root(sqlite::Connection& db, const JournalProcess& process,
                                           const pj::MainlineAtomicInitializationRequest& request);

// Moves every step of the operation from where it stands to "converged" (or, with
// `stop_before`, only the steps before that ordinal), as the holder of the claim
// (a literature child's aggregate's).
void converge_steps(sqlite::Connection& db, const std::string& operation_id,
                    std::optional<std::int64_t> stop_before = std::nullopt);

// A terminal write of the operation with the given tuple, as its claim holder.
pj::TerminalAttemptInput terminal_input(sqlite::Connection& db, const std::string& operation_id,
                                        const std::string& status, const std::string& phase,
                                        const std::string& classification, const std::string& next_action,
                                        std::optional<std::string> partial_kind = std::nullopt);
// Ends the operation with the tuple through the release (or retain) variant.
void end_operation(sqlite::Connection& db, const pj::TerminalAttemptInput& input, bool retain = false);

// Owner records the precondition reads.
void seed_owner(sqlite::Connection& db, pj::DurablePlanOwnerType owner_type, const std::string& id);
void seed_managed_root(sqlite::Connection& db, const std::string& root);

// Every row of every table of the file, each table sorted; compares whole files.
std::vector<std::string> all_rows(sqlite::Connection& db);
// Rows of one query (columns joined by '|', NULL as "NULL"), a one-value count and
// a statement that must run: the store tests' helpers.
using store_engine::count;
using store_engine::exec;
using store_engine::rows;
// `integrity_check` answers "ok" and `foreign_key_check` finds nothing.
void expect_sound(sqlite::Connection& db);

}  // namespace tarvend::test::journal

#pragma once
// The mainline's in-process tests: one provisioning target (the review "r-1", its
// folder and manuscript under a managed root in a temporary folder) on a copy of the
// version-61 file, a lease registry and the services of one played process, with
// builders of the page's begin and finish inputs and of each observed step.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../provisioning_journal/journal_fixture.hpp"
#include "planning/owner_authority_lease.hpp"
#include "provisioning_mainline/mainline_protocol.hpp"
#include "provisioning_mainline/mainline_target.hpp"

namespace tarvend::test::mainline {

namespace pm = provisioning_mainline;
namespace pj = provisioning_journal;
namespace fs = std::filesystem;
using journal::count;
using journal::exec;
using journal::rows;

// The page's lease requests for an owner channel: read on the managed root and the
// owner, write on the channel scopes.
std::vector<planning::AuthorityLeaseRequest> lease_requests(const std::string& owner_type, const std::string& owner_id,
                                                            const std::vector<std::string>& write_scopes);

// One played process: its generation, clock and services on the file.
struct PlayedProcess {
  std::shared_ptr<const pj::ClaimOwnershipRepositoryContext> context;
  pm::MainlineServices services;
};
PlayedProcess play_process(const journal::JournalFile& file, const std::string& name);

class MainlineTarget : public ::testing::Test {
 protected:
  void SetUp() override;

  // The seven observed steps of the target as the page reports them, with the
  // references and binding of register_all.
  pm::MainlineObservedStepInput step(pj::DurableStepKind kind, const std::string& effect = "created") const;
  std::vector<pm::MainlineObservedStepInput> all_steps() const;

  pm::MainlineBeginInput begin_input() const;
  pm::MainlineFinishInput finish_input(const std::string& operation_id, bool ready,
                                       std::vector<pm::MainlineObservedStepInput> steps) const;

  Result<pm::MainlineOperationView> begin(const PlayedProcess& process);
  Result<pm::MainlineOperationView> finish(const PlayedProcess& process, const pm::MainlineFinishInput& input);

  // The folder and the manuscript on disk.
  void make_on_disk() const;
  // A file reference row; `path` is also its identity key unless given.
  void add_ref(const std::string& id, const std::string& channel, const std::string& kind, const std::string& role,
               const std::string& mode, const std::string& path, std::optional<std::string> key = std::nullopt);
  // The folder and manuscript references "fr-folder", "fr-doc" and the binding
  // "bind-1" naming them (its current manuscript the default one).
  void register_all();
  void add_binding(const std::optional<std::string>& folder, const std::optional<std::string>& manuscript,
                   const std::optional<std::string>& current);

  journal::JournalFile file;
  TempDir temp;
  fs::path root, dir, manuscript;
  std::shared_ptr<planning::OwnerAuthorityLeaseRegistry> registry;
  std::string token;
  PlayedProcess process;
  pj::ProvisioningScopeIdentity scope;
  store::sqlite::Connection db;
};

}  // namespace tarvend::test::mainline

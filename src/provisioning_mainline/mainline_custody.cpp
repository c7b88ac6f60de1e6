/*
 * Decides whether the folder and manuscripts found on disk for a target are accounted for by that
 * target's own records. Evidence comes from live file references, from manuscript bindings and
 * from converged steps in the chain of operations. One check serves targets that may be
 * unfinished: missing files pass, but present ones need evidence. The other serves completed
 * targets, where files, references and bindings must all be there and agree. Both normalize the
 * expected paths first and match them against one list of the owner's references.
 */
#include "provisioning_mainline/mainline_custody.hpp"

#include <sqlite3.h>

#include <set>

#include "files/manuscript_binding.hpp"
#include "provisioning_journal/step_progress.hpp"

namespace tarvend::provisioning_mainline {

namespace {

namespace sqlite = store::sqlite;

// The column order is a contract with evidence_from_row, which reads by index: nine required
// texts, then deleted_at as the one column that may be NULL. The statement below must keep the
// same order.
constexpr std::string_view kLiveOwnerFileRefs =
    "SELECT id,owner_type,owner_id,manuscript_channel,resource_kind, file_role,location_mode,path,"
    "path_identity_key,deleted_at FROM file_refs WHERE owner_type=?1 AND owner_id=?2 AND deleted_at IS NULL";
// Unlike the statement above, this one also returns deleted rows, so its users have to look at
// deleted_at themselves.
constexpr std::string_view kFileRefById =
    "SELECT id,owner_type,owner_id,manuscript_channel,resource_kind, file_role,location_mode,path,"
    "path_identity_key,deleted_at FROM file_refs WHERE id=?1 LIMIT 1";

// The first nine columns are required texts; a NULL (or another type) refuses the row.
std::optional<FileRefEvidence> evidence_from_row(const sqlite::Statement& row) {
  // SQLite converts a number to text when asked for text, so the stored type is tested before any
  // column is read.
  for (int column = 0; column < 9; ++column) {
    if (row.column_type(column) != SQLITE_TEXT) return std::nullopt;
  }
  if (!row.column_is_null(9) && row.column_type(9) != SQLITE_TEXT) return std::nullopt;
  return FileRefEvidence{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                         row.column_text(4), row.column_text(5), row.column_text(6), row.column_text(7),
                         row.column_text(8), row.column_optional_text(9)};
}

// One unreadable row fails the whole read. A shortened list would make a reference look absent, or
// hide a duplicate, and the custody checks decide on exactly those counts.
Result<std::vector<FileRefEvidence>> read_evidence(sqlite::Connection& db, std::string_view sql,
                                                   const std::vector<sqlite::Value>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->bind_all(params)) return fail(kFileRefReadFailed);
  std::vector<FileRefEvidence> out;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(kFileRefReadFailed);
    if (!*more) return out;
    auto row = evidence_from_row(*stmt);
    if (!row) return fail(kFileRefReadFailed);
    out.push_back(std::move(*row));
  }
}

// The folder is looked for under the channel "primary" whatever channels the expected manuscripts
// have, and an "external" reference does not count.
bool is_folder_evidence(const FileRefEvidence& ref, std::string_view folder) {
  return ref.manuscript_channel == "primary" && ref.resource_kind == "folder" && ref.file_role == "defaultFolder" &&
         ref.location_mode == "managed" && path_matches(ref, folder);
}

bool is_manuscript_evidence(const FileRefEvidence& ref, std::string_view channel, std::string_view path) {
  return ref.manuscript_channel == channel && ref.resource_kind == "file" && ref.file_role == "manuscript" &&
         ref.location_mode == "managed" && path_matches(ref, path);
}

// Returns every match, not the first, so that callers can tell none, one and several apart. The
// pointers lead into refs, which must outlive the result and stay unchanged.
std::vector<const FileRefEvidence*> pick_folder(const std::vector<FileRefEvidence>& refs, std::string_view folder) {
  std::vector<const FileRefEvidence*> out;
  for (const auto& ref : refs)
    if (is_folder_evidence(ref, folder)) out.push_back(&ref);
  return out;
}

std::vector<const FileRefEvidence*> pick_manuscript(const std::vector<FileRefEvidence>& refs,
                                                    std::string_view channel, std::string_view path) {
  std::vector<const FileRefEvidence*> out;
  for (const auto& ref : refs)
    if (is_manuscript_evidence(ref, channel, path)) out.push_back(&ref);
  return out;
}

// One expected manuscript as the custody checks see it: its normalized path, the
// managed references that match it, and whether a file is there.
struct ManuscriptFacts {
  std::string path;
  // Points into the reference list given to manuscript_facts, so the facts must not outlive that
  // list.
  std::vector<const FileRefEvidence*> matches;
  bool present = false;
};

// More than one matching reference is a conflict even when no file is there. On success matches
// therefore holds none or one entry, which is what lets the caller take front() once it is not
// empty.
Result<ManuscriptFacts> manuscript_facts(const std::vector<FileRefEvidence>& refs,
                                         const MainlineExpectedManuscriptPath& expected) {
  auto path = normalized_declared_path(expected.path);
  if (!path) return fail(path.error());
  ManuscriptFacts facts{*path, pick_manuscript(refs, expected.manuscript_channel, *path), false};
  if (facts.matches.size() > 1) return fail(kManuscriptCustodyConflict);
  auto present = physical_presence(*path, EntryKind::File);
  if (!present) return fail(present.error());
  facts.present = *present;
  return facts;
}

// The step scope goes into the evidence hash and is also compared with the progress row, so a
// folder step recorded under another scope gives no custody.
pj::DurableStepScope folder_step_scope(const pj::ProvisioningScopeIdentity& scope) {
  return scope.scope_kind == pj::DurablePlanScopeKind::LiteratureAggregate ? pj::DurableStepScope::LiteratureAggregate
                                                                           : pj::DurableStepScope::Primary;
}

// A scope without a channel matches only an attempt without one.
bool attempt_is_of_scope(const pj::ProvisioningOperationAttempt& attempt, const pj::ProvisioningScopeIdentity& scope) {
  const std::optional<std::string> channel =
      scope.manuscript_channel ? std::optional<std::string>(std::string(channel_text(scope))) : std::nullopt;
  return attempt.owner_type == owner_type_text(scope) && attempt.owner_id == scope.owner_id &&
         attempt.scope_kind == scope_kind_text(scope) && attempt.manuscript_channel == channel;
}

// A step counts only if it converged, and Reused counts as much as Created. The hash ties the row
// to one target and path, so a step done for another path proves nothing here. A row that names a
// resource record is not accepted.
bool row_gives_custody(const pj::DurableStepProgressRow& row, pj::DurableStepKind kind, pj::DurableStepScope scope,
                       std::string_view effect_hash) {
  return row.step_kind == kind && row.step_scope == scope && row.boundary == pj::DurableStepBoundary::Converged &&
         (row.effect_outcome == pj::DurableStepEffectOutcome::Created ||
          row.effect_outcome == pj::DurableStepEffectOutcome::Reused) &&
         row.observed_identity_hash == effect_hash && !row.resource_record_id;
}

}  // namespace

Result<std::vector<FileRefEvidence>> active_owner_file_refs(sqlite::Connection& db, std::string_view owner_type,
                                                            std::string_view owner_id) {
  return read_evidence(db, kLiveOwnerFileRefs, {std::string(owner_type), std::string(owner_id)});
}

// An unknown id is an empty answer, not an error; a deleted reference is still returned.
Result<std::optional<FileRefEvidence>> file_ref_evidence(sqlite::Connection& db, std::string_view id) {
  auto rows = read_evidence(db, kFileRefById, {std::string(id)});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<FileRefEvidence>();
  return std::optional<FileRefEvidence>(std::move(rows->front()));
}

// Unknown, deleted or foreign references give false; only a failed read is an error. The path is
// not compared and "external" is accepted, so the current manuscript may be another file than the
// default one.
Result<bool> valid_current_file_ref(sqlite::Connection& db, std::string_view id, std::string_view owner_type,
                                    std::string_view owner_id, std::string_view channel) {
  auto ref = file_ref_evidence(db, id);
  if (!ref) return fail(ref.error());
  if (!*ref) return false;
  const auto& r = **ref;
  return r.owner_type == owner_type && r.owner_id == owner_id && r.manuscript_channel == channel &&
         r.resource_kind == "file" && r.file_role == "manuscript" &&
         (r.location_mode == "external" || r.location_mode == "managed") && !r.deleted_at;
}

// Walks from the given operation back through its predecessors until one of them has a step that
// proves custody of the path. False means the chain ended without proof; a loop, a foreign
// operation, a missing attempt or too long a chain is an error instead.
Result<bool> operation_chain_has_physical_custody(sqlite::Connection& db,
                                                  const std::optional<std::string>& operation_id,
                                                  const pj::ProvisioningScopeIdentity& scope, pj::DurableStepKind kind,
                                                  pj::DurableStepScope step_scope, std::string_view path) {
  auto normalized = normalized_declared_path(path);
  if (!normalized) return fail(normalized.error());
  auto effect_hash = step_evidence_hash(scope, kind, step_scope, *normalized, std::nullopt);
  if (!effect_hash) return fail(effect_hash.error());
  // Comes after the path and hash are worked out, so an unusable path is an error even when there
  // is no operation to search.
  if (!operation_id) return false;
  std::set<std::string> visited;
  int examined = 0;
  std::string current = *operation_id;
  while (true) {
    // An id met a second time means that the chain loops; without this test only the depth limit
    // would end the walk, and with a different error.
    if (!visited.insert(current).second) return fail(kOperationChainConflict);
    auto attempt = pj::read_operation_attempt(db, current);
    if (!attempt) return fail(attempt.error().code);
    if (!*attempt) return fail(kAttemptMissing);
    // Each link is tested, so custody cannot be inherited from an operation of another owner,
    // scope kind or channel.
    if (!attempt_is_of_scope(**attempt, scope)) return fail(kOperationChainConflict);
    auto rows = pj::read_attempt_step_progress(db, current);
    if (!rows) return fail(rows.error().code);
    for (const auto& row : *rows)
      if (row_gives_custody(row, kind, step_scope, *effect_hash)) return true;
    // The depth is tested before the next id: a chain of exactly the limit without
    // custody is too deep although its last operation has no predecessor.
    if (++examined >= kOperationChainDepthLimit) return fail(kOperationChainTooDeep);
    if (!(*attempt)->previous_operation_id) return false;
    current = *(*attempt)->previous_operation_id;
  }
}

// Refuses files on disk that nothing accounts for. A missing folder or manuscript passes, since
// provisioning may still have to create it, but duplicate references are refused whether or not
// the file exists.
Result<void> verify_existing_physical_custody(sqlite::Connection& db, const std::optional<std::string>& operation_id,
                                              const pj::ProvisioningScopeIdentity& scope, std::string_view directory,
                                              const std::vector<MainlineExpectedManuscriptPath>& paths) {
  auto folder = normalized_declared_path(directory);
  if (!folder) return fail(folder.error());
  const std::string owner_type(owner_type_text(scope));
  auto refs = active_owner_file_refs(db, owner_type, scope.owner_id);
  if (!refs) return fail(refs.error());
  const auto folder_refs = pick_folder(*refs, *folder);
  if (folder_refs.size() > 1) return fail(kFolderCustodyConflict);

  // A manuscript present and registered once accounts for its folder.
  bool registered_manuscript_present = false;
  // This pass must finish before the folder is judged, since any one manuscript can account for
  // it. With two expected manuscripts, of which only the second is present and registered once,
  // the flag is set and a folder without a reference of its own passes.
  for (const auto& expected : paths) {
    auto facts = manuscript_facts(*refs, expected);
    if (!facts) return fail(facts.error());
    if (facts->present && facts->matches.size() == 1) registered_manuscript_present = true;
  }

  auto folder_present = physical_presence(*folder, EntryKind::Folder);
  if (!folder_present) return fail(folder_present.error());
  // The operation chain is asked last, only for a folder that exists and has neither its own
  // reference nor a registered manuscript in it.
  if (*folder_present && folder_refs.empty() && !registered_manuscript_present) {
    auto held = operation_chain_has_physical_custody(db, operation_id, scope, pj::DurableStepKind::EnsureDirectory,
                                                      folder_step_scope(scope), *folder);
    if (!held) return fail(held.error());
    if (!*held) return fail(kUnknownPhysicalDirectory);
  }

  for (const auto& expected : paths) {
    // Looks at the disk again instead of keeping the facts of the first pass, so this pass judges
    // presence as it is now.
    auto facts = manuscript_facts(*refs, expected);
    if (!facts) return fail(facts.error());
    if (!facts->present) continue;
    const auto& matches = facts->matches;
    if (matches.empty()) {
      // The channel's text has to name a step scope, because the manuscript's step is searched
      // under that scope; a text that does not is an error.
      auto step_scope = pj::from_str<pj::DurableStepScope>(expected.manuscript_channel);
      if (!step_scope) return fail(step_scope.error());
      auto held = operation_chain_has_physical_custody(db, operation_id, scope, pj::DurableStepKind::EnsureManuscript,
                                                        *step_scope, facts->path);
      if (!held) return fail(held.error());
      if (!*held) return fail(kUnknownPhysicalManuscript);
      // Without a reference there is nothing to compare a binding with, so custody from the chain
      // is enough here.
      continue;
    }
    auto binding =
        files::read_manuscript_binding_record_in_connection(db, owner_type, scope.owner_id, expected.manuscript_channel);
    if (!binding) return fail(binding.error());
    // A registered manuscript may still lack its binding at this stage; the check for completed
    // targets does not allow that.
    if (!*binding) continue;
    const auto& b = **binding;
    // Each id of the binding is tested only if it is set, so a partly filled binding passes as
    // long as what it holds agrees with the references.
    if (b.current_file_ref_id) {
      auto valid = valid_current_file_ref(db, *b.current_file_ref_id, owner_type, scope.owner_id,
                                          expected.manuscript_channel);
      if (!valid) return fail(valid.error());
      if (!*valid) return fail(kBindingCustodyConflict);
    }
    // A binding that names a default folder also conflicts when no folder reference matched at
    // all.
    if (b.default_folder_file_ref_id &&
        (folder_refs.empty() || folder_refs.front()->id != *b.default_folder_file_ref_id))
      return fail(kBindingCustodyConflict);
    if (b.default_manuscript_file_ref_id && matches.front()->id != *b.default_manuscript_file_ref_id)
      return fail(kBindingCustodyConflict);
    if (b.deleted_at) return fail(kBindingCustodyConflict);
  }
  return {};
}

// The strict check for a completed target: what the other check lets pass as not yet there is a
// failure here. It does not consult the operation chain, so recorded steps cannot stand in for a
// reference or a binding.
Result<void> verify_ready_paths_match_file_refs(sqlite::Connection& db, const pj::ProvisioningScopeIdentity& scope,
                                                std::string_view directory,
                                                const std::vector<MainlineExpectedManuscriptPath>& paths) {
  auto folder = normalized_declared_path(directory);
  if (!folder) return fail(folder.error());
  auto folder_present = physical_presence(*folder, EntryKind::Folder);
  if (!folder_present) return fail(folder_present.error());
  if (!*folder_present) return fail(kPhysicalDirectoryMissing);
  const std::string owner_type(owner_type_text(scope));
  auto refs = active_owner_file_refs(db, owner_type, scope.owner_id);
  if (!refs) return fail(refs.error());
  const auto folder_refs = pick_folder(*refs, *folder);
  // None is as much a conflict as two; the single match is needed below to compare ids with the
  // binding.
  if (folder_refs.size() != 1) return fail(kFolderCustodyConflict);
  for (const auto& expected : paths) {
    auto path = normalized_declared_path(expected.path);
    if (!path) return fail(path.error());
    auto present = physical_presence(*path, EntryKind::File);
    if (!present) return fail(present.error());
    if (!*present) return fail(kPhysicalManuscriptMissing);
    const auto matches = pick_manuscript(*refs, expected.manuscript_channel, *path);
    if (matches.size() != 1) return fail(kManuscriptCustodyConflict);
    if (auto channel = files::validate_owner_channel(owner_type, expected.manuscript_channel); !channel)
      return fail(channel.error());
    auto binding = files::read_binding(db, owner_type, scope.owner_id, expected.manuscript_channel);
    if (!binding) return fail(binding.error());
    if (!*binding) return fail(kBindingCustodyMissing);
    const auto& b = **binding;
    // With folder reference "f1" and manuscript reference "m1", the binding must name exactly "f1"
    // and "m1" as its defaults. The current reference must be set but may differ from "m1", for
    // instance when it is an external file.
    if (b.deleted_at || b.default_folder_file_ref_id != folder_refs.front()->id ||
        b.default_manuscript_file_ref_id != matches.front()->id || !b.current_file_ref_id)
      return fail(kBindingCustodyConflict);
    // The current reference is only required to be a live manuscript of the same owner and
    // channel; whether its file exists is not looked at here.
    auto valid =
        valid_current_file_ref(db, *b.current_file_ref_id, owner_type, scope.owner_id, expected.manuscript_channel);
    if (!valid) return fail(valid.error());
    if (!*valid) return fail(kBindingCustodyConflict);
  }
  return {};
}

}  // namespace tarvend::provisioning_mainline

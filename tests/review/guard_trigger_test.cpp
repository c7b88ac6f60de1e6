/*
 * Checks the triggers that protect permanently deleted file references and recycle entries by
 * running plain SQL against a small seeded database. guarded_db supplies the same starting rows to
 * each test, and the insert helpers build both those rows and some of the refused statements. The
 * first test compares the error text of forbidden writes, the second follows the revision numbers,
 * and the third runs the writes that must still get through. Several statements differ from a
 * permitted one in a single detail, so the seeded rows and the cases need to be changed together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "review/permanent_delete_schema.hpp"
#include "review_fixture.hpp"

namespace rv = tarvend::review;
namespace fx = tarvend::test::schema;
using tarvend::store::sqlite::Connection;

namespace {

// The path key fills both path and path_identity_key. Extra columns are appended to the list as
// they stand, so the text must begin with a comma, and the extra values must match it in number
// and order.
std::string insert_file_ref(const std::string& id, const std::string& path_key, const std::string& extra_columns = "",
                            const std::string& extra_values = "") {
  return "INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, path_identity_key, title, created_at, "
         "updated_at" + extra_columns + ") VALUES ('" + id + "', 'review', 'r1', 'md', '" + path_key + "', '" +
         path_key + "', 't', 't', 't'" + extra_values + ")";
}

// These four columns together make up a complete terminal state. Leaving out deleted_at, as one of
// the shape cases does, is enough to have the insert refused.
const std::string kTerminalColumns = ", permanent_delete_status, permanent_delete_lifecycle_action_id, "
                                     "permanently_deleted_at, deleted_at";
const std::string kTerminalValues = ", 'permanently_deleted', 'a1', 't', 't'";

// Passing any extra column also switches restore_status from 'not_started' to
// 'permanently_deleted'. The helper therefore cannot add a column to an entry that is meant to
// stay live.
std::string insert_recycle_entry(const std::string& id, const std::string& extra_columns = "",
                                 const std::string& extra_values = "") {
  return "INSERT INTO recycle_entries (id, entity_type, entity_id, title, module, entity_deleted_at, deleted_by, "
         "restore_status, created_at, updated_at" + extra_columns + ") VALUES ('" + id +
         "', 'review', 'r1', 't', 'review', 't', 'u', " + (extra_columns.empty() ? "'not_started'" : "'permanently_deleted'") +
         ", 't', 't'" + extra_values + ")";
}

// A database after step 51 with a live, a bound and a permanently deleted file
// reference, an active binding, a live and a permanently terminal recycle entry.
Connection guarded_db() {
  // The three references need different path keys: once fr_dead holds /dead.md as a terminal row,
  // another reference with that key is refused. No insert sets a revision, and the revision test
  // counts on the rows starting at 0.
  auto db = tarvend::test::review_schema::v51_db();
  fx::exec(db, insert_file_ref("fr_live", "/live.md"));
  fx::exec(db, insert_file_ref("fr_bound", "/bound.md"));
  fx::exec(db, insert_file_ref("fr_dead", "/dead.md", kTerminalColumns, kTerminalValues));
  // The binding holds fr_bound through current_file_ref_id and has no deleted_at, which makes it
  // the active binding that blocks terminalising fr_bound.
  fx::exec(db, "INSERT INTO manuscript_bindings (id, owner_type, owner_id, current_file_ref_id, created_at, "
               "updated_at) VALUES ('b1', 'review', 'r1', 'fr_bound', 't', 't')");
  fx::exec(db, insert_recycle_entry("re_live"));
  // With can_restore at 0, an action id and a terminal time, this entry has the full terminal
  // shape. The re_new case leaves out terminal_at and is refused.
  fx::exec(db, insert_recycle_entry("re_dead", ", can_restore, terminal_lifecycle_action_id, terminal_at",
                                    ", 0, 'a1', 't'"));
  return db;
}

// The trigger text is only a label for failure output and is never looked up, so it can carry a
// suffix such as "(time)". The statement is an owned string because some cases build theirs with
// the insert helpers.
struct Forbidden {
  const char* trigger;
  std::string sql;
  const char* message;
};

TEST(ReviewGuardTriggers, EachGuardAbortsTheWriteItForbidsWithItsMessage) {
  // Each statement is meant to break one rule only. The update of fr_bound sets all four terminal
  // columns, so its shape is complete and the active binding is what stops it. The reuse insert
  // has a new id, fr_again, and clashes only through /dead.md. The two binding cases use different
  // reference columns, default_manuscript_file_ref_id and default_folder_file_ref_id, and neither
  // is the one that b1 already fills.
  const std::vector<Forbidden> cases{
      {"manuscript_bindings_permanent_file_ref_reference_insert",
       "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, default_manuscript_file_ref_id, "
       "created_at, updated_at) VALUES ('b2', 'review', 'r2', 'primary', 'fr_dead', 't', 't')",
       rv::kBindingFileRefPermanentlyTerminal},
      {"manuscript_bindings_permanent_file_ref_reference_update",
       "UPDATE manuscript_bindings SET default_folder_file_ref_id = 'fr_dead' WHERE id = 'b1'",
       rv::kBindingFileRefPermanentlyTerminal},
      {"file_refs_permanent_terminal_immutable",
       "UPDATE file_refs SET permanent_delete_lifecycle_action_id = 'other' WHERE id = 'fr_dead'",
       rv::kFileRefPermanentlyTerminal},
      {"file_refs_permanent_terminal_immutable (time)",
       "UPDATE file_refs SET permanently_deleted_at = 'later' WHERE id = 'fr_dead'", rv::kFileRefPermanentlyTerminal},
      {"file_refs_permanent_terminal_binding_guard",
       "UPDATE file_refs SET permanent_delete_status = 'permanently_deleted', "
       "permanent_delete_lifecycle_action_id = 'a2', permanently_deleted_at = 't', deleted_at = 't' "
       "WHERE id = 'fr_bound'",
       rv::kFileRefActiveBindingConflict},
      {"file_refs_permanent_terminal_delete_blocked", "DELETE FROM file_refs WHERE id = 'fr_dead'",
       rv::kFileRefPermanentlyTerminal},
      {"file_refs_permanent_terminal_shape_insert",
       insert_file_ref("fr_new", "/new.md", ", permanent_delete_status, permanent_delete_lifecycle_action_id, "
                                            "permanently_deleted_at",
                       ", 'permanently_deleted', 'a1', 't'"),
       rv::kFileRefPermanentTerminalShapeInvalid},
      {"file_refs_permanent_terminal_shape_insert (stray action id)",
       insert_file_ref("fr_new", "/new.md", ", permanent_delete_lifecycle_action_id", ", 'a1'"),
       rv::kFileRefPermanentTerminalShapeInvalid},
      {"file_refs_permanent_terminal_shape_update",
       "UPDATE file_refs SET permanent_delete_lifecycle_action_id = 'a2' WHERE id = 'fr_live'",
       rv::kFileRefPermanentTerminalShapeInvalid},
      {"file_refs_permanent_identity_reuse_insert", insert_file_ref("fr_again", "/dead.md"),
       rv::kFileRefPermanentIdentityReuseForbidden},
      {"file_refs_permanent_identity_reuse_update",
       "UPDATE file_refs SET path_identity_key = '/dead.md' WHERE id = 'fr_live'",
       rv::kFileRefPermanentIdentityReuseForbidden},
      {"recycle_entries_permanent_terminal_immutable",
       "UPDATE recycle_entries SET restore_status = 'restored' WHERE id = 're_dead'",
       rv::kRecycleEntryPermanentlyTerminal},
      {"recycle_entries_permanent_terminal_immutable (action)",
       "UPDATE recycle_entries SET terminal_lifecycle_action_id = 'other' WHERE id = 're_dead'",
       rv::kRecycleEntryPermanentlyTerminal},
      {"recycle_entries_permanent_terminal_delete_blocked", "DELETE FROM recycle_entries WHERE id = 're_dead'",
       rv::kRecycleEntryPermanentlyTerminal},
      {"recycle_entries_permanent_terminal_shape_insert",
       insert_recycle_entry("re_new", ", can_restore, terminal_lifecycle_action_id", ", 0, 'a1'"),
       rv::kRecycleEntryPermanentTerminalShapeInvalid},
      {"recycle_entries_permanent_terminal_shape_update",
       "UPDATE recycle_entries SET restore_status = 'permanently_deleted' WHERE id = 're_live'",
       rv::kRecycleEntryPermanentTerminalShapeInvalid},
  };
  for (const auto& c : cases) {
    // A new database for each case keeps a statement that wrongly succeeds from affecting the
    // next. It also lets two cases insert fr_new and two others update fr_live.
    auto db = guarded_db();
    EXPECT_EQ(fx::exec_error(db, c.sql), c.message) << c.trigger;
  }
}

// An update that leaves the revision alone has it raised by one, while an update that sets a
// revision itself keeps the value it wrote.
TEST(ReviewGuardTriggers, RevisionGuardsMoveTheRevisionOfEveryOtherUpdate) {
  auto db = guarded_db();
  fx::exec(db, "UPDATE file_refs SET title = 'renamed' WHERE id = 'fr_live'");
  EXPECT_EQ(fx::count(db, "SELECT revision FROM file_refs WHERE id = 'fr_live'"), 1);
  fx::exec(db, "UPDATE file_refs SET title = 'again', revision = 7 WHERE id = 'fr_live'");
  // The result is 7 and not 8: the guard does not add its own step on top of a revision the
  // statement has changed from 1.
  EXPECT_EQ(fx::count(db, "SELECT revision FROM file_refs WHERE id = 'fr_live'"), 7);
  fx::exec(db, "UPDATE manuscript_bindings SET updated_at = 'u' WHERE id = 'b1'");
  // Bindings follow the same rule, so touching only updated_at takes b1 from 0 to 1.
  EXPECT_EQ(fx::count(db, "SELECT revision FROM manuscript_bindings WHERE id = 'b1'"), 1);
  // Other rows are untouched.
  EXPECT_EQ(fx::count(db, "SELECT revision FROM file_refs WHERE id = 'fr_bound'"), 0);
}

TEST(ReviewGuardTriggers, PermittedTerminalisationsPass) {
  auto db = guarded_db();
  // An unbound live file reference can be made permanently terminal, after which
  // its identity cannot be used again.
  fx::exec(db, "UPDATE file_refs SET permanent_delete_status = 'permanently_deleted', "
               "permanent_delete_lifecycle_action_id = 'a2', permanently_deleted_at = 't', deleted_at = 't' "
               "WHERE id = 'fr_live'");
  // The new row differs in id from fr_live and shares only the key /live.md. That key was in use
  // while fr_live was live as well, so the exact message matters: it shows that the refusal comes
  // from the permanent identity rule.
  EXPECT_EQ(fx::exec_error(db, insert_file_ref("fr_reuse", "/live.md")), rv::kFileRefPermanentIdentityReuseForbidden);
  // Other columns of a permanently terminal row may still change.
  fx::exec(db, "UPDATE file_refs SET title = 'kept' WHERE id = 'fr_dead'");
  // Status, action id and time have to arrive in one statement. Setting restore_status alone on
  // this same row is one of the refused cases above.
  fx::exec(db, "UPDATE recycle_entries SET restore_status = 'permanently_deleted', "
               "terminal_lifecycle_action_id = 'a2', terminal_at = 't' WHERE id = 're_live'");
  // Once the binding is deleted the bound reference can be terminalised too.
  fx::exec(db, "UPDATE manuscript_bindings SET deleted_at = 't' WHERE id = 'b1'");
  // Apart from the action id, this is the statement refused in the first test. The row of b1 still
  // exists and still names fr_bound, so its deleted_at is what lifts the block, and it has to be
  // set first.
  fx::exec(db, "UPDATE file_refs SET permanent_delete_status = 'permanently_deleted', "
               "permanent_delete_lifecycle_action_id = 'a3', permanently_deleted_at = 't', deleted_at = 't' "
               "WHERE id = 'fr_bound'");
}

}  // namespace

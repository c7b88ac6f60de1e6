// Every journal write, failed at each of its statements and killed at each of
// them: the file stays sound and holds exactly its earlier rows, and the same
// request afterwards gives what it gives on an undisturbed file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "common/fault_point.hpp"
#include "journal_fixture.hpp"
#include "store/db.hpp"
#include "test_support.hpp"

namespace tarvend::test::journal {
namespace {

using pj::DurablePlanOwnerType;

struct CrashScenario {
  const char* name;
  // Brings a fresh file to the state before the write.
  std::function<void(sqlite::Connection&)> prepare;
  // The write on its own connection; true when it succeeded.
  std::function<bool(sqlite::Connection&)> write;
};

// The whole file with the random claim ids masked, so that two files that went
// through the same requests compare equal.
std::vector<std::string> comparable_rows(sqlite::Connection& db) {
  auto all = all_rows(db);
  for (auto& row : all) {
    for (auto at = row.find("claim-"); at != std::string::npos; at = row.find("claim-", at + 1))
      row.replace(at + 6, std::min<std::size_t>(36, row.size() - at - 6), "*");
  }
  std::sort(all.begin(), all.end());
  return all;
}

// The fault points inside the write's transaction, in order: the begin, the nth
// write statement, the commit.
struct CrashPoint {
  const char* point;
  std::uint64_t nth;
};

std::vector<CrashPoint> points_up_to(std::uint64_t writes) {
  std::vector<CrashPoint> points{{sqlite::kFaultBegin, 1}};
  for (std::uint64_t n = 1; n <= writes; ++n) points.push_back({sqlite::kFaultWrite, n});
  points.push_back({sqlite::kFaultCommit, 1});
  return points;
}

// Runs the write in a child process that ends itself at the point; the exit status.
int run_in_child_ended_at(const JournalFile& file, const CrashScenario& s, const CrashPoint& at) {
  const pid_t pid = fork();
  if (pid == 0) {
    fault::arm(at.point, fault::Action::Exit, at.nth);
    auto db = sqlite::Connection::open(file.path().string(), store::kReadWriteOpenFlags, store::kBusyTimeoutMs);
    if (!db || !db->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF;")) _exit(2);
    _exit(s.write(*db) ? 0 : 1);
  }
  int status = 0;
  (void)test::reap_within(pid, "the child process", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void expect_crash_safe(const CrashScenario& s) {
  SCOPED_TRACE(s.name);
  JournalFile prepared;
  {
    auto db = prepared.open();
    s.prepare(db);
  }
  // The undisturbed result, and how many write statements it takes.
  JournalFile reference(prepared.path());
  std::uint64_t writes = 0;
  std::vector<std::string> expected;
  {
    auto db = reference.open();
    fault::arm(sqlite::kFaultWrite, fault::Action::Fail, 1u << 20);
    ASSERT_TRUE(s.write(db));
    writes = fault::hits(sqlite::kFaultWrite);
    fault::disarm_all();
    expected = comparable_rows(db);
  }
  ASSERT_GT(writes, 0u);

  // Failed at each point in this process.
  JournalFile failed(prepared.path());
  auto db = failed.open();
  const auto before = all_rows(db);
  for (const auto& at : points_up_to(writes)) {
    fault::arm(at.point, fault::Action::Fail, at.nth, "disk gone");
    const bool ok = s.write(db);
    const bool fired = fault::hits(at.point) >= at.nth;
    fault::disarm_all();
    EXPECT_TRUE(fired) << at.point << "@" << at.nth;
    EXPECT_FALSE(ok) << at.point << "@" << at.nth;
    expect_sound(db);
    EXPECT_EQ(all_rows(db), before) << at.point << "@" << at.nth;
  }
  EXPECT_TRUE(s.write(db));
  EXPECT_EQ(comparable_rows(db), expected);
  db.close();

  // Ended at each point in a child process, inside the open transaction.
  JournalFile killed(prepared.path());
  for (const auto& at : points_up_to(writes)) {
    EXPECT_EQ(run_in_child_ended_at(killed, s, at), fault::kDefaultExitStatus) << at.point << "@" << at.nth;
    auto after = killed.open();
    expect_sound(after);
    EXPECT_EQ(all_rows(after), before) << at.point << "@" << at.nth;
  }
  auto after = killed.open();
  EXPECT_TRUE(s.write(after));
  EXPECT_EQ(comparable_rows(after), expected);
}

const JournalProcess& crash_process() {
  static const JournalProcess process = make_process("a");
  return process;
}

void literature_owner(sqlite::Connection& db) { seed_owner(db, DurablePlanOwnerType::Literature, "lit1"); }

// A literature aggregate whose folder steps and outline channel converged.
void open_aggregate(sqlite::Connection& db) {
  literature_owner(db);
  create_root(db, crash_process(), mainline_request(literature_aggregate_scope("lit1"), "op-agg"));
  converge_steps(db, "op-agg", 6);
}

TEST(JournalCrashes, RootInitialization) {
  expect_crash_safe({"root initialization", literature_owner, [](sqlite::Connection& db) {
                       return pj::initialize_mainline_operation_atomically(
                                  db, crash_process().context,
                                  mainline_request(literature_aggregate_scope("lit1"), "op-agg"),
                                  crash_process().builder)
                           .has_value();
                     }});
}

TEST(JournalCrashes, ChainedInitialization) {
  // A review: the chained writes share their projection inserts with the root's.
  const auto review = channel_scope(DurablePlanOwnerType::Review, "rv1");
  expect_crash_safe({"chained initialization",
                     [review](sqlite::Connection& db) {
                       create_root(db, crash_process(), mainline_request(review, "op-root"));
                       end_operation(db, terminal_input(db, "op-root", "terminal-failed", "failed", "retryable", "retry"));
                     },
                     [review](sqlite::Connection& db) {
                       auto r = pj::initialize_inner_with_connection(
                           db, crash_process().context,
                           chained_request(review, "op-retry", "op-root", pj::DurablePlanIntent::Retry),
                           crash_process().builder);
                       return r.outcome == pj::ChainedOutcome::Initialized;
                     }});
}

TEST(JournalCrashes, ProgressMove) {
  expect_crash_safe({"progress move", open_aggregate, [](sqlite::Connection& db) {
                       auto op = pj::read_atomic_attempt(db, "op-agg");
                       if (!op) return false;
                       const auto& step = op->steps[6];
                       pj::ProgressAuthorityInput authority{"op-agg",           op->plan.plan_id,
                                                            step.step_id,       op->claim.claim_id,
                                                            op->claim.claim_owner_token, "2026-03-01T10:30:00.000Z",
                                                            step.progress_revision};
                       auto moved = pj::mutate_progress(db, authority, std::nullopt, pj::progress_target::Started{});
                       return moved && !moved->already_applied;
                     }});
}

TEST(JournalCrashes, Terminalizations) {
  expect_crash_safe({"release terminalization", open_aggregate, [](sqlite::Connection& db) {
                       auto in = terminal_input(db, "op-agg", "terminal-failed", "failed", "retryable", "retry");
                       return pj::terminalize_attempt_release_claim_and_enqueue_audit(db, in).has_value();
                     }});
  expect_crash_safe({"retain terminalization", open_aggregate, [](sqlite::Connection& db) {
                       auto in = terminal_input(db, "op-agg", "terminal-recovery-required", "partial",
                                                "provisioning-recovery-required", "recover", "multi-channel");
                       return pj::terminalize_attempt_retain_claim_and_enqueue_audit(db, in).has_value();
                     }});
}

}  // namespace
}  // namespace tarvend::test::journal

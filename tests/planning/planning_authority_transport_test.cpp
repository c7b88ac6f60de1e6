// The planning producer session: registration only from "main", replacement by a
// later registration, the producer's own revoke, the window-destroyed and exit hooks,
// and the writer gate that planning repository commands run under.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "app/runtime_paths.hpp"
#include "common/ids.hpp"
#include "planning/owner_authority_lease.hpp"
#include "planning/transaction.hpp"
#include "shell/startup.hpp"
#include "store/db.hpp"
#include "transport_fixture.hpp"

namespace tarvend::planning {
namespace {

using namespace testing;
namespace errors = transport_errors;

// The label has to equal "main" exactly: the refused ones differ from it by case, by one space, or
// by being empty, so neither trimming nor case folding happens before the comparison.
TEST_F(TransportTest, RegistersOnlyTheWindowMain) {
  const auto first = register_main();
  for (const char* label : {"Main", "main ", " main", "second", ""}) {
    auto refused = transport->register_producer(label, sender);
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(to_json(refused.error()).dump(),
              R"({"code":"PLANNING_PRODUCER_WINDOW_CONFLICT","status":"PlanningProducerConflict"})");
  }
  // The producer stayed as it was: its revoke still names the current session.
  EXPECT_TRUE(transport->revoke_producer("main", first.producer_capability, 1, 1));
}

// Each registration adds one to both generations and issues a fresh capability, so the pair goes
// from 1, 1 to 2, 2 and a caller needs all three new values to be recognised.
TEST_F(TransportTest, ASecondRegistrationReplacesTheFirst) {
  const auto first = register_main();
  EXPECT_EQ(first.process_generation, kTestGeneration);
  EXPECT_EQ(first.producer_session_generation, 1u);
  EXPECT_EQ(first.transport_generation, 1u);
  EXPECT_TRUE(ids::is_uuid_v4(first.producer_capability));
  // The whole text is compared, so the order of the fields and the generations being JSON integers
  // are part of the contract. The capability differs on every run and is therefore spliced in.
  EXPECT_EQ(to_json(first).dump(), std::string(R"({"processGeneration":")") + kTestGeneration +
                                       R"(","producerSessionGeneration":1,"transportGeneration":1,)"
                                       R"("producerCapability":")" +
                                       first.producer_capability + R"("})");

  const auto second = register_main();
  EXPECT_EQ(second.producer_session_generation, 2u);
  EXPECT_EQ(second.transport_generation, 2u);
  EXPECT_NE(second.producer_capability, first.producer_capability);

  auto stale = transport->revoke_producer("main", first.producer_capability, 1, 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), errors::kSessionMismatch);
  // Mixing the new capability with the old generations is just as stale.
  EXPECT_EQ(transport->revoke_producer("main", second.producer_capability, 1, 2).error(), errors::kSessionMismatch);
  // The current pair is 2, 2. The call above lowers only the session generation and this one only
  // the transport generation, so a check that looked at just one of them would let one of these
  // calls through.
  EXPECT_EQ(transport->revoke_producer("main", second.producer_capability, 2, 1).error(), errors::kSessionMismatch);
}

// Two registrations come first so that the revoked session is number 2. The next one must then get
// 3: a revoke clears the session but keeps the counter.
TEST_F(TransportTest, RevokeEndsTheSessionAndTheCounterNeverGoesBack) {
  register_main();
  const auto second = register_main();
  // Capability and generations are all current here, so the label alone causes the refusal. The
  // refusal also leaves the session in place, because the same values succeed from "main" right
  // after.
  auto other_window = transport->revoke_producer("second", second.producer_capability, 2, 2);
  ASSERT_FALSE(other_window);
  EXPECT_EQ(to_json(other_window.error()).dump(),
            R"({"code":"PLANNING_ATTESTATION_WINDOW_MISMATCH","status":"PlanningAttestationSourceMismatch"})");

  auto revoked = transport->revoke_producer("main", second.producer_capability, 2, 2);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(to_json(*revoked).dump(), R"({"status":"PlanningSessionRevoked"})");
  // With no session left to compare against, the same values give "not registered" rather than a
  // mismatch.
  auto again = transport->revoke_producer("main", second.producer_capability, 2, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_json(again.error()).dump(),
            R"({"code":"PLANNING_PRODUCER_NOT_REGISTERED","status":"PlanningProducerNotRegistered"})");

  EXPECT_EQ(register_main().producer_session_generation, 3u);
}

TEST_F(TransportTest, HooksEndOnlyTheProducersWindowAndShutdownToleratesRepeats) {
  const auto r = register_main();
  // Neither label is the producer's, "Main" because of its case, so session 1 must still be there
  // for the revoke below.
  transport->revoke_window("second");
  transport->revoke_window("Main");
  EXPECT_TRUE(transport->revoke_producer("main", r.producer_capability, 1, 1)) << "the producer should have stayed";

  register_main();
  transport->revoke_window("main");
  // The capability is still the one from session 1. Had session 2 survived the hook, this would be
  // a session mismatch; "not registered" shows that the session is gone and that its absence is
  // checked first.
  EXPECT_EQ(transport->revoke_producer("main", r.producer_capability, 2, 2).error(), errors::kNotRegistered);

  const auto third = register_main();
  transport->shutdown();
  transport->shutdown();
  EXPECT_EQ(transport->revoke_producer("main", third.producer_capability, 3, 3).error(), errors::kNotRegistered);
  // Shutdown ends the session without closing the transport: a new registration is accepted and
  // continues the count at 4.
  EXPECT_EQ(register_main().producer_session_generation, 4u);
}

// Adds to the transport fixture a real app with selected runtime paths, a database file and two
// windows, so that gated work can open a connection. A fatal failure in SetUp keeps the test body
// from running.
class WriterGateTest : public TransportTest {
 protected:
  void SetUp() override {
    auto paths = app::RuntimePaths::resolve(t.app());
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_TRUE(app::RuntimePaths::prepare(*paths));
    // Selecting the paths has to come before anything opens a connection through the app; without
    // it the gate fails at its path stage, as the bare app in a later test shows.
    ASSERT_TRUE(app::runtime_paths::select(t.app(), *paths));
    // The empty file a start makes, for the gated work's connections.
    ASSERT_TRUE(store::open_database_at(paths->database_dir / store::kDatabaseFileName));
    ASSERT_TRUE(t.shell().create_window({"main", "index.html", "Tarvend", 1200, 800, 960, 640}));
    ASSERT_TRUE(t.shell().create_window({"second", "index.html", "Tarvend", 1200, 800, 960, 640}));
  }

  // Runs a little database work through the gate: it writes one row in a
  // planning transaction and reports the pairing's window.
  Result<std::string> gated(const std::string& window, const WriterSession& session) {
    // The gate checks the window and session first, then calls the work with a connection and the
    // pairing it was admitted under. A refusal comes back as the error, with the lambda never run.
    return transport->with_current_writer<std::string>(
        t.app(), window, session,
        [](store::sqlite::Connection& db, const WriterPairing& pairing) -> Result<std::string> {
          return planning::transaction<std::string>(db, [&]() -> Result<std::string> {
            // A test may pass the gate several times on one database, so the table may already
            // exist.
            if (auto made = store::sqlite::execute(db, "CREATE TABLE IF NOT EXISTS gate_probe (n INTEGER)"); !made) {
              return fail(made.error().message);
            }
            // One row per admitted run, which lets a test count afterwards how often the work
            // really ran.
            if (auto put = store::sqlite::execute(db, "INSERT INTO gate_probe VALUES (1)"); !put) {
              return fail(put.error().message);
            }
            // The window is read from the pairing and not from the argument, so the text proves
            // what the gate handed over.
            return "ran for " + pairing.window;
          });
        });
  }

  test::TestApp t;
};

TEST_F(WriterGateTest, RunsTheWorkOnlyForTheCurrentSessionOfTheProducersWindow) {
  // A missing producer and a wrong session give the same stale error, so a caller can't tell them
  // apart by the text.
  EXPECT_EQ(gated("main", WriterSession{kTestGeneration, "x", 0, 0}).error(), kWriterStale) << "no producer yet";
  const auto r = register_main();
  const WriterSession good = session_of(r);
  // On an error value_or supplies "refused", which never equals the expected text, so a refusal
  // shows up as a plain mismatch.
  ASSERT_EQ(gated("main", good).value_or("refused"), "ran for main");

  struct Case {
    std::string name, window;
    WriterSession session;
  };
  // Each case changes one thing against the good call of "main" with generations 1 and 1, so each
  // refusal can be put down to that one value.
  const std::vector<Case> cases = {
      {"another process generation", "main",
       WriterSession{"00000000-0000-4000-8000-000000000000", good.producer_capability, 1, 1}},
      {"another capability", "main", WriterSession{kTestGeneration, ids::new_uuid_v4(), 1, 1}},
      {"another session generation", "main", WriterSession{kTestGeneration, good.producer_capability, 2, 1}},
      {"another transport generation", "main", WriterSession{kTestGeneration, good.producer_capability, 1, 0}},
      {"another window", "second", good},
  };
  for (const auto& c : cases) {
    auto refused = gated(c.window, c.session);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), "PLANNING_REPOSITORY_WRITER_STALE") << c.name;
  }

  // A later registration makes the earlier session stale.
  const auto next = register_main();
  EXPECT_EQ(gated("main", good).error(), kWriterStale);
  EXPECT_EQ(gated("main", session_of(next)).value_or("refused"), "ran for main");
  // Destroying "main" ends the producer.
  transport->revoke_window("main");
  EXPECT_EQ(gated("main", session_of(next)).error(), kWriterStale);

  auto db = store::open_connection(t.app());
  ASSERT_TRUE(db);
  // Two calls were admitted, one with the first session and one with its successor. The eight
  // refused calls must have written nothing, and a failed query gives -1, which can't pass for a
  // count.
  EXPECT_EQ(store::sqlite::query_int(*db, "SELECT count(*) FROM gate_probe").value_or(-1), 2);
}

TEST_F(WriterGateTest, ErrorsOfTheStepsPassThroughUnchanged) {
  const auto r = register_main();
  auto work_failed = transport->with_current_writer<int>(
      t.app(), "main", session_of(r),
      [](store::sqlite::Connection&, const WriterPairing&) -> Result<int> { return fail("PLANNING_NOT_IMPORTED"); });
  EXPECT_EQ(work_failed.error(), "PLANNING_NOT_IMPORTED");

  // Without runtime paths, the connection's own failure text.
  test::TestApp bare;
  // The session belongs to the transport and not to the app, so it is still current with the bare
  // app and the failure comes from opening the connection. Getting this far also shows that the
  // error returned by the work above did not poison the registry.
  auto no_paths = transport->with_current_writer<int>(
      bare.app(), "main", session_of(r), [](store::sqlite::Connection&, const WriterPairing&) -> Result<int> {
        // ADD_FAILURE is used because the fatal gtest macros return void and can't stand in a
        // lambda that returns a Result.
        ADD_FAILURE() << "the work must not run";
        return 0;
      });
  // The full text is compared, the version number included, so this literal has to follow any
  // change to what the message reports.
  EXPECT_EQ(no_paths.error(),
            "code=DB_INITIALIZATION_FAILED stage=path version=61 table=none retryable=false database_path=unresolved "
            "message=Tarvend runtime paths were not selected before use");
}

// An exception is treated differently from a returned error: it reaches the caller unchanged, and
// from then on the registry refuses every operation tried here.
TEST_F(WriterGateTest, AWorkThatFailsAbnormallyBreaksTheRegistryForGood) {
  const auto r = register_main();
  EXPECT_THROW((transport->with_current_writer<int>(t.app(), "main", session_of(r),
                                                    [](store::sqlite::Connection&, const WriterPairing&) -> Result<int> {
                                                      throw std::runtime_error("work fell over");
                                                    })),
               std::runtime_error);
  // The session is the one that was current before the throw, so the poisoned state is what
  // answers, ahead of any staleness check.
  EXPECT_EQ(gated("main", session_of(r)).error(), "PLANNING_REGISTRY_LOCK_POISONED");
  // Registering again does not repair the registry, although it would replace an ordinary stale
  // session.
  EXPECT_EQ(transport->register_producer("main", sender).error(), errors::kLockPoisoned);
  EXPECT_EQ(transport->revoke_producer("main", r.producer_capability, 1, 1).error(), errors::kLockPoisoned);
  EXPECT_EQ(answer(r, PlanningAuthorityAttestation{}).error(), errors::kLockPoisoned);
  EXPECT_EQ(to_json(errors::kLockPoisoned).dump(),
            R"({"code":"PLANNING_REGISTRY_LOCK_POISONED","status":"InternalInvariantFailure"})");
  // The hooks do nothing, and do not hang.
  transport->revoke_window("main");
  transport->shutdown();
  transport->cleanup_expired();
}

// The hooks run on the window system's thread while a gated command may hold the
// registry lock through a database wait of up to 5 s: they must wait for it, and
// both must end.
TEST_F(WriterGateTest, WindowDestroyedWhileAGatedCommandWaitsOnABusyDatabase) {
  ASSERT_TRUE(t.app().state().manage(OwnerAuthorityLeaseRegistry::from_process_generation(kTestGeneration)));
  // The hooks below receive only the app, so the transport has to be managed in its state for them
  // to reach this same object.
  ASSERT_TRUE(t.app().state().manage(transport));
  const auto r = register_main();

  auto path = store::database_path(t.app());
  ASSERT_TRUE(path);
  auto blocker = store::open_database_at(*path);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(store::sqlite::execute(*blocker, "CREATE TABLE held (n INTEGER)"));
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, so the
  // command's transaction can't proceed until this connection commits.
  ASSERT_TRUE(store::sqlite::execute(*blocker, "BEGIN IMMEDIATE"));

  std::promise<void> entered;
  // The launch policy forces a real thread; a deferred task would not start until asked for its
  // result. The future's destructor waits for that thread, so it is declared after the objects the
  // lambda captures by reference.
  auto command = std::async(std::launch::async, [&] {
    return transport->with_current_writer<std::string>(
        t.app(), "main", session_of(r),
        [&](store::sqlite::Connection& db, const WriterPairing&) -> Result<std::string> {
          // Signalled from inside the work, when the gate has already admitted the session and
          // holds the registry lock, so the hooks started later are sure to meet a held lock.
          entered.set_value();
          return planning::transaction<std::string>(db, [] { return Result<std::string>("committed"); });
        });
  });
  auto command_entered = entered.get_future();
  test::ends_within(command_entered, "the gated command's start");

  auto hooks = std::async(std::launch::async, [&] {
    const auto production = shell::production_run_event_hooks();
    shell::handle_run_event(t.app(), production, {platform::RunEventKind::WindowDestroyed, "main"});
    shell::handle_run_event(t.app(), production, {platform::RunEventKind::ExitRequested, ""});
  });
  // The hooks wait for the command's lock while it waits for the database.
  EXPECT_EQ(hooks.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Releasing the database any earlier could let the command finish before the wait above is
  // observed. From here the chain unwinds: the command commits and frees the registry lock, then
  // the hooks run.
  ASSERT_TRUE(store::sqlite::execute(*blocker, "COMMIT"));

  // An admitted command runs to its commit even though its window is already being destroyed; only
  // later calls see the session as ended.
  EXPECT_EQ(test::ends_within(command, "the gated command").value_or("refused"), "committed");
  test::ends_within(hooks, "the window's hooks");
  EXPECT_EQ(gated("main", session_of(r)).error(), kWriterStale);
}

// A registration that arrives during a gated command waits for it, then replaces the
// session; the command ran under the session it was admitted with.
TEST_F(WriterGateTest, RegistrationDuringAGatedCommandWaitsForIt) {
  const auto r = register_main();
  std::promise<void> entered;
  std::promise<void> release;
  auto command = std::async(std::launch::async, [&] {
    return transport->with_current_writer<std::string>(
        t.app(), "main", session_of(r), [&](store::sqlite::Connection&, const WriterPairing&) -> Result<std::string> {
          entered.set_value();
          // Holds the registry lock for as long as the test wants, without needing a busy
          // database.
          release.get_future().wait();
          return "done";
        });
  });
  auto command_entered = entered.get_future();
  test::ends_within(command_entered, "the gated command's start");
  auto registration = std::async(std::launch::async, [&] { return transport->register_producer("main", sender); });
  // This has to stay a non-fatal check. Leaving the test here would skip the release, and the
  // destructor of the command's future would then wait forever.
  EXPECT_EQ(registration.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(test::ends_within(command, "the gated command").value_or("refused"), "done");
  auto replaced = test::ends_within(registration, "the registration");
  ASSERT_TRUE(replaced);
  // The waiting registration is completed, not refused, and takes number 2 once the lock is free.
  EXPECT_EQ(replaced->producer_session_generation, 2u);
  EXPECT_EQ(gated("main", session_of(r)).error(), kWriterStale);
}

// The reader accepts the same field names that a registration is written with and ignores unknown
// keys such as "x".
TEST(WriterSessionReader, ReadsTheFourValuesOfARegistration) {
  auto session = read_writer_session(nlohmann::json::parse(
      R"({"processGeneration":"g","producerSessionGeneration":3,"transportGeneration":3,"producerCapability":"c","x":1})"));
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->process_generation, "g");
  EXPECT_EQ(session->producer_capability, "c");
  EXPECT_EQ(session->producer_session_generation, 3u);
  // The generations must be unsigned JSON integers: 1.0 is refused although its value is whole,
  // because it parses as floating point.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"processGeneration":"g","producerSessionGeneration":3,"transportGeneration":3})",
       "missing field `producerCapability`"},
      {R"({"processGeneration":"g","producerSessionGeneration":-1,"transportGeneration":3,"producerCapability":"c"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"processGeneration":"g","producerSessionGeneration":1.0,"transportGeneration":3,"producerCapability":"c"})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"("session")", "invalid type: string \"session\", expected struct WriterSession"},
  };
  for (const auto& [text, message] : refused) {
    auto read = read_writer_session(nlohmann::json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message);
  }
}

}  // namespace
}  // namespace tarvend::planning

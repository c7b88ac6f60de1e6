#pragma once
// The planning repository has exactly one writer: the page of the window "main".
// That page registers here as the planning producer over a channel and receives a
// fresh capability with a session generation; it presents these, with the process
// generation, as its writer session with every planning repository command. The
// writer gate compares the session with the registered producer and runs the
// command's database work while it still holds the registry lock, so repository
// commands never overlap one another or a change of the producer. Registering again
// replaces the producer; its own revoke, the destruction of its window and the exit
// of the program end it.
//
// The registry also keeps the challenges sent to the producer: a table of pending
// challenges, each with a one-shot waiter, and a bounded record of how the last 128
// ended. A challenge leaves the pending table exactly once, and its waiter receives
// exactly one outcome, always after the lock has been released.
//
// Lock order: the registry lock is the outer lock; the database's write lock is
// taken inside it (by the repository work), never the reverse. Nothing done under
// the registry lock waits for the window system's thread, so the window-destroyed
// and exit hooks, which run there, only ever wait for a gated command to finish.
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/app.hpp"
#include "app/registry.hpp"
#include "common/breakable_lock.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "planning/planning_authority_challenge.hpp"
#include "planning/writer_pairing.hpp"
#include "store/db.hpp"

namespace tarvend::planning {

// The window whose page alone may be the planning producer.
inline constexpr std::string_view kProducerWindow = "main";
// How many settled challenges the terminal record remembers.
inline constexpr std::size_t kTerminalRecordCapacity = 128;

// Texts of the writer gate (the repository commands reject with plain texts).
inline constexpr const char* kWriterStale = "PLANNING_REPOSITORY_WRITER_STALE";
inline constexpr const char* kRegistryLockPoisoned = "PLANNING_REGISTRY_LOCK_POISONED";

enum class PlanningTransportStatus {
  PlanningChallengeIssued,
  PlanningChallengeCancelled,
  PlanningSessionRevoked,
  PlanningEvidenceIssued,
};

// {"status": NAME}
nlohmann::ordered_json to_json(PlanningTransportStatus status);

struct PlanningProducerRegistration {
  std::string process_generation;
  std::uint64_t producer_session_generation = 0;
  std::uint64_t transport_generation = 0;
  std::string producer_capability;
};

nlohmann::ordered_json to_json(const PlanningProducerRegistration& registration);

// What the page presents with every planning repository command: the four values of
// its registration.
struct WriterSession {
  std::string process_generation;
  std::string producer_capability;
  std::uint64_t producer_session_generation = 0;
  std::uint64_t transport_generation = 0;
};

// Reads {processGeneration, producerSessionGeneration, transportGeneration,
// producerCapability}; the error is the reader's message.
Result<WriterSession> read_writer_session(const nlohmann::json& value);

// How a challenge ended, and what a later answer to it is told.
enum class TerminalChallengeState { Consumed, Expired, Cancelled, Revoked };

PlanningAuthorityTransportError answer_error(TerminalChallengeState state);

// Delivers challenges to the producer's page.
class ChallengeSender {
 public:
  virtual ~ChallengeSender() = default;
  virtual TransportResult<void> send(const PlanningAuthorityChallenge& challenge) = 0;
};

// Over the channel the page passed at registration. A message that cannot be written
// or a channel whose window is gone fails with PLANNING_CHALLENGE_CHANNEL_CLOSED.
class AppShellChallengeSender final : public ChallengeSender {
 public:
  explicit AppShellChallengeSender(app::Channel channel) : channel_(std::move(channel)) {}
  TransportResult<void> send(const PlanningAuthorityChallenge& challenge) override;

 private:
  app::Channel channel_;
};

// What an issuer asks the producer to vouch for.
struct ChallengeRequest {
  PlanningAuthorityOwner owner = PlanningAuthorityOwner::Review;
  std::string owner_id;
  std::string project_id;
  PlanningAuthorityPurpose purpose = PlanningAuthorityPurpose::PreparePreflight;
  std::string freshness_kind;  // "exact" demands the expected epoch and revision
  std::optional<std::string> expected_repository_epoch;
  std::optional<std::string> expected_repository_revision;
  std::uint64_t ttl_ms = 0;
};

struct IssuedChallenge {
  PlanningAuthorityChallenge challenge;
  // Receives exactly one outcome. Its promise is dropped unanswered only when a
  // registration fails on an exhausted session counter after settling the challenge.
  std::future<ChallengeOutcome> outcome;
};

class PlanningAuthorityTransportFoundation {
 private:
  struct PendingChallenge {
    PlanningAuthorityChallenge challenge;
    std::int64_t issued_at_ms = 0;
    std::int64_t expires_at_ms = 0;
    std::promise<ChallengeOutcome> waiter;
  };
  struct ProducerSession {
    std::string window;
    std::string capability;
    std::shared_ptr<ChallengeSender> sender;
    std::uint64_t producer_session_generation = 0;
    std::uint64_t transport_generation = 0;
  };
  struct RegistryState {
    std::optional<ProducerSession> producer;
    std::unordered_map<std::string, PendingChallenge> pending;
    std::unordered_map<std::string, TerminalChallengeState> terminal;
    std::deque<std::string> terminal_order;
    std::uint64_t session_counter = 0;
  };
  using Hold = BreakableLock<RegistryState>::Hold;
  using Waiters = std::vector<std::pair<std::promise<ChallengeOutcome>, ChallengeOutcome>>;

 public:
  PlanningAuthorityTransportFoundation(std::string process_generation,
                                       std::shared_ptr<const time::MonotonicClock> clock);
  static std::shared_ptr<PlanningAuthorityTransportFoundation> create(
      std::string process_generation, std::shared_ptr<const time::MonotonicClock> clock);

  const std::string& process_generation() const { return process_generation_; }

  // Only from the window "main"; replaces any earlier producer and settles every
  // pending challenge (expired or revoked).
  TransportResult<PlanningProducerRegistration> register_producer(std::string_view window,
                                                                  std::shared_ptr<ChallengeSender> sender);
  TransportResult<PlanningTransportStatus> revoke_producer(std::string_view window, std::string_view capability,
                                                           std::uint64_t producer_session_generation,
                                                           std::uint64_t transport_generation);
  // The producer's answer to one pending challenge.
  TransportResult<PlanningTransportStatus> submit_attestation(std::string_view window, std::string_view capability,
                                                              std::uint64_t producer_session_generation,
                                                              std::uint64_t transport_generation,
                                                              const PlanningAuthorityAttestation& attestation);

  // The window-destroyed hook: ends the producer when it is that window's.
  void revoke_window(std::string_view window);
  // The exit hook: ends the producer; harmless when called again.
  void shutdown();
  // Settles the pending challenges whose expiry instant has come.
  void cleanup_expired();

  // Puts a challenge for the registered producer into the pending table and delivers
  // it on the producer's channel. A delivery that fails settles the challenge as
  // cancelled and answers PLANNING_CHALLENGE_CHANNEL_CLOSED.
  TransportResult<IssuedChallenge> issue_challenge(const ChallengeRequest& request);

  // How the challenge ended, while the terminal record still holds it.
  std::optional<TerminalChallengeState> terminal_state(std::string_view challenge_id);

  // The writer gate. Under the registry lock: the session must be the current
  // producer session of `window` ("PLANNING_REPOSITORY_WRITER_STALE" otherwise;
  // "PLANNING_REGISTRY_LOCK_POISONED" once the registry is broken); then a fresh
  // connection is opened, the window's writer pairing built, and `work(connection,
  // pairing)` run, all before the lock is released. Returns the work's result or the
  // first error text unchanged. The connection is closed before the lock is let go.
  template <class T, class Work>
  Result<T> with_current_writer(app::AppHandle& app, std::string_view window, const WriterSession& session,
                                Work&& work) {
    auto hold = admit_writer(window, session);
    if (!hold) return fail(std::move(hold).error());
    auto db = store::open_connection(app);
    if (!db) return fail(std::move(db).error());
    auto pairing = writer_pairing(app, window);
    if (!pairing) return fail(std::move(pairing).error());
    return std::forward<Work>(work)(*db, *pairing);
  }

 private:
  Result<Hold> admit_writer(std::string_view window, const WriterSession& session);

  std::int64_t now_ms() const;
  // What the producer's revoke and answer check first: a producer is registered, the
  // call comes from its window, and it names the current session.
  static std::optional<PlanningAuthorityTransportError> refuse_producer(const RegistryState& state,
                                                                        std::string_view window,
                                                                        std::string_view capability,
                                                                        std::uint64_t producer_session_generation,
                                                                        std::uint64_t transport_generation);
  static void record_terminal(RegistryState& state, const std::string& challenge_id, TerminalChallengeState value);
  // Takes every pending challenge out with `value`; each waiter is queued with `error`.
  static void drain_pending(RegistryState& state, TerminalChallengeState value,
                            const PlanningAuthorityTransportError& error, Waiters& waiters);
  void expire_due(RegistryState& state, std::int64_t now, Waiters& waiters);
  // Ends the producer (if `window` is given, only when it is that window's).
  void end_producer(std::optional<std::string_view> window);
  static void complete_waiters(Waiters waiters);

  std::string process_generation_;
  std::shared_ptr<const time::MonotonicClock> clock_;
  BreakableLock<RegistryState> registry_;
};

}  // namespace tarvend::planning

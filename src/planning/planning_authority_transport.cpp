/*
 * Keeps the registry of the current planning producer and of the challenges sent to it. A
 * registration creates the session, issue_challenge records a challenge and sends it to that
 * session, and submit_attestation checks the answer and turns it into evidence or an error.
 * Producer, pending challenges and terminal records share one registry lock. Code that settles
 * challenges takes their promises out under the lock and completes them after releasing it, so
 * woken issuers do not contend with the settling call. Writer commands use the same session, but
 * admit_writer hands them the lock to keep while they work.
 */
#include "planning/planning_authority_transport.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "planning/json_fields.hpp"

namespace tarvend::planning {

using nlohmann::json;
using nlohmann::ordered_json;
namespace errors = transport_errors;

namespace {

std::string_view transport_status_name(PlanningTransportStatus status) {
  switch (status) {
    case PlanningTransportStatus::PlanningChallengeIssued: return "PlanningChallengeIssued";
    case PlanningTransportStatus::PlanningChallengeCancelled: return "PlanningChallengeCancelled";
    case PlanningTransportStatus::PlanningSessionRevoked: return "PlanningSessionRevoked";
    case PlanningTransportStatus::PlanningEvidenceIssued: return "PlanningEvidenceIssued";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new status lacks a case.
  return "PlanningChallengeCancelled";
}

// The expiry instant of a challenge; a time to live beyond the clock's range never
// expires.
std::int64_t saturating_add(std::int64_t base, std::uint64_t add) {
  // The comparison comes first because casting a larger value to signed would turn it negative and
  // produce an expiry in the past. The builtin then catches sums that overflow: base 1000 plus 500
  // gives 1500, while base 1 plus kMax gives kMax.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t out = 0;
  if (add > static_cast<std::uint64_t>(kMax) || __builtin_add_overflow(base, static_cast<std::int64_t>(add), &out)) {
    return kMax;
  }
  return out;
}

// The checks of an answer once its challenge has been taken out of the pending
// table and found unexpired, in their fixed order; the first refusal wins.
std::optional<PlanningAuthorityTransportError> refuse_answer(const PlanningAuthorityChallenge& c,
                                                             const PlanningAuthorityAttestation& a) {
  // Identity is compared before any content, so an answer made for another challenge gets the
  // mismatch error whatever verdict it carries.
  if (a.challenge_id != c.challenge_id || a.nonce != c.nonce || a.owner_id != c.owner_id ||
      a.project_id != c.project_id || a.owner != c.owner || a.purpose != c.purpose ||
      a.process_generation != c.process_generation) {
    return errors::kChallengeMismatch;
  }
  // A generation difference has its own error, which separates an answer from another session from
  // one about another subject.
  if (a.producer_session_generation != c.producer_session_generation ||
      a.transport_generation != c.transport_generation) {
    return errors::kSessionMismatch;
  }
  // Tested before the repository fields, so a producer that rejects may leave epoch, revision and
  // lifecycles out and still get this error.
  if (a.authority_status == PlanningAttestationAuthorityStatus::Rejected) return errors::kAuthorityRejected;
  // An absent lifecycle also fails here, because an empty optional compares unequal to Active.
  // Both the project and the owner must be Active; MissingForCreate is refused like Archived and
  // Deleted.
  if (a.project_lifecycle != PlanningAttestationLifecycle::Active ||
      a.owner_lifecycle != PlanningAttestationLifecycle::Active) {
    return errors::kLifecycleRejected;
  }
  // Presence is tested before form because the next check dereferences the value.
  // submit_attestation later dereferences epoch and revision without testing them again, so these
  // four checks must stay ahead of the success return.
  if (!a.repository_epoch) return errors::kEpochMissing;
  if (!is_version4_uuid_text(*a.repository_epoch)) return errors::kEpochMalformed;
  if (!a.repository_revision) return errors::kRevisionMissing;
  if (!is_valid_repository_revision(*a.repository_revision)) return errors::kRevisionMalformed;
  if (c.freshness_kind == kExactFreshness &&
      (c.expected_repository_epoch != a.repository_epoch || c.expected_repository_revision != a.repository_revision)) {
    // Both expectations must be present: an absent one never equals the present answer.
    return errors::kRevisionMismatch;
  }
  // The owner was already matched with the challenge, so evidence for a Review carries a review
  // type. An Experiment passes without one.
  if (a.owner == PlanningAuthorityOwner::Review && !a.review_type) return errors::kReviewTypeMissing;
  return std::nullopt;
}

}  // namespace

ordered_json to_json(PlanningTransportStatus status) {
  ordered_json out = ordered_json::object();
  out["status"] = transport_status_name(status);
  return out;
}

ordered_json to_json(const PlanningProducerRegistration& r) {
  ordered_json out = ordered_json::object();
  out["processGeneration"] = r.process_generation;
  out["producerSessionGeneration"] = r.producer_session_generation;
  out["transportGeneration"] = r.transport_generation;
  out["producerCapability"] = r.producer_capability;
  return out;
}

// Field problems are collected in the reader and tested once after the four reads, so a partly
// filled session is not returned.
Result<WriterSession> read_writer_session(const json& value) {
  if (!value.is_object()) return fail(tarvend::json::invalid_type(value, "struct WriterSession"));
  WriterSession session;
  JsonFieldReader r(value);
  r.text("processGeneration", session.process_generation);
  r.u64("producerSessionGeneration", session.producer_session_generation);
  r.u64("transportGeneration", session.transport_generation);
  r.text("producerCapability", session.producer_capability);
  if (!r.error().empty()) return fail(r.error());
  return session;
}

// A refused answer is recorded as Cancelled, so sending it again yields
// PLANNING_CHALLENGE_CANCELLED and not the original refusal, such as a revision mismatch.
PlanningAuthorityTransportError answer_error(TerminalChallengeState state) {
  switch (state) {
    case TerminalChallengeState::Consumed: return errors::kChallengeConsumed;
    case TerminalChallengeState::Expired: return errors::kChallengeExpired;
    case TerminalChallengeState::Cancelled: return errors::kChallengeCancelled;
    case TerminalChallengeState::Revoked: return errors::kSessionRevoked;
  }
  return errors::kChallengeCancelled;
}

TransportResult<void> AppShellChallengeSender::send(const PlanningAuthorityChallenge& challenge) {
  if (!channel_.open()) return std::unexpected(errors::kChannelClosed);
  // Building the JSON is inside the try as well, so a failure there becomes an error value.
  // issue_challenge relies on that value to take the challenge back out of the pending table.
  try {
    channel_.send(to_json(challenge));
  } catch (const std::exception&) {
    return std::unexpected(errors::kChannelClosed);
  }
  return {};
}

PlanningAuthorityTransportFoundation::PlanningAuthorityTransportFoundation(
    std::string process_generation, std::shared_ptr<const time::MonotonicClock> clock)
    : process_generation_(std::move(process_generation)), clock_(std::move(clock)) {}

std::shared_ptr<PlanningAuthorityTransportFoundation> PlanningAuthorityTransportFoundation::create(
    std::string process_generation, std::shared_ptr<const time::MonotonicClock> clock) {
  return std::make_shared<PlanningAuthorityTransportFoundation>(std::move(process_generation), std::move(clock));
}

// Readings above the signed range are clamped so the cast cannot yield a negative time. Issue and
// expiry instants both come from this clock, so they are comparable with each other but are not
// calendar times.
std::int64_t PlanningAuthorityTransportFoundation::now_ms() const {
  const std::uint64_t elapsed = clock_->now_ms();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(elapsed > kMax ? kMax : elapsed);
}

// The caller must hold the registry lock. The map answers lookups and the deque remembers the
// order of arrival, so both must change together: the 129th record evicts the first. An evicted id
// is afterwards reported as unknown.
void PlanningAuthorityTransportFoundation::record_terminal(RegistryState& state, const std::string& challenge_id,
                                                           TerminalChallengeState value) {
  state.terminal.insert_or_assign(challenge_id, value);
  state.terminal_order.push_back(challenge_id);
  while (state.terminal_order.size() > kTerminalRecordCapacity) {
    state.terminal.erase(state.terminal_order.front());
    state.terminal_order.pop_front();
  }
}

void PlanningAuthorityTransportFoundation::drain_pending(RegistryState& state, TerminalChallengeState value,
                                                         const PlanningAuthorityTransportError& error,
                                                         Waiters& waiters) {
  // The table is emptied in one step, and the promises are then moved from the local copy into the
  // caller's list. Nothing is completed here because the lock is still held.
  auto pending = std::exchange(state.pending, {});
  for (auto& [id, challenge] : pending) {
    record_terminal(state, id, value);
    waiters.emplace_back(std::move(challenge.waiter), std::unexpected(error));
  }
}

void PlanningAuthorityTransportFoundation::expire_due(RegistryState& state, std::int64_t now, Waiters& waiters) {
  // Ids are gathered first because extracting an entry inside the loop would invalidate the
  // iterator in use.
  std::vector<std::string> due;
  for (const auto& [id, challenge] : state.pending) {
    // The expiry instant itself counts as expired: a challenge issued at 1000 with a ttl of 500 is
    // due at 1500. A ttl of 0 is due at once.
    if (challenge.expires_at_ms <= now) due.push_back(id);
  }
  for (const auto& id : due) {
    // Extraction keeps the entry alive in the node, so its move-only promise can be moved out
    // before the node is destroyed.
    auto node = state.pending.extract(id);
    record_terminal(state, id, TerminalChallengeState::Expired);
    waiters.emplace_back(std::move(node.mapped().waiter), std::unexpected(errors::kChallengeExpired));
  }
}

// Call this without the registry lock. Each promise may be set only once, which holds because a
// challenge reaches a waiter list only by leaving the pending table. Setting one whose future is
// already gone is harmless.
void PlanningAuthorityTransportFoundation::complete_waiters(Waiters waiters) {
  for (auto& [waiter, outcome] : waiters) waiter.set_value(std::move(outcome));
}

TransportResult<PlanningProducerRegistration> PlanningAuthorityTransportFoundation::register_producer(
    std::string_view window, std::shared_ptr<ChallengeSender> sender) {
  if (window != kProducerWindow) return std::unexpected(errors::kWindowConflict);
  std::string capability = ids::new_uuid_v4();
  // Declared before the hold, so waiters left unanswered (exhausted counter) are let
  // go only after the lock.
  Waiters waiters;
  PlanningProducerRegistration reply;
  {
    auto state = registry_.lock();
    if (state.broken()) return std::unexpected(errors::kLockPoisoned);
    // Overdue challenges are sorted out before the drain, so they end as Expired; the rest end as
    // Revoked.
    expire_due(*state, now_ms(), waiters);
    drain_pending(*state, TerminalChallengeState::Revoked, errors::kSessionRevoked, waiters);
    // Refusing at the maximum keeps the counter from wrapping to 0 and handing out generations
    // that were used before.
    if (state->session_counter == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(errors::kGenerationExhausted);
    }
    // The first registration gets 1, so a session left at the default of 0 matches no producer.
    // Both generations take this same number.
    const std::uint64_t generation = ++state->session_counter;
    // The capability is copied here and moved into the reply just below; reversing the two would
    // store an empty one.
    state->producer =
        ProducerSession{std::string(kProducerWindow), capability, std::move(sender), generation, generation};
    reply = PlanningProducerRegistration{process_generation_, generation, generation, std::move(capability)};
  }
  complete_waiters(std::move(waiters));
  return reply;
}

// The caller must hold the lock. A wrong capability and a wrong generation give the same error.
// The process generation is not compared here: refuse_answer checks it for answers and
// admit_writer for commands.
std::optional<PlanningAuthorityTransportError> PlanningAuthorityTransportFoundation::refuse_producer(
    const RegistryState& state, std::string_view window, std::string_view capability,
    std::uint64_t producer_session_generation, std::uint64_t transport_generation) {
  if (!state.producer) return errors::kNotRegistered;
  const ProducerSession& producer = *state.producer;
  if (producer.window != window) return errors::kWindowMismatch;
  if (producer.capability != capability || producer.producer_session_generation != producer_session_generation ||
      producer.transport_generation != transport_generation) {
    return errors::kSessionMismatch;
  }
  return std::nullopt;
}

TransportResult<PlanningTransportStatus> PlanningAuthorityTransportFoundation::revoke_producer(
    std::string_view window, std::string_view capability, std::uint64_t producer_session_generation,
    std::uint64_t transport_generation) {
  Waiters waiters;
  {
    auto state = registry_.lock();
    if (state.broken()) return std::unexpected(errors::kLockPoisoned);
    if (auto refused =
            refuse_producer(*state, window, capability, producer_session_generation, transport_generation)) {
      return std::unexpected(*refused);
    }
    // Ending the producer and draining its challenges happen under one hold, so issue_challenge
    // cannot add a challenge for the ended session in between.
    state->producer.reset();
    drain_pending(*state, TerminalChallengeState::Revoked, errors::kSessionRevoked, waiters);
  }
  complete_waiters(std::move(waiters));
  return PlanningTransportStatus::PlanningSessionRevoked;
}

void PlanningAuthorityTransportFoundation::end_producer(std::optional<std::string_view> window) {
  Waiters waiters;
  {
    auto state = registry_.lock();
    if (state.broken()) return;
    if (window) {
      // A window that is not the producer's leaves both the session and the pending challenges
      // untouched. Without a window, the drain runs even if no producer is registered.
      if (!state->producer || state->producer->window != *window) return;
    }
    state->producer.reset();
    drain_pending(*state, TerminalChallengeState::Revoked, errors::kSessionRevoked, waiters);
  }
  complete_waiters(std::move(waiters));
}

void PlanningAuthorityTransportFoundation::revoke_window(std::string_view window) { end_producer(window); }

void PlanningAuthorityTransportFoundation::shutdown() { end_producer(std::nullopt); }

void PlanningAuthorityTransportFoundation::cleanup_expired() {
  Waiters waiters;
  {
    auto state = registry_.lock();
    if (state.broken()) return;
    expire_due(*state, now_ms(), waiters);
  }
  complete_waiters(std::move(waiters));
}

TransportResult<PlanningTransportStatus> PlanningAuthorityTransportFoundation::submit_attestation(
    std::string_view window, std::string_view capability, std::uint64_t producer_session_generation,
    std::uint64_t transport_generation, const PlanningAuthorityAttestation& attestation) {
  // Runs before the hold below because it takes the registry lock itself. An overdue challenge is
  // thereby already in the terminal record, and a late answer is told that it expired.
  cleanup_expired();
  const std::int64_t now = now_ms();
  Waiters waiters;
  TransportResult<PlanningTransportStatus> result = PlanningTransportStatus::PlanningEvidenceIssued;
  {
    auto state = registry_.lock();
    if (state.broken()) return std::unexpected(errors::kLockPoisoned);
    // A caller that fails here does not use up the challenge, which stays pending for the current
    // session.
    if (auto refused =
            refuse_producer(*state, window, capability, producer_session_generation, transport_generation)) {
      return std::unexpected(*refused);
    }
    // Looked up before the pending table, so a repeated answer learns how the challenge ended
    // instead of hearing that it is unknown.
    if (const auto ended = state->terminal.find(attestation.challenge_id); ended != state->terminal.end()) {
      return std::unexpected(answer_error(ended->second));
    }
    auto node = state->pending.extract(attestation.challenge_id);
    if (node.empty()) return std::unexpected(errors::kChallengeUnknown);
    // From here on the challenge is settled whatever the answer holds.
    PendingChallenge& pending = node.mapped();
    // Gives the issuer and the answering producer the same error. The promise is reached by
    // reference through the extracted node, which must outlive these calls.
    const auto settle_with = [&](TerminalChallengeState ended, const PlanningAuthorityTransportError& error) {
      record_terminal(*state, attestation.challenge_id, ended);
      waiters.emplace_back(std::move(pending.waiter), std::unexpected(error));
      result = std::unexpected(error);
    };
    // Catches a challenge that fell due after the sweep above: with expiry at 1500, a sweep at
    // 1499 leaves it pending, and a reading of 1500 here expires it.
    if (now >= pending.expires_at_ms) {
      settle_with(TerminalChallengeState::Expired, errors::kChallengeExpired);
    } else if (const auto refusal = refuse_answer(pending.challenge, attestation)) {
      settle_with(TerminalChallengeState::Cancelled, *refusal);
    } else {
      record_terminal(*state, attestation.challenge_id, TerminalChallengeState::Consumed);
      const PlanningAuthorityChallenge& c = pending.challenge;
      // Values are positional and must follow the declared order of the struct; swapping epoch and
      // revision would still compile, as both are strings. Apart from epoch, revision and review
      // type, everything comes from the stored challenge. A review type sent for an experiment is
      // dropped.
      PlanningAuthorityEvidence evidence{
          c.challenge_id,
          c.owner_id,
          c.project_id,
          c.process_generation,
          *attestation.repository_epoch,
          *attestation.repository_revision,
          c.producer_session_generation,
          c.transport_generation,
          pending.issued_at_ms,
          pending.expires_at_ms,
          c.owner,
          c.purpose,
          c.owner == PlanningAuthorityOwner::Review ? attestation.review_type : std::nullopt,
      };
      waiters.emplace_back(std::move(pending.waiter), std::move(evidence));
    }
  }
  complete_waiters(std::move(waiters));
  return result;
}

TransportResult<IssuedChallenge> PlanningAuthorityTransportFoundation::issue_challenge(
    const ChallengeRequest& request) {
  PlanningAuthorityChallenge challenge;
  std::shared_ptr<ChallengeSender> sender;
  std::future<ChallengeOutcome> outcome;
  {
    auto state = registry_.lock();
    if (state.broken()) return std::unexpected(errors::kLockPoisoned);
    if (!state->producer) return std::unexpected(errors::kNotRegistered);
    const ProducerSession& producer = *state->producer;
    // The inner braces fill the base PlanningChallengeSubject by position. The generations are
    // read under the same hold that adds the challenge to the table, so they belong to the
    // producer it is sent to.
    challenge = PlanningAuthorityChallenge{
        {ids::new_uuid_v4(),
        digest::to_hex_lower(ids::random_bytes(32)),
        request.owner_id,
        request.project_id,
        request.owner,
        request.purpose,
        process_generation_,
        producer.producer_session_generation,
        producer.transport_generation},
        request.freshness_kind,
        request.expected_repository_epoch,
        request.expected_repository_revision,
        request.ttl_ms,
    };
    const std::int64_t now = now_ms();
    PendingChallenge pending{challenge, now, saturating_add(now, request.ttl_ms), {}};
    // The future must be taken before the next line moves the promise into the table. The entry is
    // in place before delivery, so an answer arriving during the send finds it.
    outcome = pending.waiter.get_future();
    state->pending.emplace(challenge.challenge_id, std::move(pending));
    // The shared pointer is copied so the sender survives if another registration replaces the
    // producer once the lock is released.
    sender = producer.sender;
  }
  // Delivery needs no registry lock; the producer may answer before it returns.
  auto sent = sender ? sender->send(challenge) : TransportResult<void>(std::unexpected(errors::kChannelClosed));
  if (!sent) {
    Waiters waiters;
    {
      auto state = registry_.lock();
      if (!state.broken()) {
        // The challenge may have been settled while the send was running, for instance by a
        // revoke. The extraction then finds nothing, and the earlier ending and outcome stand. The
        // caller receives the send error in either case.
        if (auto node = state->pending.extract(challenge.challenge_id); !node.empty()) {
          record_terminal(*state, challenge.challenge_id, TerminalChallengeState::Cancelled);
          waiters.emplace_back(std::move(node.mapped().waiter), std::unexpected(sent.error()));
        }
      }
    }
    complete_waiters(std::move(waiters));
    return std::unexpected(sent.error());
  }
  // Success means the challenge was handed to the channel, not that it was answered; the answer or
  // failure arrives through the future.
  return IssuedChallenge{std::move(challenge), std::move(outcome)};
}

std::optional<TerminalChallengeState> PlanningAuthorityTransportFoundation::terminal_state(
    std::string_view challenge_id) {
  auto state = registry_.lock();
  const auto it = state->terminal.find(std::string(challenge_id));
  // An empty result covers a challenge still pending, an id that was never issued and a record
  // already evicted.
  if (it == state->terminal.end()) return std::nullopt;
  return it->second;
}

Result<PlanningAuthorityTransportFoundation::Hold> PlanningAuthorityTransportFoundation::admit_writer(
    std::string_view window, const WriterSession& session) {
  auto state = registry_.lock();
  if (state.broken()) return fail(kRegistryLockPoisoned);
  const auto& producer = state->producer;
  // The producer's presence is tested before its fields are read. Window, process generation,
  // capability and both generations must all match, and a failure does not say which one differed.
  const bool current = session.process_generation == process_generation_ && producer && producer->window == window &&
                       session.producer_capability == producer->capability &&
                       session.producer_session_generation == producer->producer_session_generation &&
                       session.transport_generation == producer->transport_generation;
  if (!current) return fail(kWriterStale);
  // Returns the hold itself, so the registry stays locked until with_current_writer lets it go
  // after the work. Releasing it here would allow the producer to change between the check and the
  // database work.
  return state;
}

}  // namespace tarvend::planning

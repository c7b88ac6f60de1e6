/*
 * Compares, bounds and reads the nine facts of a provider call. The reader finds each fact at an
 * offset from the index of the first fact key, so the offsets 0 to 8 used here must stay in step
 * with kCallFactKeys. Reading stops at the first member that fails; the length bounds are checked
 * separately, on the filled struct.
 */
#include "ai_operations/call_facts.hpp"

#include <initializer_list>
#include <utility>

#include "ai_foundation/call_attempt.hpp"
#include "ai_foundation/foundation.hpp"
#include "common/json.hpp"

namespace tarvend::ai_operations {

namespace {

// The texts at the facts' own indexes, in the order given.
Result<void> read_fact_texts(const json::RecordFields& record, std::size_t first,
                             std::initializer_list<std::pair<std::size_t, std::string*>> into) {
  // The record index is the sum of both numbers: with the facts starting at 3, fact 7 is read from
  // key 10. Texts read before a failure stay written in the target.
  for (auto [index, field] : into) {
    auto text = record.text(first + index);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  return {};
}

bool same_optional_value(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
  // An optional holding JSON null counts as present and so differs from an absent one; the reader
  // leaves a null budget absent.
  if (!a || !b) return !a && !b;
  return json::same_value(*a, *b);
}

}  // namespace

bool same_call_facts(const ai_foundation::AICallAttemptRecord& stored, const AICallFacts& facts) {
  return stored.provider == facts.provider && stored.model == facts.model &&
         stored.context_package_id == facts.context_package_id &&
         stored.context_package_version == facts.context_package_version &&
         json::same_value(stored.context_source_refs, facts.context_source_refs) &&
         json::same_value(stored.warnings, facts.warnings) &&
         same_optional_value(stored.budget_summary, facts.budget_summary) &&
         stored.prompt_package_id == facts.prompt_package_id && stored.prompt_created_at == facts.prompt_created_at;
}

Result<void> require_call_fact_texts(const AICallFacts& facts) {
  return ai_foundation::require_texts({{"provider", &facts.provider, 120},
                                       {"model", &facts.model, 200},
                                       {"contextPackageId", &facts.context_package_id, 200},
                                       {"contextPackageVersion", &facts.context_package_version, 120},
                                       {"promptPackageId", &facts.prompt_package_id, 200},
                                       {"promptCreatedAt", &facts.prompt_created_at, 80}});
}

Result<void> CallFactsReader::package_texts() const {
  return read_fact_texts(record_, first_,
                         {{0, &into_.provider},
                          {1, &into_.model},
                          {2, &into_.context_package_id},
                          {3, &into_.context_package_version}});
}

Result<void> CallFactsReader::context() const {
  for (auto [index, into] : {std::pair{4u, &into_.context_source_refs}, std::pair{5u, &into_.warnings}}) {
    auto member = record_.member(first_ + index);
    if (!member) return fail(member.error());
    *into = **member;
  }
  // An absent or null budget leaves the field untouched, so the target must start out without one;
  // a reused struct would keep its earlier budget.
  if (const nlohmann::json* budget = record_.present(first_ + 6)) into_.budget_summary = *budget;
  return {};
}

Result<void> CallFactsReader::prompt_texts() const {
  return read_fact_texts(record_, first_, {{7, &into_.prompt_package_id}, {8, &into_.prompt_created_at}});
}

Result<void> CallFactsReader::read() const {
  for (auto step : {&CallFactsReader::package_texts, &CallFactsReader::context, &CallFactsReader::prompt_texts}) {
    if (auto read = (this->*step)(); !read) return fail(read.error());
  }
  return {};
}

}  // namespace tarvend::ai_operations

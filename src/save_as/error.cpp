/*
 * Builds the journal's error values and turns them into JSON. The helpers all end in one
 * authority_error, which sets seven fields and leaves must_reread, terminal_impact and outcome at
 * the struct's defaults; commit_lost_error and input_error then change one of these on the
 * finished value. An enum code becomes text through as_str first, so both kinds of code take the
 * same path.
 */
#include "save_as/error.hpp"

#include <nlohmann/json.hpp>

namespace tarvend::save_as {

SaveAsOperationAuthorityError authority_error(std::string_view category, std::string_view code,
                                              std::string_view reason, std::string_view field_class,
                                              std::optional<std::string> expected_state,
                                              std::optional<std::string> actual_state, bool retryable) {
  SaveAsOperationAuthorityError error;
  error.category = category;
  error.code = code;
  error.reason = reason;
  error.field_class = field_class;
  error.expected_state = std::move(expected_state);
  error.actual_state = std::move(actual_state);
  error.retryable = retryable;
  return error;
}

SaveAsOperationAuthorityError authority_error(std::string_view category, SaveAsFailureCode code,
                                              std::string_view reason, std::string_view field_class,
                                              std::optional<std::string> expected_state,
                                              std::optional<std::string> actual_state, bool retryable) {
  return authority_error(category, as_str(code), reason, field_class, std::move(expected_state),
                         std::move(actual_state), retryable);
}

SaveAsOperationAuthorityError conflict_error(std::string_view code, std::string_view reason,
                                             std::string_view field_class, std::optional<std::string> expected_state,
                                             std::optional<std::string> actual_state) {
  return authority_error("conflict", code, reason, field_class, std::move(expected_state), std::move(actual_state),
                         false);
}

SaveAsOperationAuthorityError conflict_error(SaveAsFailureCode code, std::string_view reason,
                                             std::string_view field_class, std::optional<std::string> expected_state,
                                             std::optional<std::string> actual_state) {
  return conflict_error(as_str(code), reason, field_class, std::move(expected_state), std::move(actual_state));
}

// Leaves outcome at NotWritten, so it fits steps that fail before COMMIT. Used for a failed
// COMMIT, it would make the caller take an open write for a rolled-back one.
SaveAsOperationAuthorityError storage_error(std::string_view reason) {
  return authority_error("storage", SaveAsFailureCode::J0ResponseLoss, reason, "storage", std::nullopt,
                         std::nullopt, true);
}

SaveAsOperationAuthorityError commit_lost_error(std::string_view reason) {
  auto error = storage_error(reason);
  // The JSON doesn't carry outcome, so there this error looks the same as a storage_error with the
  // same reason; only code that holds the value can tell them apart.
  error.outcome = WriteOutcome::Unknown;
  return error;
}

SaveAsOperationAuthorityError input_error(std::string_view reason) {
  auto error = authority_error("validation", code::kInputInvalid, reason, "input", std::nullopt, std::nullopt, false);
  error.must_reread = false;
  return error;
}

nlohmann::ordered_json to_json_value(const SaveAsOperationAuthorityError& e) {
  // The explicit return type is needed: nullptr and a string would otherwise deduce two different
  // types.
  auto optional_text = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  // ordered_json keeps insertion order, so the assignments below fix the key order of the output;
  // a new key must be assigned at its sorted place.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["actualState"] = optional_text(e.actual_state);
  out["category"] = e.category;
  out["code"] = e.code;
  out["expectedState"] = optional_text(e.expected_state);
  out["fieldClass"] = e.field_class;
  out["mustReread"] = e.must_reread;
  out["reason"] = e.reason;
  out["retryable"] = e.retryable;
  out["terminalImpact"] = e.terminal_impact;
  return out;
}

}  // namespace tarvend::save_as

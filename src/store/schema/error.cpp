/*
 * Builds the schema error record and renders it as one line of key=value pairs.
 */
#include "store/schema/error.hpp"

namespace tarvend::store::schema {

std::string SchemaInitializationError::display() const {
  return "code=" + code + " stage=" + stage + " version=" + std::to_string(version) +
         " table=" + (table ? *table : std::string("none")) + " retryable=" + (retryable ? "true" : "false") +
         " message=" + message;
}

SchemaInitializationError schema_error(std::string code, std::string stage, std::int64_t version,
                                       std::optional<std::string> table, std::string message) {
  // Aggregate initialisation follows the member order of the struct, message first, not the
  // parameter order; retryable is fixed at false.
  return SchemaInitializationError{std::move(message), std::move(code), std::move(stage), version, std::move(table),
                                   false};
}

}  // namespace tarvend::store::schema

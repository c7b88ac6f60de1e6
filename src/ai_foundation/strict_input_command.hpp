#pragma once
// The command adapter shared by the ledger and the subsystems above it: their inputs
// are one record under `input`.
#include <string_view>

#include "app/registry.hpp"

namespace tarvend::ai_foundation {

inline constexpr std::string_view kStrictInputArgument = "input";

// Reads `input` with `reader`, runs the operation on the application and answers with the JSON of its record, or its error
// text.
template <class Input, class Reader, class Operation>
app::Reply strict_input_command(app::Invocation& inv, Reader reader, Operation operation) {
  TARVEND_ARG(input, inv.record<Input>(kStrictInputArgument, reader));
  auto result = operation(inv.app(), input);
  if (!result) return app::reject_text(result.error());
  return app::ok(to_json(*result));
}

}  // namespace tarvend::ai_foundation

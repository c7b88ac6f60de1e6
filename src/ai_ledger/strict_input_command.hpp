#pragma once
// The command adapter shared by the ledger and the subsystems above it: their inputs
// are one record under `input` whose member names must not repeat at any depth.
#include <string_view>

#include "app/registry.hpp"

namespace tarvend::ai_ledger {

inline constexpr std::string_view kStrictInputArgument = "input";

// Reads `input` with `reader` (a key given twice anywhere in it is refused), runs the
// operation on the application and answers with the JSON of its record, or its error
// text.
template <class Input, class Reader, class Operation>
app::Reply strict_input_command(app::Invocation& inv, Reader reader, Operation operation) {
  if (auto unique = inv.refuse_repeated_keys(kStrictInputArgument); !unique) return app::reject_text(unique.error());
  TARVEND_ARG(input, inv.record<Input>(kStrictInputArgument, reader));
  auto result = operation(inv.app(), input);
  if (!result) return app::reject_text(result.error());
  return app::ok(to_json(*result));
}

}  // namespace tarvend::ai_ledger

#pragma once
// The settlement of a standard result's effect as the page invokes it: the input read
// from `input` (an object of exactly five members, or those five values in order),
// the conversation readback as the reply, or the error text unchanged.
#include "app/registry.hpp"

namespace tarvend::ai_operations {

app::Reply db_settle_ai_standard_result_effect_command(app::Invocation& inv);

}  // namespace tarvend::ai_operations

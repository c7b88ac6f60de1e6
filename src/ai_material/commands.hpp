#pragma once
// The material commands as the page invokes them: the operation's record as the reply,
// its error text unchanged as the rejection.
#include "app/registry.hpp"

namespace tarvend::ai_material {

// Takes no arguments; any that are sent are ignored.
app::Reply db_list_ai_attachment_file_refs_command(app::Invocation& inv);

}  // namespace tarvend::ai_material

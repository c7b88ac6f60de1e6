#pragma once
// Command adapters of the store: each reads its arguments, calls one store
// operation and answers with its value or its error text.
#include "app/registry.hpp"

namespace tarvend::store::commands {

// `db_get_runtime_identity`: no arguments; replies {source, databasePath,
// databaseFileName, webviewProfilePath, appDataPath} in that order.
app::Reply db_get_runtime_identity(app::Invocation& invocation);

}  // namespace tarvend::store::commands

/*
 * Answers a request for the store's runtime identity with a JSON object of names and paths.
 */
#include "store/commands.hpp"

#include <nlohmann/json.hpp>

#include "store/db.hpp"

namespace tarvend::store::commands {

app::Reply db_get_runtime_identity(app::Invocation& invocation) {
  auto identity = store::db_get_runtime_identity(invocation.app());
  // Only the path selection can fail here: the database is never opened, so a success doesn't show
  // that the file exists.
  if (!identity) return app::reject_text(identity.error());
  app::Value reply = app::Value::object();
  reply["source"] = identity->source;
  // The store has passed this path through a lossy UTF-8 conversion, so it may differ from the
  // real one.
  reply["databasePath"] = identity->database_path;
  reply["databaseFileName"] = identity->database_file_name;
  reply["webviewProfilePath"] = identity->webview_profile_path;
  reply["appDataPath"] = identity->app_data_path;
  return app::ok(std::move(reply));
}

}  // namespace tarvend::store::commands

// Command adapters of the managed root and of the manuscript bindings. The managed-root
// commands always reply with their record; the binding commands reject with the
// operation's error text.
#include <nlohmann/json.hpp>

#include "files/commands.hpp"
#include "files/managed_root_configuration.hpp"
#include "files/manuscript_binding.hpp"

namespace tarvend::files {

// There is no failure branch here: whatever goes wrong has to be told inside the record itself.
app::Reply read_managed_root_configuration_command(app::Invocation& inv) {
  return app::ok(to_json_value(read_managed_root_configuration(inv.app())));
}

app::Reply configure_managed_root_first_time_command(app::Invocation& inv) {
  // The last argument is the reply for a path that cannot be used. It still runs the
  // configuration, with no path, so the page gets a record and not a rejection.
  TARVEND_PATH(selected_path, inv.path("selectedPath"),
               app::ok(to_json_value(configure_managed_root_first_time(inv.app(), std::nullopt))));
  return app::ok(to_json_value(configure_managed_root_first_time(inv.app(), selected_path)));
}

app::Reply db_write_manuscript_binding_command(app::Invocation& inv) {
  TARVEND_ARG(input, inv.record<WriteManuscriptBindingInput>("input", &write_manuscript_binding_input_from_json));
  auto written = db_write_manuscript_binding(inv.app(), input);
  // The result may be dereferenced only after this test.
  if (!written) return app::reject_text(std::move(written).error());
  return app::ok(to_json_value(*written));
}

app::Reply db_read_manuscript_binding_identity_command(app::Invocation& inv) {
  TARVEND_ARG(owner_type, inv.text("ownerType"));
  TARVEND_ARG(owner_id, inv.text("ownerId"));
  TARVEND_ARG(manuscript_channel, inv.text("manuscriptChannel"));
  // All three texts are taken before the lookup starts.
  auto records = db_read_manuscript_binding_identity(inv.app(), owner_type, owner_id, manuscript_channel);
  if (!records) return app::reject_text(std::move(records).error());
  return app::ok(to_json_value(*records));
}

app::Reply db_is_file_ref_referenced_by_binding_command(app::Invocation& inv) {
  TARVEND_ARG(file_ref_id, inv.text("fileRefId"));
  auto referenced = db_is_file_ref_referenced_by_binding(inv.app(), file_ref_id);
  // This asks whether the lookup succeeded, not what it found. A lookup that answers false passes
  // here and is replied as the value false.
  if (!referenced) return app::reject_text(std::move(referenced).error());
  return app::ok(app::Value(*referenced));
}

}  // namespace tarvend::files

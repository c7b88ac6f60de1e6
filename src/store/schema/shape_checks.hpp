#pragma once
// Whether a table the early ladder steps create already has its current shape. The
// steps ask before they rebuild a table, and the start-up validation asks the same
// questions, so both read one answer.
#include "store/sqlite.hpp"

namespace tarvend::store::schema {

// Whether `manuscript_bindings` has the binding shape before channels.
sqlite::Result<bool> manuscript_binding_schema_is_current(sqlite::Connection& db);
// Whether `manuscript_bindings` has the shape with channels (a `revision` column allowed).
sqlite::Result<bool> manuscript_channel_schema_is_current(sqlite::Connection& db);
// Whether `managed_root_settings` is the singleton shape.
sqlite::Result<bool> managed_root_setting_schema_is_current(sqlite::Connection& db);

}  // namespace tarvend::store::schema

#pragma once
// A database file made by the real start-up (every owner's schema steps), built once
// per test binary; tests copy it into their own data directory instead of running the
// whole ladder again.
#include <filesystem>

namespace tarvend::test {

class TestApp;

// The template's path. Building it points XDG_DATA_HOME at a directory of its own.
std::filesystem::path current_schema_template();

// Selects the runtime paths of `app` under its own data home and copies the template
// there as its database file; the file's path (empty after a failed assertion).
std::filesystem::path install_schema_template(TestApp& app);

}  // namespace tarvend::test

/*
 * Sets up an app for one test and sends commands through the shell's command table, turning each
 * reply into plain JSON or text. SetUp must succeed before the helpers are used, because they work
 * on the app it prepares and the database it puts in place. Commands and the SQL helpers reach
 * that same app, so a test can change rows directly and then see what a command makes of them.
 */
#include "files_app_fixture.hpp"

#include "app/runtime_paths.hpp"
#include "shell/commands.hpp"
#include "store/db.hpp"
#include "template_database.hpp"

namespace tarvend::test {

void FilesAppTest::SetUp() {
  auto paths = app::RuntimePaths::resolve(app());
  ASSERT_TRUE(paths) << paths.error();
  ASSERT_TRUE(app::RuntimePaths::prepare(*paths));
  ASSERT_TRUE(app::runtime_paths::select(app(), *paths));
  ASSERT_TRUE(shell::register_process_state(app(), context_));
  std::filesystem::create_directories(work_dir());

  // Replaces a database already there, so the test starts from the template's rows.
  std::filesystem::copy_file(template_database(), paths->database_dir / store::kDatabaseFileName,
                             std::filesystem::copy_options::overwrite_existing);
}

std::filesystem::path FilesAppTest::data_dir() const { return app_.data_home() / "local.morvik.desktop"; }

app::Reply FilesAppTest::call(const std::string& name, const nlohmann::json& args, const std::string& window) {
  return app_.invoke(shell::command_table(), name, args, window);
}

// A rejected command fails the test without ending it, and the caller gets null JSON.
nlohmann::json FilesAppTest::ok(const std::string& name, const nlohmann::json& args, const std::string& window) {
  auto reply = call(name, args, window);
  EXPECT_TRUE(reply) << name << " " << args.dump() << " rejected: " << reply.error().dump();
  return reply ? nlohmann::json::parse(reply->dump()) : nlohmann::json();
}

std::string FilesAppTest::err(const std::string& name, const nlohmann::json& args, const std::string& window) {
  auto reply = call(name, args, window);
  EXPECT_FALSE(reply) << name << " " << args.dump() << " answered " << reply->dump();
  if (reply) return "";
  EXPECT_TRUE(reply.error().is_string()) << reply.error().dump();
  return reply.error().is_string() ? reply.error().get<std::string>() : reply.error().dump();
}

store::sqlite::Connection FilesAppTest::db() {
  auto conn = store::open_connection(app());
  EXPECT_TRUE(conn) << conn.error();
  return conn ? std::move(*conn) : store::sqlite::Connection();
}

// The assertion leaves only this function; the calling test runs on after failed SQL.
void FilesAppTest::exec(const std::string& sql) {
  auto conn = db();
  auto done = conn.exec(sql);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql;
}

std::int64_t FilesAppTest::count(const std::string& sql) {
  auto conn = db();
  auto value = store::sqlite::query_int(conn, sql);
  EXPECT_TRUE(value) << value.error().message << "\n" << sql;
  // -1 marks a failed query, since a row count can't be negative.
  return value ? *value : -1;
}

}  // namespace tarvend::test

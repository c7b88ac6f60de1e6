// The writer pairing binds the planning repository to this installation, the page's
// origin and the window: the same on every start, never taken from the page.
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/runtime_paths.hpp"
#include "platform/headless_shell.hpp"
#include "planning/writer_pairing.hpp"
#include "shell/startup.hpp"
#include "test_support.hpp"

namespace tarvend::planning {
namespace {

using nlohmann::json;

// One start of the program on `data_home` (the real start-up on a headless shell),
// and the pairing of its window "main".
Result<WriterPairing> pairing_of_one_start(const std::filesystem::path& data_home) {
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  std::istringstream in;
  std::ostringstream out;
  platform::HeadlessShell shell(in, out, shell::kIdentifier);
  app::AsyncRuntime runtime(1, 1);
  app::AppHandle app(shell, runtime);
  const auto context = shell::make_process_context();
  // State is registered before the setup step runs on the same app and context; an error from
  // either is returned as the result.
  if (auto registered = shell::register_process_state(app, context); !registered) return fail(registered.error());
  if (auto setup = shell::setup_step(app, shell::default_configuration(), context); !setup) {
    return fail(setup.error());
  }
  // The pairing is kept in a local so that the runtime can be shut down after it is read and
  // before it is returned.
  auto pairing = writer_pairing(app, "main");
  runtime.shutdown();
  return pairing;
}

// The second start finds the directory as the first one left it, so equal pairings show that
// nothing in them is made anew at each start. The first pairing is then compared with literal
// values, since two equal but wrong pairings would pass the first check.
TEST(WriterPairing, TwoStartsOnOneDataDirectoryPairAlike) {
  test::TempDir data;
  auto first = pairing_of_one_start(data.path());
  ASSERT_TRUE(first) << first.error();
  auto second = pairing_of_one_start(data.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(to_json(*first), to_json(*second));

  const auto base = data.path() / "local.morvik.desktop";
  // Comparing the dumped text is stricter than comparing values: it also fixes the spelling and
  // order of the keys. The origin is "null" because the page's own scheme is opaque.
  EXPECT_EQ(to_json(*first).dump(), json({{"app", "local.morvik.desktop"},
                                          {"database", (base / "morvik.sqlite3").string()},
                                          {"key", "morvik.planning.v1"},
                                          {"origin", "null"},
                                          {"profile", (base / "EBWebView").string()},
                                          {"window", "main"}})
                                        .dump());
  // Stored with its keys in ascending byte order.
  EXPECT_TRUE(to_json(*first).dump().starts_with(R"({"app":"local.morvik.desktop","database":")"));
}

TEST(WriterPairing, AnotherWindowDiffersOnlyInItsLabel) {
  test::TestApp t;
  // The paths are resolved, prepared and selected before any pairing is asked for; without a
  // selection writer_pairing fails, as the next test shows.
  auto paths = app::RuntimePaths::resolve(t.app());
  ASSERT_TRUE(paths);
  ASSERT_TRUE(app::RuntimePaths::prepare(*paths));
  ASSERT_TRUE(app::runtime_paths::select(t.app(), *paths));
  ASSERT_TRUE(t.shell().create_window({"main", "index.html", "Tarvend", 0, 0, 0, 0}));
  ASSERT_TRUE(t.shell().create_window({"second", "index.html", "Tarvend", 0, 0, 0, 0}));

  auto main = writer_pairing(t.app(), "main");
  auto again = writer_pairing(t.app(), "main");
  auto second = writer_pairing(t.app(), "second");
  ASSERT_TRUE(main && again && second);
  EXPECT_EQ(*main, *again);
  // Copying the whole pairing and changing only the label makes the comparison cover every field,
  // so a path or origin that varied with the window would fail here.
  WriterPairing expected = *main;
  expected.window = "second";
  EXPECT_EQ(*second, expected);

  // A label with no open window is an error that names the label, not a pairing with an unknown
  // origin.
  auto missing = writer_pairing(t.app(), "closed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "PLANNING_SQLITE: window `closed` not found");
}

// The window exists here, so the unselected paths are the only thing lacking. Their error arrives
// without the "PLANNING_SQLITE: " prefix that the missing window's error carries.
TEST(WriterPairing, WithoutRuntimePathsTheirTextComesBackUnchanged) {
  test::TestApp t;
  ASSERT_TRUE(t.shell().create_window({"main", "index.html", "Tarvend", 0, 0, 0, 0}));
  auto pairing = writer_pairing(t.app(), "main");
  ASSERT_FALSE(pairing);
  EXPECT_EQ(pairing.error(), "Tarvend runtime paths were not selected before use");
}

TEST(WriterPairing, OriginsSerializeAsTheUrlStandardSays) {
  // Scheme and host become lower case, and user info, path, query and fragment are dropped. The
  // port is read as a number and left out when it is the scheme's default: "0080" is 80 and
  // vanishes for http, "08080" becomes 8080, and 80 stays for https, whose default is 443. Port
  // 99999 is above 65535, so that URL does not parse. An opaque origin and a text that is no URL
  // both give "null".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tarvend://localhost/index.html", "null"},  // the page's own asset scheme is opaque
      {"tarvend://localhost/index.html#/planning", "null"},
      {"file:///home/user/index.html", "null"},
      {"about:blank", "null"},
      {"data:text/html,hi", "null"},
      {"https://example.com/path?q=1#f", "https://example.com"},
      {"HTTPS://Example.COM:443/", "https://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"http://example.com:0080/", "http://example.com"},
      {"http://example.com:08080/", "http://example.com:8080"},
      {"https://example.com:80/", "https://example.com:80"},
      {"http://user:pw@host.test:81/x", "http://host.test:81"},
      {"ws://chat.test:80/s", "ws://chat.test"},
      {"wss://chat.test:444/s", "wss://chat.test:444"},
      {"ftp://files.test:21/", "ftp://files.test"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"http://localhost:/", "http://localhost"},
      {"http://localhost:99999/", "null"},  // does not parse: no origin
      {"http:///", "null"},
      {"not a url", "null"},
      {"", "null"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(serialize_origin(url), origin) << url;
}

TEST(ImportCompletionRecord, ListsItsTwelveKeysInByteOrderWithTheImportsDigests) {
  const WriterPairing pairing{"local.morvik.desktop", "/d/morvik.sqlite3", "morvik.planning.v1", "null",
                              "/d/EBWebView", "main"};
  // The members are written out of order on purpose. nlohmann::json keeps object keys sorted, so
  // the digested text begins with repositoryEpoch and has "a" before "b", whatever order the
  // envelope arrived in.
  const json envelope = json::parse(
      R"({"snapshot":{"b":null,"a":[1,2.5,"é"]},"revision":"7","repositoryEpoch":"c56a4180-65aa-42ec-a945-5fd21dec0538"})");
  // No source text is given, which makes the record "fresh" with a null sourceDigest. The time is
  // in milliseconds since the Unix epoch.
  const json fresh = import_completion_record(envelope, std::nullopt, pairing, 1234);
  std::vector<std::string> keys;
  // Walks the record in its own iteration order, so the comparison below checks the order of the
  // keys as well as their names.
  for (auto it = fresh.begin(); it != fresh.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"importedAt", "importedDigest", "pairing", "protocol", "sourceDigest",
                                            "sourceEnvelopeVersion", "sourceEpoch", "sourceKey", "sourceKind",
                                            "sourceRevision", "sourceSchemaVersion", "targetSchemaAtImport"}));
  // 1234 ms is 1 second and 234 milliseconds after the epoch.
  EXPECT_EQ(fresh["importedAt"], "1970-01-01T00:00:01.234+00:00");
  // SHA-256 of {"repositoryEpoch":"c56a…0538","revision":"7","snapshot":{"a":[1,2.5,"é"],"b":null}}
  EXPECT_EQ(fresh["importedDigest"], "ee620bd23cfffedf6ff28d626180b5ce85255387b87bec3f8566fe4711c17efe");
  EXPECT_EQ(fresh["pairing"], to_json(pairing));
  // The dump tells the integer 1 from 1.0 and from the string "1", which would carry quotes.
  EXPECT_EQ(fresh["protocol"].dump(), "1");
  EXPECT_TRUE(fresh["sourceDigest"].is_null());
  EXPECT_EQ(fresh["sourceEnvelopeVersion"].dump(), "1");
  EXPECT_EQ(fresh["sourceEpoch"], "c56a4180-65aa-42ec-a945-5fd21dec0538");
  EXPECT_EQ(fresh["sourceKey"], "morvik.planning.v1");
  EXPECT_EQ(fresh["sourceKind"], "fresh");
  EXPECT_EQ(fresh["sourceRevision"], "7");
  EXPECT_EQ(fresh["sourceSchemaVersion"].dump(), "1");
  EXPECT_EQ(fresh["targetSchemaAtImport"].dump(), "60");

  // The same envelope with a source text: the kind changes and sourceDigest is filled in.
  const json from_source = import_completion_record(envelope, std::string_view("raw source"), pairing, 0);
  EXPECT_EQ(from_source["sourceKind"], "envelope-v1");
  EXPECT_EQ(from_source["sourceDigest"], "16911a2110ab626e1b62476366de38bba71cadcea22d02df42d701aba6cdd409");
  // On a whole second the fraction is left out entirely, not written as ".000".
  EXPECT_EQ(from_source["importedAt"], "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace tarvend::planning

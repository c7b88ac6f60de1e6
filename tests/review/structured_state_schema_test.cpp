#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "review/structured_state_schema.hpp"
#include "review/types.hpp"
#include "schema_fixture.hpp"

namespace rv = tarvend::review;
namespace fx = tarvend::test::schema;
using tarvend::store::sqlite::Connection;

namespace {

Connection v54_db(const std::string& batch = std::string(rv::kStructuredStateSchemaSql)) {
  auto db = fx::open_ledger_db();
  fx::exec(db, batch);
  return db;
}

bool probe(Connection& db) {
  auto r = rv::structured_state_schema_is_current(db);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r && *r;
}

TEST(StructuredStateSchema, StepBuildsWhatTheCheckAccepts) {
  auto db = v54_db();
  EXPECT_TRUE(probe(db));
  ASSERT_TRUE(rv::apply_structured_state_schema(db).has_value());
  EXPECT_TRUE(probe(db));
  auto no_row = v54_db();
  fx::exec(no_row, "DELETE FROM schema_migrations WHERE version = 54");
  EXPECT_FALSE(probe(no_row));
  auto none = fx::open_ledger_db();
  EXPECT_FALSE(probe(none));
}

TEST(StructuredStateSchema, CheckNeedsTheDescriptorAndJsonExpressions) {
  auto without_descriptor = v54_db(fx::replace_all(
      std::string(rv::kStructuredStateSchemaSql),
      ",\n  CHECK (descriptor_identity = 'review/primary/' || review_type || '/v1')", ""));
  EXPECT_FALSE(probe(without_descriptor));
  auto respaced = v54_db(fx::replace_all(std::string(rv::kStructuredStateSchemaSql),
                                         "CHECK (json_valid(outline_sections_json))",
                                         "CHECK (json_valid( outline_sections_json ))"));
  EXPECT_FALSE(probe(respaced));
}

TEST(StructuredStateSchema, TableRefusesAMismatchedDescriptorOrInvalidJson) {
  auto db = v54_db();
  const std::string insert =
      "INSERT INTO review_structured_states (review_id, review_type, descriptor_identity, outline_sections_json, "
      "created_at, updated_at) VALUES ";
  for (auto type : tarvend::store::EnumTexts<rv::ReviewType>::texts) {
    const auto parsed = rv::parse<rv::ReviewType>(type);
    ASSERT_TRUE(parsed.has_value());
    fx::exec(db, insert + "('r-" + std::string(type) + "', '" + std::string(type) + "', '" +
                     rv::descriptor_identity(*parsed) + "', '[]', 't', 't')");
  }
  EXPECT_NE(fx::exec_error(db, insert + "('x', 'stage', 'review/primary/custom/v1', '[]', 't', 't')").find("CHECK"),
            std::string::npos);
  EXPECT_NE(fx::exec_error(db, insert + "('y', 'stage', 'review/primary/stage/v1', '[', 't', 't')").find("CHECK"),
            std::string::npos);
  EXPECT_NE(fx::exec_error(db, insert + "('', 'stage', 'review/primary/stage/v1', '[]', 't', 't')").find("CHECK"),
            std::string::npos);
}

}  // namespace

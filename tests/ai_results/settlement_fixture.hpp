#pragma once
// A data home whose database the real start-up made, with conversation c1 (its
// parse-draft attempt a1 answered) and c2, into which a test writes the standard
// results it settles: each from a receipt case document (receipt_fixture.hpp), claimed
// under the document's authorisation or left unclaimed.
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "test_connections.hpp"
#include "store/sqlite.hpp"
#include "test_support.hpp"

namespace tarvend::test::receipts {

class SettlementHome {
 public:
  SettlementHome();

  const std::filesystem::path& path() const { return home_.path(); }
  // A new connection with foreign keys on.
  store::sqlite::Connection db() const;

  // A pending standard result of c1 made from `doc`'s result, claimed under `doc`'s
  // authorisation when `claimed`. `batch` and `ordinal` place it; `original` is its
  // original payload.
  void add_result(const json::Json& doc, bool claimed, const std::string& batch = "b1", int ordinal = 1,
                  const json::Json& original = json::Json::object()) const;
  // A CONFIRMED result written as it stands, with its receipt.
  void add_confirmed(const std::string& id, const json::Json& target, const std::string& batch, int ordinal,
                     const json::Json& original, const json::Json& receipt) const;

  // The row of one result as text, and the conversation's updated_at.
  std::string row(const std::string& id) const;
  std::string conversation_updated_at(const std::string& conversation = "c1") const;

 private:
  TempDir home_;
  TestConnections connections_{database_in_home(home_.path())};
};

// The settlement input the page sends.
json::Json settle_input(const json::Json& doc, const std::string& settled_at = "2025-03-01T10:00:00.000Z");

}  // namespace tarvend::test::receipts

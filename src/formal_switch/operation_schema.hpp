#pragma once
// The schema of migration 53 as one DDL batch: the operation table whose constraints
// and triggers make a payload immutable, forbid deleting or replacing an operation and
// admit only matrix transitions with a revision step of one, plus the operation log's
// success identity. The three generated conditions come from the state matrix.
#include <array>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvend::formal_switch {

struct OperationColumn {
  std::string_view name;
  std::string_view definition;  // exactly as in the DDL
  std::string_view type;        // declared type
  bool not_null;
};

// The 30 columns of `formal_switch_operations` in table order.
extern const std::array<OperationColumn, 30> kOperationColumns;

// "SELECT <30 columns> FROM formal_switch_operations WHERE operation_id=?1".
const std::string& read_operation_sql();

// The whole step as one SQL text, or the matrix load error text.
Result<std::string> table_schema_sql();

}  // namespace tarvend::formal_switch

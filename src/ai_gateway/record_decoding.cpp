// The one strict reader behind every typed record the page sends to the gateway, and
// the writer of the records that are written out again. Each record is described once
// by a table of its keys (name, presence class, member); reading and writing walk that
// table.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "ai_gateway/exchange.hpp"
#include "ai_gateway/freshness_receipts.hpp"
#include "ai_gateway/prompt_envelope.hpp"
#include "ai_gateway/prompt_records.hpp"
#include "ai_gateway/response_contracts.hpp"

namespace tarvend::ai_gateway {

namespace strict_reading {

using json::Json;
using json::OrderedJson;
using ReadStatus = std::expected<void, std::string>;

// Required: absent is refused, null is a wrong type. Optional: absent and null both
// mean not given. Defaulted: absent keeps the default, null is a wrong type.
enum class Presence { Required, Optional, Defaulted };

// The two families of unsigned integer keys differ only in the word of the messages.
enum class IntegerWord { U64, Usize };

// One row of a record's table. Reading and writing go through plain function pointers, so rows for
// strings, integers, lists and nested records share one type and fit in one array.
template <class R>
struct Field {
  // Compared byte for byte with the incoming key, so case matters. The view does not own its text;
  // the tables below point it at string literals.
  std::string_view key;
  Presence presence;
  // Reads the value into this row's member of the record. Presence is not handled here: the walks
  // deal with absent keys, and with null for an Optional key, before calling it.
  ReadStatus (*read)(const Json& value, R& record);
  // Adds this row's member to the object under the given key. Null when the member's type has no
  // writer, so callers must test it first.
  void (*write)(const R& record, std::string_view key, OrderedJson& object);
};

// The table of one record: Schema<R>::name and Schema<R>::fields, specialised below.
template <class R>
struct Schema;

// Lets a reader return a plain message as its failure, whatever success type the surrounding
// function has.
std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

// The wording for a record in type and length messages, for example "struct ChatResponseFormat".
std::string record_kind(std::string_view name) { return "struct " + std::string(name); }

// The unnamed last parameter is unused here. It is present so that lists, optionals and table rows
// can call each overload with the same three arguments. An empty string is accepted.
ReadStatus read_value(const Json& value, std::string& out, IntegerWord) {
  if (!value.is_string()) return refuse(json::invalid_type(value, "a string"));
  out = value.get<std::string>();
  return {};
}

// Reads a whole number from 0 up to the 64-bit maximum. The word changes the message and not the
// range, so a key declared as usize accepts exactly what a u64 key does.
ReadStatus read_value(const Json& value, std::uint64_t& out, IntegerWord word) {
  const std::string_view name = word == IntegerWord::U64 ? "u64" : "usize";
  // Must be tested first: the library's is_number_integer is also true for unsigned numbers, and
  // fetching a value above the signed maximum as int64 would turn it negative.
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  // Only numbers stored as signed get here. Negative numbers parsed from text are among them, and
  // so is a non-negative number that code built from a signed C++ integer, which is accepted.
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) {
      out = static_cast<std::uint64_t>(signed_value);
      return {};
    }
    // The type is right but the value is out of range, so the wording differs from a wrong type:
    // -1 for a usize key gives "invalid value: integer `-1`, expected usize".
    return refuse("invalid value: integer `" + std::to_string(signed_value) + "`, expected " + std::string(name));
  }
  // Floating-point numbers end here too, even those without a fraction: 2.0 is refused where 2 is
  // accepted.
  return refuse(json::invalid_type(value, name));
}

// Accepts one exact spelling. "JSON_OBJECT" is refused as an unknown variant, while a number or
// null is refused earlier as a wrong type.
ReadStatus read_value(const Json& value, ChatResponseFormatType& out, IntegerWord) {
  if (!value.is_string()) return refuse(json::invalid_type(value, "variant identifier"));
  // Borrows the string inside the value instead of copying it. The type check above has to come
  // first, because get_ref throws when the stored type differs.
  const auto& name = value.get_ref<const std::string&>();
  if (name != "json_object") return refuse("unknown variant `" + json::excerpt(name) + "`, expected `json_object`");
  out = ChatResponseFormatType::JsonObject;
  return {};
}

// Declared ahead because the two call each other: a record reads its members through read_value,
// and a member that is itself a record comes back to read_record.
template <class R>
ReadStatus read_record(const Json& value, R& out);

// Chosen only for types that have a table: without a Schema specialisation the constraint is false
// and this overload drops out. A nested record's message is passed up unchanged, so it does not
// say under which outer key the fault lay.
template <class T>
requires requires { Schema<T>::name; }
ReadStatus read_value(const Json& value, T& out, IntegerWord) { return read_record(value, out); }

// Reads a list in order and stops at the first bad element, whose message becomes the list's
// message without its index. An empty array gives an empty list; null is refused, since it is not
// an array.
template <class T>
ReadStatus read_value(const Json& value, std::vector<T>& out, IntegerWord word) {
  if (!value.is_array()) return refuse(json::invalid_type(value, "a sequence"));
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    // A fresh item for each element, so a defaulted key absent from one element gets its initial
    // value and not what the previous element held.
    T item{};
    auto read = read_value(element, item, word);
    if (!read) return read;
    out.push_back(std::move(item));
  }
  return {};
}

// Reached only for a present, non-null value: the walk treats null as not given.
template <class T>
ReadStatus read_value(const Json& value, std::optional<T>& out, IntegerWord word) {
  // Read into a separate item first, so the optional stays as it was when the read fails.
  T item{};
  auto read = read_value(value, item, word);
  if (!read) return read;
  out = std::move(item);
  return {};
}

// Declared ahead for the same mutual recursion as on the reading side: a record writes its members
// through write_value, which returns here for nested records.
template <class R>
OrderedJson write_record(const R& record);

OrderedJson write_value(const std::string& value) { return OrderedJson(value); }
OrderedJson write_value(std::uint64_t value) { return OrderedJson(value); }

// Picked by the same test as in reading: a type counts as a record when it has a table.
template <class T>
requires requires { Schema<T>::name; }
OrderedJson write_value(const T& value) { return write_record(value); }

// Writes the elements in list order, choosing the writer by element type; lists inside lists
// recurse.
template <class T>
OrderedJson write_value(const std::vector<T>& values) {
  // Started explicitly as an array, because a default-constructed value is null and an empty list
  // would then be written as null instead of [].
  OrderedJson out = OrderedJson::array();
  for (const auto& value : values) out.push_back(write_value(value));
  return out;
}

// Splits a pointer to member into the record type and the member type, so a table row needs
// nothing but `&R::member` to find its reader and writer. Only the specialisation below is
// defined; any other argument fails to compile.
template <class M>
struct MemberPointer;
template <class R, class M>
struct MemberPointer<M R::*> {
  using Record = R;
  using Type = M;
};

// One entry of a record's table, for the member `Member`.
template <auto Member, IntegerWord Word = IntegerWord::U64>
constexpr auto declared_key(std::string_view name, Presence presence) {
  using R = typename MemberPointer<decltype(Member)>::Record;
  using M = typename MemberPointer<decltype(Member)>::Type;
  // The member and the integer word are template arguments, so the lambda captures nothing and
  // converts to the plain function pointer that the row stores. A runtime value captured here
  // would break that conversion.
  Field<R> field{name, presence, [](const Json& value, R& record) { return read_value(value, record.*Member, Word); },
                 nullptr};
  // Picks the writer at compile time. A member whose type can be written directly takes this
  // branch; one that can be written only after dereferencing, such as an optional string, takes
  // the next; otherwise the pointer stays null.
  if constexpr (requires(const M& m) { write_value(m); }) {
    field.write = [](const R& record, std::string_view at, OrderedJson& object) {
      object[std::string(at)] = write_value(record.*Member);
    };
  } else if constexpr (requires(const M& m) { write_value(*m); }) {
    // An empty optional leaves its key out of the object; it is not written as null. Reading such
    // an object back gives an empty optional again, because absent and null mean the same for an
    // Optional key.
    field.write = [](const R& record, std::string_view at, OrderedJson& object) {
      if (record.*Member) object[std::string(at)] = write_value(*(record.*Member));
    };
  }
  return field;
}

// For integer keys whose messages should say "usize" instead of "u64". The accepted range and the
// written form do not change.
template <auto Member>
constexpr auto declared_usize_key(std::string_view name, Presence presence) {
  return declared_key<Member, IntegerWord::Usize>(name, presence);
}

// Lists the declared keys for the unknown-field message. One name gives "`type`", two give "`role`
// or `content`", and three or more give "one of `a`, `b`, `c`".
std::string quoted_list(std::span<const std::string_view> names) {
  std::string text;
  if (names.size() > 2) text += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += (names.size() == 2 ? " or " : ", ");
    text += "`" + std::string(names[i]) + "`";
  }
  return text;
}

// Reads the array form, where element i belongs to row i of the table. Moving a row therefore
// changes which member an element fills, and inserting one shifts those after it.
template <class R>
ReadStatus read_positional(const Json& array, R& out) {
  constexpr auto& fields = Schema<R>::fields;
  const auto record_text = record_kind(Schema<R>::name);
  const std::string count = std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& field = fields[i];
    // The array has run out. Optional and Defaulted keys may be missing, but a Required one ends
    // the read. ProviderConstraintDescriptor has six required keys and then two defaulted ones:
    // six elements are enough, while five give "invalid length 5, expected struct
    // ProviderConstraintDescriptor with 8 elements".
    if (i >= array.size()) {
      if (field.presence == Presence::Required) {
        return refuse("invalid length " + std::to_string(i) + ", expected " + record_text + " with " + count);
      }
      continue;
    }
    const Json& element = array[i];
    // Null keeps the place of an optional key without giving it a value, so later elements still
    // line up. For a Defaulted key null goes on to the reader, which refuses it.
    if (field.presence == Presence::Optional && element.is_null()) continue;
    auto read = field.read(element, out);
    if (!read) return read;
  }
  // Surplus elements are checked last, so a wrong type in a declared position is reported before
  // the length. Three valid strings for a history message give "invalid length 3, expected at most
  // 2 elements for struct ProviderPromptHistoryMessage".
  if (array.size() > fields.size()) {
    return refuse("invalid length " + std::to_string(array.size()) + ", expected at most " + count + " for " +
                  record_text);
  }
  return {};
}

// Reads a record from its object or array form. Nested records pass through here as well, so an
// object may hold members in array form and the other way round. Null is neither and is refused.
template <class R>
ReadStatus read_record(const Json& value, R& out) {
  constexpr auto& fields = Schema<R>::fields;
  if (value.is_array()) return read_positional(value, out);
  if (!value.is_object()) return refuse(json::invalid_type(value, record_kind(Schema<R>::name)));
  // One flag per table row, sized from the table at compile time, so a new row needs no change
  // here.
  std::array<bool, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> present{};
  // The object's members come in ascending byte order of their keys (the parsed
  // value keeps its keys sorted), which decides which of several faults is reported.
  for (const auto& [name, member] : value.items()) {
    const auto* field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.key == name; });
    // An undeclared key ends the read instead of being ignored, so a sender may not add a key
    // before the table has it. The message lists the declared keys in table order.
    if (field == fields.end()) {
      std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> declared{};
      std::transform(fields.begin(), fields.end(), declared.begin(), [](const auto& f) { return f.key; });
      return refuse("unknown field `" + json::excerpt(name) + "`, expected " + quoted_list(declared));
    }
    // Set before the value is looked at, so it records that the key was there and not that it held
    // a usable value. That is enough for the missing-key check below, which is reached only when
    // each member was read without a fault.
    present[static_cast<std::size_t>(field - fields.begin())] = true;
    if (field->presence == Presence::Optional && member.is_null()) continue;
    auto read = field->read(member, out);
    if (!read) return read;
  }
  // Runs in table order once the members are done. For a history message, {} gives "missing field
  // `role`", but {"content": 5} is refused for the type of content, and the missing role is not
  // mentioned.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && !present[i]) {
      return refuse("missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return {};
}

// Defaults are the record's member initialisers: a key that is absent leaves them.
template <class R>
Decoded<R> decode(const Json& value) {
  // Starts from the member initialisers and is returned only after a complete read; on a fault the
  // partly filled record is dropped and the caller gets just the message.
  R record{};
  auto read = read_record(value, record);
  if (!read) return std::unexpected(std::move(read).error());
  return record;
}

// Writes the keys in table order. OrderedJson keeps insertion order, so reordering a table changes
// the written text as well as the array form.
template <class R>
OrderedJson write_record(const R& record) {
  OrderedJson out = OrderedJson::object();
  for (const auto& field : Schema<R>::fields) {
    // A row without a writer adds no key, and nothing reports it.
    if (field.write != nullptr) field.write(record, field.key, out);
  }
  return out;
}

constexpr Presence kRequired = Presence::Required;
constexpr Presence kOptional = Presence::Optional;
constexpr Presence kDefaulted = Presence::Defaulted;

// The tables. Key order is the record's declared order: the order of the positional
// form, of the missing-key report and of the written form.

template <>
struct Schema<ProviderExecutableBoundedPolicyIdentity> {
  using R = ProviderExecutableBoundedPolicyIdentity;
  // Used in the messages, and also the mark by which read_value and write_value recognise a record
  // type; a table without it would not work for nested members.
  static constexpr std::string_view name = "ProviderExecutableBoundedPolicyIdentity";
  // The array's length is deduced from the rows, and the length messages and presence flags follow
  // from it. The rows must all name members of the same record, or the deduction fails.
  static constexpr std::array fields = {
      declared_key<&R::document_id>("documentId", kRequired),
      declared_key<&R::semantic_version>("semanticVersion", kRequired),
  };
};

// Holds a list of the policy identities described just above. A nested record's table has to stand
// before the table that uses it, since the rows choose their reader and writer here at compile
// time. The two lists may be left out and are then empty, but null is refused.
template <>
struct Schema<ProviderConstraintDescriptor> {
  using R = ProviderConstraintDescriptor;
  static constexpr std::string_view name = "ProviderConstraintDescriptor";
  static constexpr std::array fields = {
      declared_key<&R::category>("category", kRequired),
      declared_key<&R::lifecycle>("lifecycle", kRequired),
      declared_key<&R::constraint_ref>("constraintRef", kRequired),
      declared_key<&R::constraint_version>("constraintVersion", kRequired),
      declared_key<&R::shared_invariant_ref>("sharedInvariantRef", kRequired),
      declared_key<&R::shared_invariant_version>("sharedInvariantVersion", kRequired),
      declared_key<&R::bounded_policy_refs>("boundedPolicyRefs", kDefaulted),
      declared_key<&R::executable_bounded_policies>("executableBoundedPolicies", kDefaulted),
  };
};

// The required text comes last, after a defaulted key, so the array form needs all six elements; a
// missing category is then given as null in second place.
template <>
struct Schema<ProviderConstraintSemanticSegment> {
  using R = ProviderConstraintSemanticSegment;
  static constexpr std::string_view name = "ProviderConstraintSemanticSegment";
  static constexpr std::array fields = {
      declared_key<&R::kind>("kind", kRequired),
      declared_key<&R::category>("category", kOptional),
      declared_key<&R::ref>("ref", kRequired),
      declared_key<&R::version>("version", kRequired),
      declared_key<&R::bounded_policy_refs>("boundedPolicyRefs", kDefaulted),
      declared_key<&R::text>("text", kRequired),
  };
};

// In array form a message is simply [role, content]. Any string is accepted as the role.
template <>
struct Schema<ProviderPromptHistoryMessage> {
  using R = ProviderPromptHistoryMessage;
  static constexpr std::string_view name = "ProviderPromptHistoryMessage";
  static constexpr std::array fields = {
      declared_key<&R::role>("role", kRequired),
      declared_key<&R::content>("content", kRequired),
  };
};

// The numbers are not compared here: a remaining count above the limit is read without complaint.
template <>
struct Schema<ProviderQuickAnalysisContextCapability> {
  using R = ProviderQuickAnalysisContextCapability;
  static constexpr std::string_view name = "ProviderQuickAnalysisContextCapability";
  static constexpr std::array fields = {
      declared_key<&R::run_id>("runId", kRequired),
      declared_key<&R::whole_run_budget_limit>("wholeRunBudgetLimit", kRequired),
      declared_key<&R::remaining>("remaining", kRequired),
      declared_key<&R::state>("state", kRequired),
  };
};

template <>
struct Schema<ProviderContextRequestFollowupState> {
  using R = ProviderContextRequestFollowupState;
  static constexpr std::string_view name = "ProviderContextRequestFollowupState";
  static constexpr std::array fields = {
      declared_key<&R::scope>("scope", kRequired),
      declared_key<&R::limit>("limit", kRequired),
      declared_key<&R::remaining>("remaining", kRequired),
      declared_key<&R::state>("state", kRequired),
  };
};

// The ordinal is read as any non-negative integer, 0 included; neither its start nor its sequence
// is checked here.
template <>
struct Schema<ProviderCurrentCallAuthorizedMaterialRef> {
  using R = ProviderCurrentCallAuthorizedMaterialRef;
  static constexpr std::string_view name = "ProviderCurrentCallAuthorizedMaterialRef";
  static constexpr std::array fields = {
      declared_usize_key<&R::ordinal>("ordinal", kRequired),
      declared_key<&R::ref_id>("refId", kRequired),
  };
};

// The declared size and character count are taken as sent and are not compared with the content at
// this point.
template <>
struct Schema<ProviderOneShotLocalAttachment> {
  using R = ProviderOneShotLocalAttachment;
  static constexpr std::string_view name = "ProviderOneShotLocalAttachment";
  static constexpr std::array fields = {
      declared_key<&R::safe_leaf_name>("safeLeafName", kRequired),
      declared_key<&R::media_type>("mediaType", kRequired),
      declared_usize_key<&R::size_bytes>("sizeBytes", kRequired),
      declared_usize_key<&R::content_characters>("contentCharacters", kRequired),
      declared_key<&R::content>("content", kRequired),
  };
};

// The segment list is required, unlike the defaulted lists above: a budget without segments must
// say [].
template <>
struct Schema<ProviderParseDynamicContextBudget> {
  using R = ProviderParseDynamicContextBudget;
  static constexpr std::string_view name = "ProviderParseDynamicContextBudget";
  static constexpr std::array fields = {
      declared_key<&R::classification>("classification", kRequired),
      declared_usize_key<&R::max_characters>("maxCharacters", kRequired),
      declared_key<&R::run_scoped_dynamic_segments>("runScopedDynamicSegments", kRequired),
  };
};

// Read and also written out through to_json and compact_json_text, so a change to these rows
// alters the text and its character count, not just what is accepted.
template <>
struct Schema<ProviderContextRequestableRef> {
  using R = ProviderContextRequestableRef;
  static constexpr std::string_view name = "ProviderContextRequestableRef";
  static constexpr std::array fields = {
      declared_key<&R::ref_kind>("refKind", kRequired),
      declared_key<&R::ref_id>("refId", kRequired),
      declared_key<&R::project_id>("projectId", kRequired),
      declared_key<&R::label>("label", kRequired),
      declared_key<&R::allowed_contribution_kinds>("allowedContributionKinds", kRequired),
  };
};

// Carries a single contributionKind where the requestable ref has a list, and no label; a label
// sent here is refused as an unknown field.
template <>
struct Schema<ProviderContextRequestAlreadySuppliedRef> {
  using R = ProviderContextRequestAlreadySuppliedRef;
  static constexpr std::string_view name = "ProviderContextRequestAlreadySuppliedRef";
  static constexpr std::array fields = {
      declared_key<&R::ref_kind>("refKind", kRequired),
      declared_key<&R::ref_id>("refId", kRequired),
      declared_key<&R::project_id>("projectId", kRequired),
      declared_key<&R::contribution_kind>("contributionKind", kRequired),
  };
};

// All six keys are required, so a contract without refs still has to send both ref lists.
template <>
struct Schema<ProviderContextRequestResponseContract> {
  using R = ProviderContextRequestResponseContract;
  static constexpr std::string_view name = "ProviderContextRequestResponseContract";
  static constexpr std::array fields = {
      declared_key<&R::contract>("contract", kRequired),
      declared_key<&R::wrapper_start>("wrapperStart", kRequired),
      declared_key<&R::wrapper_end>("wrapperEnd", kRequired),
      declared_key<&R::requestable_refs>("requestableRefs", kRequired),
      declared_key<&R::already_supplied_refs>("alreadySuppliedRefs", kRequired),
      declared_key<&R::contribution_kinds>("contributionKinds", kRequired),
  };
};

template <>
struct Schema<ProviderStandardResultOutputSerializationContract> {
  using R = ProviderStandardResultOutputSerializationContract;
  static constexpr std::string_view name = "ProviderStandardResultOutputSerializationContract";
  static constexpr std::array fields = {
      declared_key<&R::response_type>("responseType", kRequired),
      declared_key<&R::markdown_fences>("markdownFences", kRequired),
      declared_key<&R::prose_prefix_or_suffix>("prosePrefixOrSuffix", kRequired),
      declared_key<&R::multiple_top_level_objects>("multipleTopLevelObjects", kRequired),
      declared_key<&R::partial_or_truncated_json>("partialOrTruncatedJson", kRequired),
  };
};

// The keys are upper case and matched exactly, so "create" is an unknown field. The member for
// "DELETE" is called remove because delete is a reserved word in C++.
template <>
struct Schema<ProviderStandardResultTargetExactKeysByAction> {
  using R = ProviderStandardResultTargetExactKeysByAction;
  static constexpr std::string_view name = "ProviderStandardResultTargetExactKeysByAction";
  static constexpr std::array fields = {
      declared_key<&R::create>("CREATE", kRequired),
      declared_key<&R::update>("UPDATE", kRequired),
      declared_key<&R::remove>("DELETE", kRequired),
  };
};

// The maximum is the one integer key here with the "usize" wording. Its value is not checked
// against any list in the record.
template <>
struct Schema<ProviderStandardResultManuscriptEffectsContract> {
  using R = ProviderStandardResultManuscriptEffectsContract;
  static constexpr std::string_view name = "ProviderStandardResultManuscriptEffectsContract";
  static constexpr std::array fields = {
      declared_key<&R::payload_key>("payloadKey", kRequired),
      declared_key<&R::allowed_parent_actions>("allowedParentActions", kRequired),
      declared_key<&R::exact_effect_keys>("exactEffectKeys", kRequired),
      declared_usize_key<&R::maximum_effects_per_parent>("maximumEffectsPerParent", kRequired),
      declared_key<&R::allowed_capability_tuples>("allowedCapabilityTuples", kRequired),
      declared_key<&R::presentation>("presentation", kRequired),
  };
};

template <>
struct Schema<ProviderStandardResultItemContract> {
  using R = ProviderStandardResultItemContract;
  static constexpr std::string_view name = "ProviderStandardResultItemContract";
  static constexpr std::array fields = {
      declared_key<&R::exact_keys>("exactKeys", kRequired),
      declared_key<&R::capability_selection_rule>("capabilitySelectionRule", kRequired),
      declared_key<&R::target_exact_keys_by_action>("targetExactKeysByAction", kRequired),
      declared_key<&R::manuscript_effects>("manuscriptEffects", kRequired),
      declared_key<&R::payload_rules>("payloadRules", kRequired),
  };
};

// The two result bounds are read independently: a minimum above the maximum passes this reader.
template <>
struct Schema<ProviderStandardResultResponseContract> {
  using R = ProviderStandardResultResponseContract;
  static constexpr std::string_view name = "ProviderStandardResultResponseContract";
  static constexpr std::array fields = {
      declared_key<&R::contract>("contract", kRequired),
      declared_key<&R::output_serialization>("outputSerialization", kRequired),
      declared_key<&R::result_item_contract>("resultItemContract", kRequired),
      declared_key<&R::allowed_capability_tuples>("allowedCapabilityTuples", kRequired),
      declared_usize_key<&R::min_results>("minResults", kRequired),
      declared_usize_key<&R::max_results>("maxResults", kRequired),
      declared_key<&R::context_request_contract>("contextRequestContract", kRequired),
  };
};

// Must stay below the tables of the records it contains. An absent outputDetailPreference keeps
// "STANDARD", while null for it is refused. The last key is required, so the array form needs all
// fifteen elements, with null for the optional ones not given.
template <>
struct Schema<ProviderPromptEnvelope> {
  using R = ProviderPromptEnvelope;
  static constexpr std::string_view name = "ProviderPromptEnvelope";
  static constexpr std::array fields = {
      declared_key<&R::constraint_descriptor>("constraintDescriptor", kRequired),
      declared_key<&R::constraint_segments>("constraintSegments", kRequired),
      declared_key<&R::research_context>("researchContext", kRequired),
      declared_key<&R::run_scoped_directive>("runScopedDirective", kOptional),
      declared_key<&R::conversation_history>("conversationHistory", kRequired),
      declared_key<&R::user_question>("userQuestion", kRequired),
      declared_key<&R::output_detail_preference>("outputDetailPreference", kDefaulted),
      declared_key<&R::quick_analysis_context_capability>("quickAnalysisContextCapability", kOptional),
      declared_key<&R::context_request_followup_state>("contextRequestFollowupState", kOptional),
      declared_key<&R::current_call_authorized_material_refs>("currentCallAuthorizedMaterialRefs", kDefaulted),
      declared_key<&R::one_shot_local_attachment>("oneShotLocalAttachment", kOptional),
      declared_key<&R::context_request_response_contract>("contextRequestResponseContract", kOptional),
      declared_key<&R::standard_result_response_contract>("standardResultResponseContract", kOptional),
      declared_key<&R::parse_dynamic_context_budget>("parseDynamicContextBudget", kOptional),
      declared_usize_key<&R::final_prompt_hard_budget>("finalPromptHardBudget", kRequired),
  };
};

template <>
struct Schema<MaterialFreshnessReceipt> {
  using R = MaterialFreshnessReceipt;
  static constexpr std::string_view name = "MaterialFreshnessReceipt";
  static constexpr std::array fields = {
      declared_key<&R::file_ref_id>("fileRefId", kRequired),
      declared_key<&R::receipt_version>("receiptVersion", kRequired),
      declared_key<&R::source_token>("sourceToken", kRequired),
  };
};

// Nine required keys, contextRequestIds among them: an entry that no request led to must still
// send the key.
template <>
struct Schema<QuickFollowupBodyAuthorizationEntry> {
  using R = QuickFollowupBodyAuthorizationEntry;
  static constexpr std::string_view name = "QuickFollowupBodyAuthorizationEntry";
  static constexpr std::array fields = {
      declared_key<&R::file_ref_id>("fileRefId", kRequired),
      declared_key<&R::material_use>("materialUse", kRequired),
      declared_key<&R::authorization_origins>("authorizationOrigins", kRequired),
      declared_key<&R::project_id>("projectId", kRequired),
      declared_key<&R::owner_type>("ownerType", kRequired),
      declared_key<&R::owner_id>("ownerId", kRequired),
      declared_key<&R::channel>("channel", kRequired),
      declared_key<&R::source_freshness_identity>("sourceFreshnessIdentity", kRequired),
      declared_key<&R::context_request_ids>("contextRequestIds", kRequired),
  };
};

// Names one contextRequestId, where the body authorisation entry above has the plural
// contextRequestIds; the two keys are not interchangeable, as each record refuses the other's.
template <>
struct Schema<QuickFollowupMetadataReferenceEntry> {
  using R = QuickFollowupMetadataReferenceEntry;
  static constexpr std::string_view name = "QuickFollowupMetadataReferenceEntry";
  static constexpr std::array fields = {
      declared_key<&R::ref_kind>("refKind", kRequired),
      declared_key<&R::ref_id>("refId", kRequired),
      declared_key<&R::contribution_kind>("contributionKind", kRequired),
      declared_key<&R::project_id>("projectId", kRequired),
      declared_key<&R::context_request_id>("contextRequestId", kRequired),
  };
};

// With a single key the messages take their singular forms: an unknown key gives "expected `type`"
// and an empty array gives "with 1 element". Both {"type":"json_object"} and ["json_object"] are
// accepted.
template <>
struct Schema<ChatResponseFormat> {
  using R = ChatResponseFormat;
  static constexpr std::string_view name = "ChatResponseFormat";
  static constexpr std::array fields = {
      declared_key<&R::type>("type", kRequired),
  };
};

}  // namespace strict_reading

using json::Json;
using json::OrderedJson;
using strict_reading::decode;
using strict_reading::write_record;
using strict_reading::write_value;

// Readers.

Decoded<ProviderConstraintDescriptor> decode_constraint_descriptor(const Json& value) {
  // The readers below only fix the record type for the shared walk; a new key or a change of
  // presence belongs in the record's table.
  return decode<ProviderConstraintDescriptor>(value);
}
Decoded<ProviderExecutableBoundedPolicyIdentity> decode_executable_bounded_policy_identity(const Json& value) {
  return decode<ProviderExecutableBoundedPolicyIdentity>(value);
}
Decoded<ProviderConstraintSemanticSegment> decode_constraint_semantic_segment(const Json& value) {
  return decode<ProviderConstraintSemanticSegment>(value);
}
Decoded<ProviderPromptHistoryMessage> decode_prompt_history_message(const Json& value) {
  return decode<ProviderPromptHistoryMessage>(value);
}
Decoded<ProviderQuickAnalysisContextCapability> decode_quick_analysis_context_capability(const Json& value) {
  return decode<ProviderQuickAnalysisContextCapability>(value);
}
Decoded<ProviderContextRequestFollowupState> decode_context_request_followup_state(const Json& value) {
  return decode<ProviderContextRequestFollowupState>(value);
}
Decoded<ProviderCurrentCallAuthorizedMaterialRef> decode_current_call_authorized_material_ref(const Json& value) {
  return decode<ProviderCurrentCallAuthorizedMaterialRef>(value);
}
Decoded<ProviderOneShotLocalAttachment> decode_one_shot_local_attachment(const Json& value) {
  return decode<ProviderOneShotLocalAttachment>(value);
}
Decoded<ProviderParseDynamicContextBudget> decode_parse_dynamic_context_budget(const Json& value) {
  return decode<ProviderParseDynamicContextBudget>(value);
}
Decoded<ProviderContextRequestableRef> decode_context_requestable_ref(const Json& value) {
  return decode<ProviderContextRequestableRef>(value);
}
Decoded<ProviderContextRequestAlreadySuppliedRef> decode_context_request_already_supplied_ref(const Json& value) {
  return decode<ProviderContextRequestAlreadySuppliedRef>(value);
}
Decoded<ProviderContextRequestResponseContract> decode_context_request_response_contract(const Json& value) {
  return decode<ProviderContextRequestResponseContract>(value);
}
Decoded<ProviderStandardResultResponseContract> decode_standard_result_response_contract(const Json& value) {
  return decode<ProviderStandardResultResponseContract>(value);
}
// Gives the same constant that initialises the envelope's member, so both ways of obtaining the
// default agree.
std::string default_output_detail_preference() { return std::string(kDefaultOutputDetailPreference); }

// Reads the whole envelope with its nested records in one pass. A fault deep inside surfaces with
// the inner message alone: a history message without content gives just "missing field `content`".
Decoded<ProviderPromptEnvelope> decode_prompt_envelope(const Json& value) {
  return decode<ProviderPromptEnvelope>(value);
}
Decoded<MaterialFreshnessReceipt> decode_material_freshness_receipt(const Json& value) {
  return decode<MaterialFreshnessReceipt>(value);
}
// A bare list has no table, so this calls the list reader directly. One bad receipt refuses the
// whole list, and an empty array gives an empty list.
Decoded<std::vector<MaterialFreshnessReceipt>> decode_material_freshness_receipts(const Json& value) {
  std::vector<MaterialFreshnessReceipt> receipts;
  // The integer word is required by the signature but has no effect here: each row of a record's
  // table carries its own word.
  auto read = strict_reading::read_value(value, receipts, strict_reading::IntegerWord::U64);
  if (!read) return std::unexpected(std::move(read).error());
  return receipts;
}
Decoded<QuickFollowupBodyAuthorizationEntry> decode_quick_followup_body_authorization_entry(const Json& value) {
  return decode<QuickFollowupBodyAuthorizationEntry>(value);
}
Decoded<QuickFollowupMetadataReferenceEntry> decode_quick_followup_metadata_reference_entry(const Json& value) {
  return decode<QuickFollowupMetadataReferenceEntry>(value);
}
// Succeeds only for "json_object"; there is no default, so an object without the type key is
// refused.
std::expected<ChatResponseFormat, std::string> read_chat_response_format(const Json& value) {
  return decode<ChatResponseFormat>(value);
}

// Writers.

OrderedJson to_json(const ProviderContextRequestableRef& ref) { return write_record(ref); }
// Like the other writers here it walks the same table as the reader, so the written object can be
// read back by the matching strict reader.
OrderedJson to_json(const ProviderContextRequestAlreadySuppliedRef& ref) { return write_record(ref); }
OrderedJson to_json(const ProviderCurrentCallAuthorizedMaterialRef& ref) { return write_record(ref); }
OrderedJson to_json(const ProviderQuickAnalysisContextCapability& capability) { return write_record(capability); }
OrderedJson to_json(const ProviderContextRequestFollowupState& state) { return write_record(state); }
OrderedJson to_json(const ProviderStandardResultOutputSerializationContract& contract) {
  return write_record(contract);
}
OrderedJson to_json(const ProviderStandardResultItemContract& contract) { return write_record(contract); }
OrderedJson to_json(const MaterialFreshnessReceipt& receipt) { return write_record(receipt); }
OrderedJson to_json(const QuickFollowupBodyAuthorizationEntry& entry) { return write_record(entry); }
OrderedJson to_json(const QuickFollowupMetadataReferenceEntry& entry) { return write_record(entry); }

// The list itself has no record table, so it goes through write_value, which writes each ref as an
// object. An empty list gives "[]".
std::string compact_json_text(const std::vector<ProviderContextRequestableRef>& refs) {
  return json::dump(write_value(refs));
}
// One ref comes out as {"refKind":…,"refId":…,"projectId":…,"contributionKind":…} inside the
// array, keys in table order and not sorted.
std::string compact_json_text(const std::vector<ProviderContextRequestAlreadySuppliedRef>& refs) {
  return json::dump(write_value(refs));
}

}  // namespace tarvend::ai_gateway

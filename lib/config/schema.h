// Declarative field tables of configuration records.
//
// A record type is described once by a Schema: its fields in reading order, each with
// the key, the value type, the rule and the checks that apply. One generic loader
// (loader.h) walks any schema. A table reads like this:
//
//   const Schema& LogSchema() {
//     using L = LogSettings;
//     static const Schema schema = Schema::Of<L>({
//         Text("Mode", &L::Mode, Default("console").OneOf({"console", "file"})),
//         Integer("KeepDays", &L::KeepDays, Optional()),
//     });
//     return schema;
//   }
//
// Schemas refer to nested schemas by reference, so they are built once and kept for the
// life of the process (function-local statics as above). A table that contradicts
// itself (a range on a text, a default on a section, ...) throws std::logic_error when
// it is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace vantor::config {

enum class FieldType : std::uint8_t {
  kText,         // std::string
  kInteger,      // std::int64_t
  kReal,         // double
  kBoolean,      // bool
  kDuration,     // std::chrono::nanoseconds
  kTextList,     // std::vector<std::string>
  kSection,      // a nested record, under its own key
  kSectionList,  // std::vector of nested records
  kEmbedded,     // a base record whose keys stand beside the outer record's keys
};

// Bounds of a number, written "[low:high]": "[" and "]" include the bound, "(" and ")"
// exclude it, an empty bound is open ("[0:]", "(:1)").
class NumberRange final {
 public:
  // Throws std::logic_error for malformed notation.
  static NumberRange Parse(std::string_view notation);
  // False for NaN.
  bool Contains(double value) const noexcept;

 private:
  std::optional<double> low_, high_;
  bool low_inclusive_ = true;
  bool high_inclusive_ = true;
};

// When a key may be absent and what its value must satisfy.
class Rule final {
 public:
  enum class Presence : std::uint8_t {
    kRequired,  // must be present; a section without a rule is read as empty when absent
    kOptional,  // may be absent (or null): the field keeps its empty value
    kDefault,   // may be absent: the field takes the default text, converted to its type
    kPaired,    // optional, but present exactly when the paired sibling key is
  };

  static Rule Required() { return Rule(Presence::kRequired); }
  static Rule Optional() { return Rule(Presence::kOptional); }
  static Rule Default(std::string_view text);
  static Rule PairedWith(std::string_view sibling_key);

  // A present text must be one of `values` (exact match). Not applied to defaults.
  Rule OneOf(std::initializer_list<std::string_view> values) &&;
  // A present number must lie in the range (NumberRange notation). Not applied to defaults.
  Rule InRange(std::string_view notation) &&;

  Presence presence() const noexcept { return presence_; }
  const std::string& default_text() const noexcept { return argument_; }
  const std::string& paired_with() const noexcept { return argument_; }
  const std::vector<std::string>& options() const noexcept { return options_; }
  const std::optional<NumberRange>& range() const noexcept { return range_; }

 private:
  explicit Rule(Presence presence) : presence_(presence) {}

  Presence presence_;
  std::string argument_;
  std::vector<std::string> options_;
  std::optional<NumberRange> range_;
};

inline Rule Required() { return Rule::Required(); }
inline Rule Optional() { return Rule::Optional(); }
inline Rule Default(std::string_view text) { return Rule::Default(text); }
inline Rule PairedWith(std::string_view sibling_key) { return Rule::PairedWith(sibling_key); }

class Schema;

// One field of a record, type-erased: `locate` finds the field inside a record.
struct Field {
  std::string key;
  FieldType type = FieldType::kText;
  Rule rule = Rule::Required();
  const Schema* nested = nullptr;                            // sections, section lists, embedded
  std::function<void*(void*)> locate;                        // record -> field
  std::function<void(void*, std::size_t)> resize_list;       // section lists: resize the vector
  std::function<void*(void*, std::size_t)> element_of_list;  // section lists: element i
};

// A field of record type R; ties each field to its record at compile time.
template <typename R>
struct FieldOf {
  Field field;
};

// The field table of one record type.
class Schema final {
 public:
  // The schema of record type R; the fields are read in the given order.
  template <typename R>
  static Schema Of(std::initializer_list<FieldOf<R>> fields) {
    std::vector<Field> erased;
    erased.reserve(fields.size());
    for (const auto& f : fields) erased.push_back(f.field);
    return Schema(typeid(R), std::move(erased));
  }

  const std::vector<Field>& fields() const noexcept { return fields_; }
  std::type_index record_type() const noexcept { return record_type_; }

 private:
  Schema(std::type_index record_type, std::vector<Field> fields);

  std::type_index record_type_;
  std::vector<Field> fields_;
};

namespace schema_detail {

// Checks that the rule suits the field type; throws std::logic_error otherwise.
Field Checked(Field field);

// Throws std::logic_error unless `schema` describes records of type S.
template <typename S>
void ExpectRecordType(const Schema& schema, std::string_view key) {
  if (schema.record_type() != std::type_index(typeid(S))) {
    throw std::logic_error("schema of field " + std::string(key) + " describes another record type");
  }
}

template <typename R, typename T>
std::function<void*(void*)> Locator(T R::*member) {
  return [member](void* record) -> void* { return &(static_cast<R*>(record)->*member); };
}

template <typename R, typename T>
FieldOf<R> Scalar(std::string_view key, FieldType type, T R::*member, Rule rule) {
  Field f;
  f.key = std::string(key);
  f.type = type;
  f.rule = std::move(rule);
  f.locate = Locator(member);
  return {Checked(std::move(f))};
}

}  // namespace schema_detail

template <typename R>
FieldOf<R> Text(std::string_view key, std::string R::*member, Rule rule = Required()) {
  return schema_detail::Scalar(key, FieldType::kText, member, std::move(rule));
}

template <typename R>
FieldOf<R> Integer(std::string_view key, std::int64_t R::*member, Rule rule = Required()) {
  return schema_detail::Scalar(key, FieldType::kInteger, member, std::move(rule));
}

template <typename R>
FieldOf<R> Real(std::string_view key, double R::*member, Rule rule = Required()) {
  return schema_detail::Scalar(key, FieldType::kReal, member, std::move(rule));
}

template <typename R>
FieldOf<R> Boolean(std::string_view key, bool R::*member, Rule rule = Required()) {
  return schema_detail::Scalar(key, FieldType::kBoolean, member, std::move(rule));
}

template <typename R>
FieldOf<R> Duration(std::string_view key, std::chrono::nanoseconds R::*member, Rule rule = Required()) {
  return schema_detail::Scalar(key, FieldType::kDuration, member, std::move(rule));
}

// A list of texts. Required lists that are absent are a type mismatch.
template <typename R>
FieldOf<R> TextList(std::string_view key, std::vector<std::string> R::*member, Rule rule = Required()) {
  return schema_detail::Scalar(key, FieldType::kTextList, member, std::move(rule));
}

// A nested record under `key`. With the default rule an absent section is read as an
// empty mapping (so its defaults apply and its required keys are demanded); an optional
// section that is absent stays empty as a whole.
template <typename R, typename S>
FieldOf<R> Section(std::string_view key, S R::*member, const Schema& schema, Rule rule = Required()) {
  schema_detail::ExpectRecordType<S>(schema, key);
  FieldOf<R> f = schema_detail::Scalar(key, FieldType::kSection, member, std::move(rule));
  f.field.nested = &schema;
  return {schema_detail::Checked(std::move(f.field))};
}

// A list of nested records; key paths inside an element start at the element.
template <typename R, typename S>
FieldOf<R> SectionList(std::string_view key, std::vector<S> R::*member, const Schema& schema,
                       Rule rule = Required()) {
  schema_detail::ExpectRecordType<S>(schema, key);
  FieldOf<R> f = schema_detail::Scalar(key, FieldType::kSectionList, member, std::move(rule));
  f.field.nested = &schema;
  f.field.resize_list = [](void* list, std::size_t size) {
    static_cast<std::vector<S>*>(list)->resize(size);
  };
  f.field.element_of_list = [](void* list, std::size_t i) -> void* {
    return &(*static_cast<std::vector<S>*>(list))[i];
  };
  return {schema_detail::Checked(std::move(f.field))};
}

// The base record `Base` of `Outer`, whose keys are read from the same mapping as the
// outer record's. A key named `name` in that mapping is rejected.
template <typename Outer, typename Base>
FieldOf<Outer> Embedded(std::string_view name, const Schema& schema) {
  static_assert(std::is_base_of_v<Base, Outer>, "an embedded record is a base of the outer record");
  schema_detail::ExpectRecordType<Base>(schema, name);
  Field f;
  f.key = std::string(name);
  f.type = FieldType::kEmbedded;
  f.nested = &schema;
  f.locate = [](void* record) -> void* { return static_cast<Base*>(static_cast<Outer*>(record)); };
  return {schema_detail::Checked(std::move(f))};
}

}  // namespace vantor::config

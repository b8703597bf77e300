/*
 * Walks a schema and a configuration tree side by side and writes converted values into a record
 * through untyped pointers. For each field the key is looked up, then the value is either stored
 * after checks or, when the key is absent, handled by the field's presence rule. Sections,
 * embedded records and lists of sections lead back into the same walk with a nested schema. The
 * field type alone decides what a target pointer is cast to, so schema and record must agree. The
 * first error ends the walk and is passed up unchanged.
 */
#include "lib/config/loader.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/print.h"
#include "lib/config/duration.h"
#include "lib/config/jsonreader.h"
#include "lib/config/numbers.h"

namespace vantor::config {
namespace {

using Presence = Rule::Presence;

// Top-level keys stand alone, since the starting path is empty; below that, "server" and "port"
// give "server.port".
std::string ChildPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string child;
  child.reserve(path.size() + 1 + key.size());
  child.append(path).push_back('.');
  child.append(key);
  return child;
}

Error TypeMismatch(const std::string& path) {
  return Error(Sprintf("error: type mismatch for field %s", path));
}

// Declared ahead because the walk is mutually recursive: the list, absent and present cases all
// call back into it for nested schemas.
Error RecordFrom(const Node& mapping, const Schema& schema, void* record, const std::string& path);

// Elements that are null leave an empty element; a list of nothing but nulls stays empty.
Error FillList(const Node& list, const Field& field, void* target, const std::string& path) {
  const auto& items = list.items();
  bool any = false;
  if (field.type == FieldType::kTextList) {
    // Collected aside and moved into the target at the end, so a bad element leaves the record's
    // list as it was. The section branch below works in place instead.
    std::vector<std::string> texts(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Node& item = *items[i];
      if (item.IsNull()) continue;
      // Numbers are accepted as their literal text, so [1, "a"] gives "1" and "a".
      if (item.kind() != Node::Kind::kText && item.kind() != Node::Kind::kNumber)
        return Error("type mismatch");
      texts[i] = item.text();
      any = true;
    }
    // [null, "a"] keeps two elements, the first empty, while [null, null] ends as an empty list.
    if (!any) texts.clear();
    *static_cast<std::vector<std::string>*>(target) = std::move(texts);
    return {};
  }
  // The list gets its full length first, because elements are then addressed by index and filled
  // in place.
  field.resize_list(target, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Node& item = *items[i];
    if (item.IsNull()) continue;
    if (!item.IsMapping()) return Error(Sprintf("error: type mismatch for field %s[%d]", path, i));
    // The path starts afresh inside an element, so an error there names the key relative to the
    // element, without the list's name or index.
    if (Error err = RecordFrom(item, *field.nested, field.element_of_list(target, i), "")) return err;
    any = true;
  }
  if (!any) field.resize_list(target, 0);
  return {};
}

// A list given as the text of a JSON array.
Error FillListFromText(const std::string& text, const Field& field, void* target, const std::string& path) {
  // The parsed tree is owned by this local and must outlive the call that reads from it. The text
  // "null" gives an empty list.
  Result<NodePtr> list = ReadJsonArray(text);
  if (!list.ok()) return list.error();
  return FillList(*list.value(), field, target, path);
}

// The target must point to a 64-bit integer, and it is written only after the whole text has
// converted.
Error StoreInteger(std::string_view text, void* target) {
  Result<std::int64_t> value = ParseInteger(text);
  if (!value.ok()) return value.error();
  *static_cast<std::int64_t*>(target) = value.value();
  return {};
}

Error StoreReal(std::string_view text, void* target) {
  Result<double> value = ParseReal(text);
  if (!value.ok()) return value.error();
  *static_cast<double*>(target) = value.value();
  return {};
}

Error StoreDuration(std::string_view text, void* target) {
  Result<std::chrono::nanoseconds> value = ParseDuration(text);
  if (!value.ok()) return value.error();
  *static_cast<std::chrono::nanoseconds*>(target) = value.value();
  return {};
}

// Accepts "1" and "true" in any letter case; every other text, such as "yes", means false rather
// than an error.
bool DefaultIsTrue(std::string_view text) {
  if (text == "1") return true;
  // The length is compared first because std::equal gets only the start of "true" and would read
  // past its end for a longer text. The cast is needed since std::tolower is undefined for
  // negative values.
  return text.size() == 4 && std::equal(text.begin(), text.end(), "true", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// An absent key with a default: the default text converted to the field's type.
Error FillDefault(const Field& field, void* target, const std::string& path) {
  // The text goes straight to conversion; the rule's options and range are not consulted on this
  // path.
  const std::string& text = field.rule.default_text();
  switch (field.type) {
    case FieldType::kText:
      *static_cast<std::string*>(target) = text;
      return {};
    case FieldType::kInteger:
      return StoreInteger(text, target);
    case FieldType::kReal:
      return StoreReal(text, target);
    case FieldType::kBoolean:
      *static_cast<bool*>(target) = DefaultIsTrue(text);
      return {};
    // A default needs a unit, so "5" fails here, although a plain number 5 in the configuration is
    // taken as nanoseconds.
    case FieldType::kDuration:
      return StoreDuration(text, target);
    case FieldType::kTextList:
      return FillListFromText(text, field, target, path);
    case FieldType::kSection:
    case FieldType::kSectionList:
    case FieldType::kEmbedded:
      break;  // refused when the schema is built
  }
  return {};
}

// Optional and paired fields keep whatever the record already held. A paired field gets here only
// when its partner is absent too, as FillField has already refused half a pair.
Error FillAbsent(const Field& field, void* target, const std::string& path) {
  switch (field.rule.presence()) {
    case Presence::kDefault:
      return FillDefault(field, target, path);
    case Presence::kOptional:
    case Presence::kPaired:
      return {};
    case Presence::kRequired:
      break;
  }
  if (field.type == FieldType::kTextList || field.type == FieldType::kSectionList) return TypeMismatch(path);
  // An absent required section is walked as an empty mapping, so its defaults still apply and a
  // required key inside it is reported with its full path, such as "field server.port is not set".
  // The temporary node lives until the call returns.
  if (field.type == FieldType::kSection) return RecordFrom(*Node::Mapping({}), *field.nested, target, path);
  return Error(Sprintf("field %s is not set", path));
}

// Kind first, then allowed values, then range, then conversion and storage.
Error FillPresent(const Node& value, const Field& field, void* target, const std::string& path) {
  const Rule& rule = field.rule;
  switch (field.type) {
    case FieldType::kText: {
      if (value.kind() != Node::Kind::kText) return TypeMismatch(path);
      const auto& options = rule.options();
      if (!options.empty() && std::find(options.begin(), options.end(), value.text()) == options.end()) {
        return Error(Sprintf("error: value \"%s\" is not defined in options \"%v\"", value.text(), options));
      }
      *static_cast<std::string*>(target) = value.text();
      return {};
    }
    case FieldType::kInteger:
    case FieldType::kReal: {
      if (value.kind() != Node::Kind::kNumber) return TypeMismatch(path);
      if (rule.range()) {
        Result<double> real = ParseReal(value.text());
        // A text that does not parse is let through on purpose, so that the conversion below
        // reports the more precise error. For an integer field, 1.5 can pass the range and then
        // fail as an invalid integer.
        if (real.ok() && !rule.range()->Contains(real.value())) return Error("wrong number range setting");
      }
      return field.type == FieldType::kInteger ? StoreInteger(value.text(), target)
                                               : StoreReal(value.text(), target);
    }
    case FieldType::kBoolean:
      if (value.kind() != Node::Kind::kBoolean) return TypeMismatch(path);
      *static_cast<bool*>(target) = value.boolean();
      return {};
    // Text needs a unit, as in "300ms", while a number is a whole count of nanoseconds: 1500 is
    // 1500 ns and 1.5 is an invalid integer.
    case FieldType::kDuration:
      if (value.kind() == Node::Kind::kText) return StoreDuration(value.text(), target);
      if (value.kind() == Node::Kind::kNumber) {
        Result<std::int64_t> count = ParseInteger(value.text());
        if (!count.ok()) return count.error();
        *static_cast<std::chrono::nanoseconds*>(target) = std::chrono::nanoseconds(count.value());
        return {};
      }
      return TypeMismatch(path);
    case FieldType::kTextList:
    case FieldType::kSectionList:
      if (value.IsList()) return FillList(value, field, target, path);
      // A number arrives as its text, which is then not a JSON array either.
      if (value.kind() == Node::Kind::kText || value.kind() == Node::Kind::kNumber) {
        return FillListFromText(value.text(), field, target, path);
      }
      return TypeMismatch(path);
    case FieldType::kSection:
      if (!value.IsMapping()) return TypeMismatch(path);
      return RecordFrom(value, *field.nested, target, path);
    case FieldType::kEmbedded:
      break;  // handled by the caller
  }
  return {};
}

Error FillField(const Node& mapping, const Field& field, void* record, const std::string& path) {
  if (field.type == FieldType::kEmbedded) {
    // An embedded record reads its keys from the same mapping and path as its parent, so its own
    // name must not appear there as a key, not even with a null value.
    if (mapping.Find(field.key) != nullptr) {
      return Error(Sprintf("fields of %s can't be wrapped inside, because it's anonymous", field.key));
    }
    return RecordFrom(mapping, *field.nested, field.locate(record), path);
  }

  const std::string field_path = ChildPath(path, field.key);
  const Rule& rule = field.rule;
  const Node* value = mapping.Find(field.key);
  // The inequality is true when exactly one of the two keys exists. A null value counts as
  // existing here, so a null beside a real value passes. The message names the enclosing path, not
  // the field's.
  if (rule.presence() == Presence::kPaired &&
      (mapping.Find(rule.paired_with()) != nullptr) != (value != nullptr)) {
    return Error(Sprintf("values for %q and %q should be both provided or both not in %q", rule.paired_with(),
                         field.key, path));
  }
  void* target = field.locate(record);
  if (value == nullptr) return FillAbsent(field, target, field_path);
  // A default does not stand in for an explicit null: only optional and paired fields accept one,
  // and they leave the record untouched.
  if (value->IsNull()) {
    if (rule.presence() == Presence::kOptional || rule.presence() == Presence::kPaired) return {};
    return Error(Sprintf("field %s mustn't be nil", field.key));
  }
  return FillPresent(*value, field, target, field_path);
}

Error RecordFrom(const Node& mapping, const Schema& schema, void* record, const std::string& path) {
  for (const Field& field : schema.fields()) {
    // An empty Error means success and tests as false, so the walk goes on until a field returns a
    // real one.
    if (Error err = FillField(mapping, field, record, path)) return err;
  }
  return {};
}

}  // namespace

Error MapRecord(const Node& mapping, const Schema& schema, void* record) {
  // The recursive walk relies on being given a mapping; nested values are checked before their
  // calls, and this covers the top.
  if (!mapping.IsMapping()) return Error("only map-like configs are supported");
  return RecordFrom(mapping, schema, record, "");
}

}  // namespace vantor::config

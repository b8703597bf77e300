/*
 * Parses range notation, builds rules and refuses field tables that contradict themselves. A rule
 * starts from its presence and gains options or a range through calls on the temporary. Checked
 * then compares the finished rule with the field's type, and the Schema constructor looks for
 * repeated keys across the whole table. Failures go through Malformed, which throws
 * std::logic_error, so a wrong table fails while it is being built.
 */
#include "lib/config/schema.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "lib/config/numbers.h"

namespace vantor::config {
namespace {

[[noreturn]] void Malformed(std::string_view what) { throw std::logic_error(std::string(what)); }

bool IsNumberType(FieldType type) noexcept { return type == FieldType::kInteger || type == FieldType::kReal; }

}  // namespace

NumberRange NumberRange::Parse(std::string_view notation) {
  const std::string text(notation);
  // Three characters is the minimum because "[:]", open on both sides, is the shortest valid
  // range.
  if (notation.size() < 3 || (notation.front() != '[' && notation.front() != '(') ||
      (notation.back() != ']' && notation.back() != ')')) {
    Malformed("malformed range " + text);
  }
  std::string_view inner = notation.substr(1, notation.size() - 2);
  std::size_t colon = inner.find(':');
  if (colon == std::string_view::npos || inner.find(':', colon + 1) != std::string_view::npos) {
    Malformed("malformed range " + text);
  }
  NumberRange range;
  range.low_inclusive_ = notation.front() == '[';
  range.high_inclusive_ = notation.back() == ']';
  auto bound = [&](std::string_view part) -> std::optional<double> {
    if (part.empty()) return std::nullopt;
    Result<double> value = ParseReal(part);
    // NaN must be refused here: it compares false with everything, so it would slip past the order
    // check below and never exclude a value.
    if (!value.ok() || std::isnan(value.value())) Malformed("malformed range " + text);
    return value.value();
  };
  range.low_ = bound(inner.substr(0, colon));
  range.high_ = bound(inner.substr(colon + 1));
  // Equal bounds pass, so "[1:1]" admits exactly 1.
  if (range.low_ && range.high_ && *range.low_ > *range.high_) Malformed("empty range " + text);
  return range;
}

bool NumberRange::Contains(double value) const noexcept {
  // Without this return NaN would fail every comparison below and count as inside.
  if (std::isnan(value)) return false;
  if (low_ && (value < *low_ || (!low_inclusive_ && value == *low_))) return false;
  if (high_ && (value > *high_ || (!high_inclusive_ && value == *high_))) return false;
  return true;
}

Rule Rule::Default(std::string_view text) {
  Rule rule(Presence::kDefault);
  rule.argument_ = std::string(text);
  return rule;
}

Rule Rule::PairedWith(std::string_view sibling_key) {
  Rule rule(Presence::kPaired);
  rule.argument_ = std::string(sibling_key);
  return rule;
}

Rule Rule::OneOf(std::initializer_list<std::string_view> values) && {
  options_.assign(values.begin(), values.end());
  return std::move(*this);
}

Rule Rule::InRange(std::string_view notation) && {
  range_ = NumberRange::Parse(notation);
  return std::move(*this);
}

// Sections and section lists come through here twice, first from Scalar while `nested` is still
// null, so a check on `nested` cannot be added here without changing that order.
Field schema_detail::Checked(Field field) {
  const Rule& rule = field.rule;
  const std::string& key = field.key;
  if (key.empty()) Malformed("a field needs a key");
  if (!rule.options().empty() && field.type != FieldType::kText) {
    Malformed("allowed values on field " + key + ", which is not a text");
  }
  if (rule.range() && !IsNumberType(field.type))
    Malformed("range on field " + key + ", which is not a number");
  if (rule.presence() == Rule::Presence::kDefault &&
      (field.type == FieldType::kSection || field.type == FieldType::kSectionList)) {
    Malformed("default on section " + key);
  }
  if (field.type == FieldType::kEmbedded && rule.presence() != Rule::Presence::kRequired) {
    Malformed("rule on embedded record " + key);
  }
  if (rule.presence() == Rule::Presence::kPaired &&
      (rule.paired_with().empty() || rule.paired_with() == key)) {
    Malformed("field " + key + " is paired with no other key");
  }
  return field;
}

Schema::Schema(std::type_index record_type, std::vector<Field> fields)
    : record_type_(record_type), fields_(std::move(fields)) {
  std::set<std::string> keys;
  for (const Field& field : fields_) {
    // The name of an embedded record is not a key to be read, so it does not take part in the
    // duplicate check.
    if (field.type == FieldType::kEmbedded) continue;
    if (!keys.insert(field.key).second) Malformed("key " + field.key + " declared twice");
  }
}

}  // namespace vantor::config

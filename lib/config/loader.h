// The generic loader: maps a configuration tree onto a record by the record's schema.
#pragma once

#include <stdexcept>
#include <typeindex>
#include <typeinfo>

#include "lib/base/error.h"
#include "lib/config/schema.h"
#include "lib/config/tree.h"

namespace vantor::config {

// Fills `record` from `mapping`, going through the schema's fields in order and stopping
// at the first error. The messages name the key path (keys from the top joined by "."):
//   "field %s is not set"                    a required key is absent
//   "field %s mustn't be nil"                null for a key that is not optional (key alone)
//   "error: type mismatch for field %s"      a value of the wrong kind, an absent required list
//   "type mismatch"                          a list element of the wrong kind
//   "error: value \"%s\" is not defined in options \"%v\""
//   "wrong number range setting"
//   "values for %q and %q should be both provided or both not in %q"
//   "fields of %s can't be wrapped inside, because it's anonymous"
// and the number, duration and JSON decoding messages of numbers.h, duration.h and
// jsonreader.h. A list may also be given as the text of a JSON array. Keys that no field
// names are ignored. On error the record may be partly filled.
Error MapRecord(const Node& mapping, const Schema& schema, void* record);

// Typed form: throws std::logic_error when the schema describes another record type.
template <typename R>
Error MapRecord(const Node& mapping, const Schema& schema, R& record) {
  if (schema.record_type() != std::type_index(typeid(R))) {
    throw std::logic_error("schema describes another record type");
  }
  return MapRecord(mapping, schema, static_cast<void*>(&record));
}

}  // namespace vantor::config

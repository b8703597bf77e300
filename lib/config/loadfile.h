// Loading a configuration file: read it, choose the reader by extension, read the tree,
// map it onto the record.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/config/loader.h"
#include "lib/config/schema.h"
#include "lib/config/tree.h"

namespace vantor::config {

// Reads a whole document into a tree whose top is a mapping.
using DocumentReader = Result<NodePtr> (*)(std::string_view text);

// Document readers by file extension (".json", ...), compared exactly.
class ReaderTable final {
 public:
  ReaderTable(std::initializer_list<std::pair<std::string_view, DocumentReader>> readers);
  // The reader for `extension`, or nullptr.
  DocumentReader Find(std::string_view extension) const noexcept;

 private:
  std::vector<std::pair<std::string, DocumentReader>> readers_;
};

// ".json" to the JSON reader, ".yaml" and ".yml" to the YAML reader; built once.
const ReaderTable& StandardReaders();

// The text from the last "." of `path` to its end, searched backwards and stopped by the
// last "/" (not by a backslash); empty when the last "/"-separated element has no ".".
std::string_view FileExtension(std::string_view path) noexcept;

// The whole content of the file, or "open <path>: <reason>" / "read <path>: <reason>"
// with the operating system's reason.
Result<std::string> ReadWholeFile(const std::string& path);

// Reads the file first (so an unreadable file always reports the reading error), then
// looks up the reader by extension ("unrecognized file type: <path>" when there is
// none), reads the tree and maps it onto `record`.
Error LoadFile(const std::string& path, const ReaderTable& readers, const Schema& schema, void* record);

template <typename R>
Error LoadFile(const std::string& path, const ReaderTable& readers, const Schema& schema, R& record) {
  if (schema.record_type() != std::type_index(typeid(R))) {
    throw std::logic_error("schema describes another record type");
  }
  return LoadFile(path, readers, schema, static_cast<void*>(&record));
}

}  // namespace vantor::config

/*
 * Loads a configuration file into a record in four steps: read all bytes, pick a reader by the
 * path's extension, build the tree, and map it with the schema. Each step returns its error at
 * once, so later steps run only on good input. The reader table is passed in, which lets callers
 * support other formats than the standard ones.
 */
#include "lib/config/loadfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/base/print.h"
#include "lib/config/jsonreader.h"
#include "lib/config/yamlreader.h"

namespace vantor::config {
namespace {

// std::unique_ptr does not call its deleter on a null pointer, so a failed open never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

ReaderTable::ReaderTable(std::initializer_list<std::pair<std::string_view, DocumentReader>> readers) {
  for (const auto& [extension, reader] : readers) readers_.emplace_back(std::string(extension), reader);
}

DocumentReader ReaderTable::Find(std::string_view extension) const noexcept {
  // Entries are tried in the order given, so the first of two equal extensions wins.
  for (const auto& [known, reader] : readers_) {
    if (known == extension) return reader;
  }
  return nullptr;
}

const ReaderTable& StandardReaders() {
  static const ReaderTable readers{
      {".json", &ReadJsonDocument},
      {".yaml", &ReadYamlDocument},
      {".yml", &ReadYamlDocument},
  };
  return readers;
}

// "conf.d/app.yaml" gives ".yaml", while "conf.d/app" gives nothing because the scan stops at the
// slash.
std::string_view FileExtension(std::string_view path) noexcept {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Error(Sprintf("open %s: %s", path, std::strerror(errno)));
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, n);
    // A short read means end of file or failure, and only ferror tells them apart. A file of
    // exactly 64 KiB takes a second, empty read to end.
    if (n < sizeof buffer) {
      if (std::ferror(file.get())) return Error(Sprintf("read %s: %s", path, std::strerror(errno)));
      break;
    }
  }
  return content;
}

Error LoadFile(const std::string& path, const ReaderTable& readers, const Schema& schema, void* record) {
  Result<std::string> content = ReadWholeFile(path);
  if (!content.ok()) return content.error();
  DocumentReader reader = readers.Find(FileExtension(path));
  if (reader == nullptr) return Error(Sprintf("unrecognized file type: %s", path));
  Result<NodePtr> tree = reader(content.value());
  if (!tree.ok()) return tree.error();
  return MapRecord(*tree.value(), schema, record);
}

}  // namespace vantor::config

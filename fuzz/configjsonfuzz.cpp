// Fuzz target: the JSON reader and the mapping onto Config.
#include "fuzz/fuzzload.h"
#include "lib/config/jsonreader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vantor::fuzz::FuzzDocument(data, size, vantor::config::ReadJsonDocument);
}

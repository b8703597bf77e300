/*
 * Checks the JSON reader by turning its result into one string: the dumped tree on success, or
 * "error: " and the message on failure. Whole documents go through ReadJsonDocument, which wants
 * an object, and list texts through ReadJsonArray, which wants an array. Since Dump prints numbers
 * bare and texts in quotes, a value of the wrong kind shows up in the comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/config/jsonreader.h"
#include "lib/config/tests/treedump.h"

namespace vantor::config {
namespace {

std::string Read(const std::string& text) {
  auto tree = ReadJsonDocument(text);
  if (!tree.ok()) return "error: " + tree.error().message();
  return Dump(*tree.value());
}

std::string ReadArray(const std::string& text) {
  auto tree = ReadJsonArray(text);
  if (!tree.ok()) return "error: " + tree.error().message();
  return Dump(*tree.value());
}

TEST(JsonReader, KeepsNumberTextAndReadsOnlyTheFirstValue) {
  // Numbers keep their spelling, so 8888.0 is not shortened and the 30-digit integer loses no
  // digits. The garbage after the closing brace is never reached.
  EXPECT_EQ(Read(R"({"Port": 8888.0, "Big": 123456789012345678901234567890, "Exp": -1.5e+3,
                    "List": [1, null, true, "x"], "Nested": {"a": {}}, "Esc": "a\u0041\n"} trailing {garbage)"),
            "{Big:123456789012345678901234567890,Esc:\"aA\n\",Exp:-1.5e+3,List:[1,null,true,\"x\"],"
            "Nested:{a:{}},Port:8888.0}");
  EXPECT_EQ(Read("null"), "{}");
  // The last of two equal keys wins.
  EXPECT_EQ(Read(R"({"a": 1, "a": 2})"), "{a:2}");
}

TEST(JsonReader, FailuresCarryTheWholeTextAndTheReason) {
  // The outer object counts as a level, so 63 arrays inside it make exactly the 64 allowed and one
  // more is refused.
  const std::string deep_ok = R"({"a":)" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_EQ(Read(deep_ok).substr(0, 6), "{a:[[[");
  const std::string too_deep = R"({"a":)" + std::string(64, '[') + std::string(64, ']') + "}";
  // Nothing here is closed, yet the depth error is expected, so the limit has to act during
  // parsing and not on a finished tree.
  const std::string unterminated = R"({"a":)" + std::string(200000, '[');

  // Offsets count bytes from zero. In {"a": 01} the number ends after the 0, so the 1 at offset 7
  // stands where a comma or brace should be.
  const std::pair<std::string, std::string> cases[] = {
      {"", "string: ``, error: `The document is empty at offset 0`"},
      {"  \n", "string: `  \n`, error: `The document is empty at offset 3`"},
      {"[1]", "string: `[1]`, error: `expected an object, found an array`"},
      {"\"text\"", "string: `\"text\"`, error: `expected an object, found a string`"},
      {"12", "string: `12`, error: `expected an object, found a number`"},
      {"true", "string: `true`, error: `expected an object, found a boolean`"},
      {R"({"a": 1)",
       "string: `{\"a\": 1`, error: `Missing a comma or '}' after an object member at offset 7`"},
      {R"({"a": 01})",
       "string: `{\"a\": 01}`, error: `Missing a comma or '}' after an object member at offset 7`"},
      {"{\"a\": \"\xFF\"}", "string: `{\"a\": \"\xFF\"}`, error: `Invalid encoding in string at offset 7`"},
      {"\xEF\xBB\xBF{}", "string: `\xEF\xBB\xBF{}`, error: `Invalid value at offset 0`"},
      {too_deep, "string: `" + too_deep + "`, error: `nesting deeper than 64 levels`"},
      {unterminated, "string: `" + unterminated + "`, error: `nesting deeper than 64 levels`"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Read(text), "error: " + expected) << text.substr(0, 80);
  }
}

TEST(JsonReader, ArrayTexts) {
  EXPECT_EQ(ReadArray(R"(["127.0.0.1:8080", 9090, null])"), "[\"127.0.0.1:8080\",9090,null]");
  EXPECT_EQ(ReadArray("null"), "[]");
  // The reader takes 127.0 as the first value and stops, so an unquoted address is reported as a
  // number and not as bad syntax.
  EXPECT_EQ(ReadArray("127.0.0.1:8080"),
            "error: string: `127.0.0.1:8080`, error: `expected an array, found a number`");
  EXPECT_EQ(ReadArray("host:8080"), "error: string: `host:8080`, error: `Invalid value at offset 0`");
  EXPECT_EQ(ReadArray(R"({"a": 1})"),
            "error: string: `{\"a\": 1}`, error: `expected an array, found an object`");
}

}  // namespace
}  // namespace vantor::config

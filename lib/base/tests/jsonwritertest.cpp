#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "lib/base/jsonwriter.h"

namespace vantor {
namespace {

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"bad\xFFz", R"("bad\ufffdz")"},
      {"trunc\xC3", R"("trunc\ufffd")"},
      {"overlong\xC0\xAF", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
      {std::string_view("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE4\xB8\xAD\xE6\x96\x87 \xEF\xBC\x81\xE1\x80\x80\xEE\x80\x80",
       "\"\xE4\xB8\xAD\xE6\x96\x87 \xEF\xBC\x81\xE1\x80\x80\xEE\x80\x80\""},
      {"\xE4\xB8\xAD\xE4\xB8", "\"\xE4\xB8\xAD\\ufffd\\ufffd\""},
      {"\xE4\xB8\xAD\xE4\xB8\x41", "\"\xE4\xB8\xAD\\ufffd\\ufffdA\""},
      {"\xE4\xB8\xAD\xE0\x80\x80\xE4\xB8\xAD", "\"\xE4\xB8\xAD\\ufffd\\ufffd\\ufffd\xE4\xB8\xAD\""},
      {"\xE4\xB8\xAD\xE2\x80\xA8\xE4\xB8\xAD", "\"\xE4\xB8\xAD\\u2028\xE4\xB8\xAD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  // Long plain runs are scanned in blocks: every case again behind 0..40 plain bytes and
  // before a plain tail, so that what needs escaping falls at every place in a block
  // and sequences cross block edges.
  for (const auto& c : cases) {
    for (std::size_t lead = 0; lead <= 40; ++lead) {
      const std::string head(lead, 'p');
      const std::string tail = "0123456789abcdefXYZ";
      std::string out;
      AppendJsonString(out, head + std::string(c.in) + tail);
      std::string want = "\"" + head + std::string(c.want.substr(1, c.want.size() - 2)) + tail + "\"";
      EXPECT_EQ(out, want) << c.in << " behind " << lead;
    }
  }
}

// The writer into reserved room escapes exactly like the appending one, and the worst
// cases (every byte a six-byte escape) fill the room it is promised and no more: the
// room is its own heap block, so a byte beyond it is caught by the address sanitizer.
TEST(JsonWriter, EscapingIntoReservedRoomMatchesAndStaysWithinIt) {
  const std::string inputs[] = {
      "plain",
      "a\"b\\c\n\r\t\x01",
      "<<<<<<<<<<<<<<<<<<<<",
      "&&&&",
      "\xff\xff\xff\xfe\xc0",
      "\xE2\x80\xA8\xE2\x80\xA9",
      "\x1f\x1f\x1f",
      "caf\xC3\xA9 <x> & \xE2\x82\xAC trunc\xC3",
      std::string(100, '>') + "tail",
      // Pieces between escapes of every length from 1 to 20, between CJK runs.
      "\xE9\xA3\x9F\xE5\x93\x81 a&bc<def>ghij&klmno<pqrstu>vwxyzab&cdefghij<klmnopqrs>tuvwxyzabc&"
      "defghijklmno<pqrstuvwxyzab>cdefghijklmnop&qrstuvwxyzabcdefg<\xE9\xA5\xAE\xE6\x96\x99 Drinks",
  };
  for (const std::string& in : inputs) {
    std::string want;
    AppendJsonEscaped(want, in);
    ASSERT_LE(want.size(), MaxJsonEscapedSize(in.size())) << in;
    auto room = std::make_unique<char[]>(MaxJsonEscapedSize(in.size()));
    char* end = WriteJsonEscaped(room.get(), in);
    EXPECT_EQ(std::string_view(room.get(), static_cast<std::size_t>(end - room.get())), want) << in;
  }
}
TEST(JsonWriter, WritesNestedValuesCompactly) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("s");
  w.String("x");
  w.Key("i");
  w.Int(-42);
  w.Key("u");
  w.Uint(std::numeric_limits<std::uint64_t>::max());
  w.Key("list");
  w.BeginArray();
  w.Double(1.5);
  w.Double(0);
  w.Double(1e21);
  w.Double(1e-7);
  w.Double(123456789.0);
  w.Float(0.1f);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  w.Bool(false);
  w.Key("n");
  w.Null();
  w.Key("raw");
  w.Raw(R"({"k":1})");
  w.EndObject();
  EXPECT_EQ(out, R"({"s":"x","i":-42,"u":18446744073709551615,"list":[1.5,0,1e+21,1e-7,123456789,0.1,{},[]],)"
                 R"("b":false,"n":null,"raw":{"k":1}})");
  EXPECT_FALSE(w.Failed());
}

TEST(JsonWriter, NonFiniteNumbersFail) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  w.Double(1);
  w.Double(std::nan(""));
  w.EndArray();
  EXPECT_TRUE(w.Failed());
  EXPECT_EQ(w.ErrorText(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "[1,null]");
}

}  // namespace
}  // namespace vantor

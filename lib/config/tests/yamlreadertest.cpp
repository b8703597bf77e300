/*
 * Tests YAML input at two levels: ResolvePlainScalar and FormatDecimal on single values, and
 * ReadYamlDocument on whole texts. Results are compared through Dump, where bare and quoted output
 * tells a number or boolean from a text. The two levels differ on nulls: a lone scalar resolves to
 * null, while a null inside a document comes out as an empty text. Error cases compare line and
 * column as well, both counted from one.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/config/numbers.h"
#include "lib/config/tests/treedump.h"
#include "lib/config/yamlreader.h"
#include "lib/config/yamlscalar.h"

namespace vantor::config {
namespace {

std::string Read(const std::string& text) {
  auto tree = ReadYamlDocument(text);
  if (!tree.ok()) return "error: " + tree.error().message();
  return Dump(*tree.value());
}

TEST(YamlScalar, TypesPlainScalarsByYaml11Rules) {
  // Colons make base-60 numbers: 190:20:30 is (190 * 60 + 20) * 60 + 30 = 685230, and 1:60 stays a
  // text because 60 is no valid digit. A leading zero means octal, so 017 is 15 and 08 is a text.
  // Decimal integers keep all digits, but a hexadecimal one above 64 bits passes through a double
  // and is rounded, as 0x1FFFFFFFFFFFFFFFF shows. With 300 hex digits it exceeds even a double and
  // stays a text. 1e400 keeps its exponent form, while 1e-400 becomes 0.
  const std::pair<std::string, std::string> cases[] = {
      // nulls
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "\"nULL\""},
      // booleans
      {"y", "true"},
      {"Y", "true"},
      {"yes", "true"},
      {"Yes", "true"},
      {"YES", "true"},
      {"on", "true"},
      {"On", "true"},
      {"ON", "true"},
      {"true", "true"},
      {"True", "true"},
      {"TRUE", "true"},
      {"n", "false"},
      {"N", "false"},
      {"no", "false"},
      {"NO", "false"},
      {"off", "false"},
      {"OFF", "false"},
      {"false", "false"},
      {"False", "false"},
      {"yES", "\"yES\""},
      {"tRue", "\"tRue\""},
      // integers
      {"0", "0"},
      {"-0", "0"},
      {"+12", "12"},
      {"-12", "-12"},
      {"1_000", "1000"},
      {"1__2", "12"},
      {"0b1010", "10"},
      {"-0b1010", "-10"},
      {"017", "15"},
      {"0o17", "15"},
      {"00", "0"},
      {"0x1F", "31"},
      {"0xff_ff", "65535"},
      {"1:30", "90"},
      {"190:20:30", "685230"},
      {"99999999999999999999", "99999999999999999999"},
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
      {"0x1FFFFFFFFFFFFFFFF", "36893488147419103000"},
      // floats
      {"8888.0", "8888"},
      {"1.5", "1.5"},
      {".5", "0.5"},
      {"-.5", "-0.5"},
      {"5.", "5"},
      {"1e3", "1000"},
      {"1E-3", "0.001"},
      {"6.8523015e+5", "685230.15"},
      {"685_230.15", "685230.15"},
      {"190:20:30.15", "685230.15"},
      {".inf", "inf"},
      {"-.Inf", "-inf"},
      {"+.INF", "inf"},
      {".NaN", "nan"},
      {"1e400", "1e400"},
      {"-1E+400", "-1e+400"},
      {"1e-400", "0"},
      // texts
      {"08", "\"08\""},
      {"0b", "\"0b\""},
      {"0x", "\"0x\""},
      {"0b12", "\"0b12\""},
      {"1:60", "\"1:60\""},
      {"_1", "\"_1\""},
      {"1.2.3", "\"1.2.3\""},
      {".", "\".\""},
      {"1e", "\"1e\""},
      {"e3", "\"e3\""},
      {"-", "\"-\""},
      {"0x" + std::string(300, 'F'), "\"0x" + std::string(300, 'F') + "\""},
      {"-.nan", "\"-.nan\""},
      {"127.0.0.1:8080", "\"127.0.0.1:8080\""},
      {"::1", "\"::1\""},
      {"=", "\"=\""},
  };
  for (const auto& [plain, expected] : cases) {
    EXPECT_EQ(Dump(*ResolvePlainScalar(plain)), expected) << "plain scalar: " << plain;
  }
}

TEST(YamlScalar, FormatDecimalHasNoExponentAndNoTrailingZeros) {
  // Values print with the shortest digits that identify the double, so 0.1 does not show its
  // binary error; zeros fill the place of an exponent.
  EXPECT_EQ(FormatDecimal(8888.0), "8888");
  EXPECT_EQ(FormatDecimal(0.1), "0.1");
  EXPECT_EQ(FormatDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatDecimal(1e-7), "0.0000001");
  EXPECT_EQ(FormatDecimal(-123.456), "-123.456");
  EXPECT_EQ(FormatDecimal(-0.0), "-0");
}

TEST(YamlReader, NormalisesTheDocument) {
  // Keys are resolved like values: "On" becomes true, 1.50 becomes 1.5 and "~" becomes the empty
  // key, which sorts first. Quotes or !!str keep a value a text, while !!int reads even a quoted
  // "0x10" as 16. Of the two Repeated keys the last one wins.
  EXPECT_EQ(
      Read("Port: 8888.0\n"
           "Name: 123\n"
           "On: yes\n"
           "~: null key\n"
           "1.50: float key\n"
           "Quoted: \"8888\"\n"
           "Single: 'yes'\n"
           "Empty:\n"
           "Tilde: ~\n"
           "Tagged: !!str 42\n"
           "TaggedInt: !!int \"0x10\"\n"
           "Block: |\n  two\n  lines\n"
           "List: [1, two, null, [x]]\n"
           "Repeated: 1\n"
           "Repeated: 2\n"),
      "{:\"null key\",1.5:\"float key\",Block:\"two\nlines\n\",Empty:\"\",List:[1,\"two\",\"\",[\"x\"]],"
      "Name:123,Port:8888,Quoted:\"8888\",Repeated:2,Single:\"yes\",Tagged:\"42\",TaggedInt:16,Tilde:\"\","
      "true:true}");
}

TEST(YamlReader, ReadsOnlyTheFirstDocument) { EXPECT_EQ(Read("A: 1\n---\nB: 2\n"), "{A:1}"); }

TEST(YamlReader, AliasesAndMergeKeys) {
  // A mapping's own keys beat merged ones wherever they stand, so A is 9 in "one" and 0 in "many".
  // Within a merge list the earlier mapping wins: B comes from base as 2, not from more as 3.
  EXPECT_EQ(Read("base: &base {A: 1, B: 2}\n"
                 "more: &more {B: 3, C: 4}\n"
                 "copy: *base\n"
                 "one: {<<: *base, A: 9}\n"
                 "many:\n"
                 "  D: 5\n"
                 "  <<: [*base, *more]\n"
                 "  A: 0\n"),
            "{base:{A:1,B:2},copy:{A:1,B:2},many:{A:0,B:2,C:4,D:5},more:{B:3,C:4},one:{A:9,B:2}}");
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(Read("m: &m {A: 1}\nx: {\"<<\": *m}\n"), "{m:{A:1},x:{<<:{A:1}}}");
}

TEST(YamlReader, ReadsUtf16WithByteOrderMark) {
  // The length is passed because the text contains zero bytes, at which a plain C string would
  // end. The literal is split so that the escapes stay apart: "\xFE" would swallow the A as a hex
  // digit, and "\0" followed by 1 would be read as "\01".
  const std::string utf16le(
      "\xFF\xFE"
      "A\0:\0 \0"
      "1\0\n\0",
      12);
  EXPECT_EQ(Read(utf16le), "{A:1}");
}

TEST(YamlReader, RejectsBadDocuments) {
  // The outer mapping is the first level, so 63 lists fill the limit of 64. In the failing case
  // below, "a: " takes three columns and the 64th bracket, at column 67, opens level 65.
  const std::string deep_ok = "a: " + std::string(63, '[') + std::string(63, ']') + "\n";
  EXPECT_EQ(Read(deep_ok).substr(0, 6), "{a:[[[");

  // An empty text and a lone comment hold no mapping and fail like a list or a bare text does. An
  // alias inside its own anchor is refused, since following it would never end.
  const std::pair<std::string, std::string> cases[] = {
      {"", "error: only map-like configs are supported"},
      {"# nothing but a comment\n", "error: only map-like configs are supported"},
      {"- a\n- b\n", "error: only map-like configs are supported"},
      {"just text\n", "error: only map-like configs are supported"},
      {"a: [1, 2\n", "error: yaml: line 2, column 1: end of sequence flow not found"},
      {"a: &x [*x]\n", "error: yaml: line 1, column 8: alias refers to a node that contains it"},
      {"a: *nowhere\n", "error: yaml: line 1, column 4: the referenced anchor is not defined"},
      {"? [a]\n: b\n", "error: yaml: line 1, column 3: a mapping key must be a scalar"},
      {"a: !custom x\n", "error: yaml: line 1, column 4: unsupported tag \"!custom\""},
      {"a: !!int abc\n", "error: yaml: line 1, column 4: cannot read \"abc\" as !!int"},
      {"a: 1\nb: \xFF\n", "error: yaml: line 2, column 4: invalid UTF-8"},
      {"<<: 5\n", "error: yaml: line 1, column 5: a merge key needs a mapping or a list of mappings"},
      {"a: " + std::string(64, '[') + std::string(64, ']') + "\n",
       "error: yaml: line 1, column 67: nesting deeper than 64 levels"},
      {"a: " + std::string(100000, '['), "error: yaml: line 1, column 36: nesting deeper than 64 levels"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Read(text), expected) << text.substr(0, 80);
  }
}

TEST(YamlReader, DeepBlockNestingIsRejectedWithoutExhaustingTheStack) {
  std::string nested;
  for (int i = 0; i < 1000; ++i) nested += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_EQ(Read(nested).substr(0, 42), "error: yaml: line 65, column 65: nesting d");
}

}  // namespace
}  // namespace vantor::config

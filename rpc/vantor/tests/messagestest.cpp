/*
 * Checks how the Vantor messages are written as log text and as JSON, how the getters read a null
 * message, and how string fields are tested for UTF-8. Most cases start as protobuf text format,
 * which ParseReply turns into a ClassifyResp; the rendering is then compared with a literal
 * string. Longer expectations come from test data files through ReadTestData, or from testtree,
 * which builds a tree and renders it independently. Strings with invalid bytes are set on a
 * message directly. The tests share no state, so they can run in any order.
 */
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "lib/rpcclient/messagecheck.h"
#include "rpc/vantor/messages.h"
#include "rpc/vantor/tests/largetree.h"

namespace vantor::rpc {
namespace {

// A text that does not parse fails the test without ending it, so the caller's own comparisons
// still run on whatever message is left.
ClassifyResp ParseReply(const std::string& text_format) {
  ClassifyResp reply;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text_format, &reply)) << text_format;
  return reply;
}

// Takes paths from VANTOR_SOURCE_DIR, or from the working directory when it is unset. Binary mode
// keeps line ends as stored, which byte-for-byte comparison needs. A missing file fails the test
// and yields an empty string.
std::string ReadTestData(const std::string& name) {
  const char* source = std::getenv("VANTOR_SOURCE_DIR");
  std::ifstream in(std::string(source ? source : ".") + "/rpc/vantor/tests/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(MessagesTest, TextRenderingLeavesOutZeroValues) {
  ClassifyReq request;
  EXPECT_EQ(String(request), "");
  request.set_appid("10000");
  EXPECT_EQ(String(request), R"(appid:"10000")");

  // In the last row both strings are raw, so the backslashes reach the text-format parser, which
  // makes real control bytes of them. The rendering must turn them back: byte 1 becomes \001 and
  // byte 127 becomes \177, always three octal digits.
  const struct {
    const char* reply;  // text format
    const char* want;
  } cases[] = {
      {"", ""},
      {"error_status: 0 error_msg: ''", ""},
      {"error_msg: 'ok' error_status: -3", R"(error_msg:"ok" error_status:-3)"},
      {"classify {}", "classify:{}"},
      {"classify { id: 1 pid: 0 name: '食品 & <x>' } classify { pid: 9223372036854775807 }",
       R"(classify:{id:1 name:"食品 & <x>"} classify:{pid:9223372036854775807})"},
      {"classify { good { good { id: 3 } id: 2 } id: 1 }", "classify:{good:{good:{id:3} id:2} id:1}"},
      {R"(error_msg: "q\"b\\n\nr\rt\t\001\177")", R"(error_msg:"q\"b\\n\nr\rt\t\001\177")"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(ParseReply(c.reply)), c.want) << c.reply;

  // Bytes that are not UTF-8 cannot come from a decoded reply but can be set locally.
  ClassifyResp invalid;
  // 0xff never occurs in UTF-8, and 0xc3 needs a continuation byte, which "(" is not, so both
  // become octal escapes (377 and 303). The last three bytes are a valid U+2028 and pass
  // unchanged, unlike in JSON.
  invalid.set_error_msg("a\xff\xc3(z\xe2\x80\xa8");
  EXPECT_EQ(String(invalid), "error_msg:\"a\\377\\303(z\xe2\x80\xa8\"");
}

TEST(MessagesTest, JsonRenderingUsesFieldNamesAndOmitsZeroValues) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show. Children are written before the id, whatever order the input has.
  const struct {
    const char* reply;  // text format
    const char* want;
  } cases[] = {
      {"", "{}"},
      {"error_msg: '' error_status: 0", "{}"},
      {"error_msg: 'm' error_status: 7", R"({"error_msg":"m","error_status":7})"},
      {"classify {}", R"({"classify":[{}]})"},
      {"classify { id: 0 pid: 0 name: 'leaf' }", R"({"classify":[{"name":"leaf"}]})"},
      {"classify { id: 9007199254740993 pid: -9223372036854775808 good { id: 1 pid: 9007199254740993 } }",
       R"({"classify":[{"good":[{"id":1,"pid":9007199254740993}],"id":9007199254740993,)"
       R"("pid":-9223372036854775808}]})"},
      {"error_msg: 'a<b>&c\u2028d\u2029'", R"({"error_msg":"a\u003cb\u003e\u0026c\u2028d\u2029"})"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    AppendJson(out, ParseReply(c.reply));
    EXPECT_EQ(out, std::string("prefix:") + c.want) << c.reply;
  }

  // Numbers of every length (a power of ten and the nines below it), both signs, and the
  // extremes, written as their decimal text.
  std::vector<std::int64_t> values = {std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min()};
  std::int64_t power = 1;  // 10^(digits - 1)
  for (int digits = 1; digits <= 19; ++digits) {
    // Three digits give 100, 99 and 107. One digit gives 1, 0 and 8, and so covers the id that is
    // left out.
    for (std::int64_t value : {power, power - 1, power + 7}) {
      values.push_back(value);
      values.push_back(-value);
    }
    // Stops at 10^18, since 10^19 does not fit in a signed 64-bit integer.
    if (digits < 19) power *= 10;
  }
  for (std::int64_t value : values) {
    ClassifyResp reply;
    reply.add_classify()->set_id(value);
    // Gives pid a different length from id, and zero for the values 8, 9 and 10, so each field is
    // also left out while the other is present.
    reply.mutable_classify(0)->set_pid(value / 7 - 1);
    std::string out;
    AppendJson(out, reply);
    std::string want;
    if (value != 0) want += "\"id\":" + std::to_string(value);
    if (value / 7 - 1 != 0) want += (want.empty() ? "" : ",") + ("\"pid\":" + std::to_string(value / 7 - 1));
    want = "{\"classify\":[{" + want + "}]}";
    EXPECT_EQ(out, want);
  }

  ClassifyResp invalid;
  invalid.set_error_msg("x\xffy");
  std::string out;
  AppendJson(out, invalid);
  EXPECT_EQ(out, R"({"error_msg":"x\ufffdy"})");
}

// The tree the load benchmark's backend serves, with the reply body of the reference
// gateway captured byte for byte.
TEST(MessagesTest, JsonRenderingMatchesReferenceReply) {
  const ClassifyResp tree = ParseReply(ReadTestData("benchtree.textproto"));
  std::string envelope = R"({"error_code":1,"error_msg":"","data":)";
  AppendJson(envelope, tree);
  envelope.push_back('}');
  EXPECT_EQ(envelope, ReadTestData("benchreply.json"));

  // The size hint covers the few escapes of such a tree, and not much more.
  std::string data;
  AppendJson(data, tree);
  EXPECT_GE(JsonSizeHint(tree), data.size());
  EXPECT_LE(JsonSizeHint(tree), data.size() + data.size() / 10);
}

// Large generated trees against a plain rendering of their own: the writer's room-making
// per node, growth past the size hint (long runs of escaped "<"), every kind of field.
TEST(MessagesTest, JsonOfLargeTreesMatchesAPlainRendering) {
  // The node count doubles as the seed, so a failing size can be generated again exactly.
  for (const std::size_t nodes : {1, 300, 12000}) {
    SCOPED_TRACE(nodes);
    const ClassifyResp tree = testtree::Generate(nodes, nodes);
    const std::string want = testtree::ReferenceJson(tree);

    std::string out = "prefix:";
    AppendJson(out, tree);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both renderings in full.
    EXPECT_TRUE(out == "prefix:" + want);

    // Within an envelope, sized too small up front.
    std::string envelope;
    JsonWriter writer(envelope);
    writer.BeginObject();
    writer.Key("data");
    WriteJson(writer, tree, 16);
    writer.EndObject();
    EXPECT_TRUE(envelope == "{\"data\":" + want + "}");
  }
}

TEST(MessagesTest, AccessorsReadAbsentMessagesAsZero) {
  EXPECT_EQ(GetAppid(nullptr), "");
  EXPECT_EQ(GetId(nullptr), 0);
  EXPECT_EQ(GetName(nullptr), "");
  EXPECT_EQ(GetPid(nullptr), 0);
  EXPECT_TRUE(GetGood(nullptr).empty());
  EXPECT_EQ(GetErrorMsg(nullptr), "");
  EXPECT_EQ(GetErrorStatus(nullptr), 0);
  EXPECT_TRUE(GetClassify(nullptr).empty());

  const ClassifyResp reply =
      ParseReply("error_msg: 'e' error_status: 4 classify { id: 5 name: 'n' pid: 6 good {} }");
  EXPECT_EQ(GetErrorMsg(&reply), "e");
  EXPECT_EQ(GetErrorStatus(&reply), 4);
  ASSERT_EQ(GetClassify(&reply).size(), 1);
  const Classify& node = GetClassify(&reply)[0];
  EXPECT_EQ(GetId(&node), 5);
  EXPECT_EQ(GetName(&node), "n");
  EXPECT_EQ(GetPid(&node), 6);
  EXPECT_EQ(GetGood(&node).size(), 1);
}

TEST(MessagesTest, TextFieldsMustBeUtf8AtAnyDepth) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The invalid rows are a byte UTF-8 never uses, a three-byte sequence without its last byte, "/"
  // (0x2f) stretched to two bytes, and the encoding of U+D800.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII and multi-byte", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", true},
      {"stray byte", "a\xff", false},
      {"cut sequence", "\xe2\x80", false},
      {"overlong form", "\xc0\xaf", false},
      {"surrogate half", "\xed\xa0\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassifyReq request;
    request.set_appid(c.text);
    EXPECT_EQ(rpcclient::StringFieldsAreUtf8(request), c.valid);
    // In a repeated message inside a repeated message.
    ClassifyResp reply = ParseReply("error_msg: 'ok' classify { name: 'a' } classify { good { name: 'b' } }");
    // The node sits three levels down under the second top node, and all other names are valid, so
    // only c.text decides the result.
    reply.mutable_classify(1)->mutable_good(0)->add_good()->set_name(c.text);
    EXPECT_EQ(rpcclient::StringFieldsAreUtf8(reply), c.valid);
  }
}

}  // namespace
}  // namespace vantor::rpc

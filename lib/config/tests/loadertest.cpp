// The generic rules of the loader on small records. The gateway's own table is tested
// with whole files in api/tests/configtest.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/config/jsonreader.h"
#include "lib/config/loader.h"
#include "lib/config/loadfile.h"
#include "lib/config/schema.h"

namespace vantor::config {
namespace {

// The element type of Record::Items. Weight starts at 0 while its schema default is 1, so a test
// can tell a defaulted element from an untouched one.
struct Item {
  std::string Name;
  std::int64_t Weight = 0;
};

// The initial values differ from the defaults in RecordSchema, so a default that was not applied
// is visible.
struct Record {
  double Ratio = 0;
  double Open = 0;
  std::vector<Item> Items;
  std::vector<std::string> Tags;
  std::chrono::nanoseconds Wait{0};
  bool Flag = false;
};

const Schema& ItemSchema() {
  static const Schema schema = Schema::Of<Item>({
      Text("Name", &Item::Name),
      Integer("Weight", &Item::Weight, Default("1")),
  });
  return schema;
}

// Defaults are written as text and converted by the loader, hence the JSON array for Tags and the
// upper-case TRUE for Flag. ItemSchema is held by reference and must outlive this table, which its
// function-local static ensures.
const Schema& RecordSchema() {
  static const Schema schema = Schema::Of<Record>({
      Real("Ratio", &Record::Ratio, Default("0.5").InRange("(0:1]")),
      Real("Open", &Record::Open, Optional().InRange("[-1:)")),
      SectionList("Items", &Record::Items, ItemSchema(), Optional()),
      TextList("Tags", &Record::Tags, Default(R"(["a", "b"])")),
      Duration("Wait", &Record::Wait, Default("1m30s")),
      Boolean("Flag", &Record::Flag, Default("TRUE")),
  });
  return schema;
}

// Runs both stages, reading and mapping. An error from the reader is returned unchanged, so the
// tables below mix reader and loader messages. An Error tests true when something failed, which is
// why successful loads are wrapped in ASSERT_FALSE.
Error Load(const std::string& json, Record& record) {
  auto tree = ReadJsonDocument(json);
  if (!tree.ok()) return tree.error();
  return MapRecord(*tree.value(), RecordSchema(), record);
}

TEST(Loader, DefaultsAreConvertedToTheFieldType) {
  Record r;
  ASSERT_FALSE(Load("{}", r));
  EXPECT_EQ(r.Ratio, 0.5);
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Wait, std::chrono::seconds(90));
  EXPECT_TRUE(r.Flag);
  EXPECT_TRUE(r.Items.empty());
}

TEST(Loader, RangesAndReals) {
  // An empty expected message means success. Ratio uses "(0:1]", so 0 is refused and 1 accepted.
  // Open uses "[-1:)", so -1 is accepted and 1e300 meets no upper bound. A quoted "0.5" is a type
  // mismatch even though the default for the same field is given as text.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"Ratio": 1})", ""},
      {R"({"Ratio": 0.000001})", ""},
      {R"({"Ratio": 0})", "wrong number range setting"},
      {R"({"Ratio": 1.0000001})", "wrong number range setting"},
      // The JSON decoder refuses numbers beyond the double range, whatever the field.
      {R"({"Ratio": 1e400})",
       "string: `{\"Ratio\": 1e400}`, error: `Number too big to be stored in double at offset 10`"},
      {R"({"Open": 1e300})", ""},
      {R"({"Open": -1})", ""},
      {R"({"Open": -1.5})", "wrong number range setting"},
      {R"({"Ratio": "0.5"})", "error: type mismatch for field Ratio"},
  };
  for (const auto& [json, expected] : cases) {
    Record r;
    EXPECT_EQ(Load(json, r).message(), expected) << json;
  }
}

TEST(Loader, ListsOfSectionsAndTheirElements) {
  Record r;
  // A null between real elements keeps its place, so the list still has three items. In Tags the
  // null becomes an empty text and the number 5 becomes "5".
  ASSERT_FALSE(
      Load(R"({"Items": [{"Name": "x"}, null, {"Name": "y", "Weight": 3}], "Tags": [null, "t", 5]})", r));
  ASSERT_EQ(r.Items.size(), 3u);
  EXPECT_EQ(r.Items[0].Name, "x");
  EXPECT_EQ(r.Items[0].Weight, 1);
  EXPECT_EQ(r.Items[1].Name, "") << "a null element stays empty, without defaults";
  EXPECT_EQ(r.Items[2].Weight, 3);
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"", "t", "5"}));

  // A list holding nothing but nulls is read as empty, unlike the mixed list above, where the null
  // takes a slot.
  Record all_null;
  ASSERT_FALSE(Load(R"({"Items": [null, null], "Tags": [null]})", all_null));
  EXPECT_TRUE(all_null.Items.empty());
  EXPECT_TRUE(all_null.Tags.empty());

  // A text in place of a list is itself parsed as a JSON array.
  Record from_text;
  ASSERT_FALSE(Load(R"({"Items": "[{\"Name\": \"z\"}]"})", from_text));
  ASSERT_EQ(from_text.Items.size(), 1u);
  EXPECT_EQ(from_text.Items[0].Name, "z");

  // Paths inside an element start at that element, so the missing Name is reported without
  // "Items[0]", while an element of the wrong kind is named by its index. Tags given as 5 goes
  // through the array reader as the text "5" and fails there, whereas true is refused at once. An
  // explicit null for Flag is an error: its default covers an absent key, not a null.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"Items": [{"Weight": 2}]})", "field Name is not set"},
      {R"({"Items": ["x"]})", "error: type mismatch for field Items[0]"},
      {R"({"Items": [{"Name": "a"}, 5]})", "error: type mismatch for field Items[1]"},
      {R"({"Items": {"Name": "a"}})", "error: type mismatch for field Items"},
      {R"({"Tags": [true]})", "type mismatch"},
      {R"({"Tags": [["nested"]]})", "type mismatch"},
      {R"({"Tags": true})", "error: type mismatch for field Tags"},
      {R"({"Tags": 5})", "string: `5`, error: `expected an array, found a number`"},
      {R"({"Wait": 1.5})", "invalid integer \"1.5\""},
      {R"({"Wait": [1]})", "error: type mismatch for field Wait"},
      {R"({"Flag": 1})", "error: type mismatch for field Flag"},
      {R"({"Flag": null})", "field Flag mustn't be nil"},
  };
  for (const auto& [json, expected] : failures) {
    Record failed;
    EXPECT_EQ(Load(json, failed).message(), expected) << json;
  }
}

TEST(Schema, RejectsContradictoryTables) {
  // Text and numbers take different checks: a range needs a number type and allowed values need a
  // text. These throw when the single field is built, before any Schema exists.
  EXPECT_THROW(Text("A", &Item::Name, Default("x").InRange("[0:1]")), std::logic_error);
  EXPECT_THROW(Integer("A", &Item::Weight, Optional().OneOf({"1"})), std::logic_error);
  EXPECT_THROW(Integer("A", &Item::Weight, Optional().InRange("0:1")), std::logic_error);
  EXPECT_THROW(Integer("A", &Item::Weight, Optional().InRange("[2:1]")), std::logic_error);
  EXPECT_THROW(SectionList("A", &Record::Items, ItemSchema(), Default("[]")), std::logic_error);
  // RecordSchema describes Record while the list holds Item, so the comparison of type indexes
  // throws. The compiler cannot catch this, as both schemas have the same C++ type.
  EXPECT_THROW(SectionList("A", &Record::Items, RecordSchema()), std::logic_error);
  EXPECT_THROW(Text("A", &Item::Name, PairedWith("A")), std::logic_error);
  // Both fields are valid alone; the repeated key is found only when the Schema constructor sees
  // them together.
  EXPECT_THROW(Schema::Of<Item>({Text("A", &Item::Name), Text("A", &Item::Name)}), std::logic_error);
}

TEST(NumberRange, BoundsAreInclusiveOrExclusive) {
  NumberRange closed = NumberRange::Parse("[0:1000]");
  EXPECT_TRUE(closed.Contains(0));
  EXPECT_TRUE(closed.Contains(1000));
  EXPECT_FALSE(closed.Contains(-0.5));
  EXPECT_FALSE(closed.Contains(1000.5));
  NumberRange open = NumberRange::Parse("(0:)");
  EXPECT_FALSE(open.Contains(0));
  EXPECT_TRUE(open.Contains(1e300));
  EXPECT_FALSE(open.Contains(std::nan("")));
}

TEST(LoadFile, ExtensionRule) {
  // The extension starts at the last dot after the last slash, so "a.b/c" has none. A backslash
  // does not separate directories, which gives ".b\c", and letter case is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"etc/vantor.yaml", ".yaml"},
      {"a.b/c", ""},
      {"a.b\\c", ".b\\c"},
      {"archive.tar.json", ".json"},
      {"noext", ""},
      {".yml", ".yml"},
      {"dir.d/", ""},
      {"x.YAML", ".YAML"},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(FileExtension(path), extension) << path;
  EXPECT_NE(StandardReaders().Find(".json"), nullptr);
  EXPECT_NE(StandardReaders().Find(".yml"), nullptr);
  // Lookup is case-sensitive, so a file named x.YAML has no reader.
  EXPECT_EQ(StandardReaders().Find(".YAML"), nullptr);
}

TEST(LoadFile, ReadsTheFileBeforeLookingAtTheExtension) {
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("loadfiletest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string missing = (dir / "missing.txt").string();
  const std::string text_file = (dir / "present.txt").string();
  // The temporary stream closes at the end of the statement, so the content is on disk before
  // LoadFile opens it.
  std::ofstream(text_file) << "{}";
  Record r;
  // The .txt extension has no reader either, so getting the open error proves that the file is
  // accessed first.
  EXPECT_EQ(LoadFile(missing, StandardReaders(), RecordSchema(), r).message(),
            "open " + missing + ": No such file or directory");
  // A directory can be opened for reading on Linux, and the failure comes from the read that
  // follows.
  EXPECT_EQ(LoadFile(dir.string(), StandardReaders(), RecordSchema(), r).message(),
            "read " + dir.string() + ": Is a directory");
  // The content is valid JSON, but the reader is chosen by extension and not by looking at the
  // text.
  EXPECT_EQ(LoadFile(text_file, StandardReaders(), RecordSchema(), r).message(),
            "unrecognized file type: " + text_file);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantor::config

/*
 * Checks two ways of building text: Print joins values in their default forms, and Sprintf follows
 * the verbs of a format string. The local Point and Named types show how a type of one's own takes
 * part, through free append functions beside it or through a String() member.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "lib/base/print.h"

namespace vantor {
namespace {

struct Point {
  int x;
  int y;
};
// The " " passed here counts as text, so no second blank is added around it and Point{1, 2} gives
// "{1 2}".
void AppendText(std::string& out, const Point& p) { AppendPrint(out, "{", p.x, " ", p.y, "}"); }
// The form expected for %+v, while %v uses the plain one.
void AppendTextWithNames(std::string& out, const Point& p) { out += Sprintf("{x:%d y:%d}", p.x, p.y); }

struct Named {
  std::string String() const { return "named"; }
};

TEST(Print, BlankOnlyBetweenTwoNonTextValues) {
  EXPECT_EQ(Print("a", "b"), "ab");
  EXPECT_EQ(Print(1, 2), "1 2");
  // Of the four neighbouring pairs only 1 and 2 are both non-text, so theirs is the one blank.
  EXPECT_EQ(Print("a", 1, 2, "b", 3), "a1 2b3");
  // A char counts as text, so 'z' and true touch; a bool does not, so true and 1.5 are parted.
  EXPECT_EQ(Print(std::string("x"), std::string_view("y"), 'z', true, 1.5), "xyztrue 1.5");
  EXPECT_EQ(Print(Error("boom"), 7), "boom 7");
  EXPECT_EQ(Print(), "");
}

TEST(Print, DefaultTextForms) {
  int value = 0;
  const int* null = nullptr;
  EXPECT_EQ(Print(-3, 42u, false), "-3 42 false");
  // The float 0.1f must print with the digits a float needs, not those of the double it widens to.
  EXPECT_EQ(Print(0.1, 1e21, 1e-7, 100.0, 0.1f), "0.1 1e+21 1e-7 100 0.1");
  EXPECT_EQ(Print(Error()), "<nil>");
  EXPECT_EQ(Print(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(Print(std::optional<int>()), "<nil>");
  EXPECT_EQ(Print(std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Print(std::map<std::string, int>{{"a", 1}, {"b", 2}}), "map[a:1 b:2]");
  EXPECT_EQ(Print(std::pair<std::string, int>{"k", 9}), "{k 9}");
  EXPECT_EQ(Print(Point{1, 2}), "{1 2}");
  EXPECT_EQ(Print(Named{}), "named");
  EXPECT_EQ(Print(null), "<nil>");
  // The address differs from run to run, so just its prefix is compared.
  EXPECT_EQ(Print(&value).substr(0, 2), "0x");
}

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  // A mismatch of verbs and arguments shows up in the text instead of failing: a missing argument
  // gives "%!d(MISSING)", and left-over ones are listed after EXTRA.
  const Case cases[] = {
      {Sprintf("Starting server at %s:%d...\n", "0.0.0.0", 8888), "Starting server at 0.0.0.0:8888...\n"},
      {Sprintf("%.1fms", 1523.66f), "1523.7ms"},
      {Sprintf("%.2f|%f|%e", 2.0 / 3, 1.5, 1234.5), "0.67|1.500000|1.234500e+03"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v %v", 0.1f, 0.1), "0.1 0.1"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%q", "a\"b\n\x01\xff"), R"("a\"b\n\x01\xff")"},
      {Sprintf("%q %c %d", 'x', 65, 'A'), "'x' A 65"},
      {Sprintf("%v %+v", Point{1, 2}, Point{1, 2}), "{1 2} {x:1 y:2}"},
      {Sprintf("%s", Error("failed")), "failed"},
      {Sprintf("%5d|%-5d|%05d|%+d|%5s|%-3s|%.2s", 42, 42, -42, 42, "ab", "ab", "abcdef"),
       "   42|42   |-0042|+42|   ab|ab |ab"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x", 2), "1%!(EXTRA x, 2)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%d", std::string("text")), "text"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vantor

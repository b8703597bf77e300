/*
 * Checks three pieces of HTTP header and body handling in memory, without a socket: the spelling
 * header names are stored under, the map that holds them, and the guess of a content type from a
 * body's first bytes. The parser test joins the first two by feeding a raw request head and
 * reading the names back from the map it filled.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <utility>
#include <vector>

#include "lib/httpserver/headermap.h"
#include "lib/httpserver/requestparser.h"
#include "lib/httpserver/sniff.h"

namespace vantor::httpserver {
namespace {

TEST(HeaderMap, CanonicalNames) {
  // A letter is raised at the start and after each hyphen, and the others are lowered, so "appId"
  // gives "Appid"; an underscore starts no new word. A name holding a space or a non-ASCII byte
  // comes back unchanged, even its "-x".
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"appId", "Appid"},
      {"APPID", "Appid"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"-a", "-A"},
      {"a--b", "A--B"},
      {"user_agent", "User_agent"},
      {"Content-Type", "Content-Type"},
      {"x!y~z", "X!y~z"},
      {"bad name", "bad name"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// A request's header names are stored canonical whatever their case: names the parser
// recognises (some usually spelt otherwise, as "WWW-Authenticate" or "TE") as well as
// the others.
TEST(HeaderMap, RequestHeaderNamesAreStoredCanonical) {
  RequestHead head;
  RequestParser parser(head);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: h\r\nuser-agent: a\r\nWWW-AUTHENTICATE: b\r\nte: c\r\n"
      "cOnTeNt-TyPe: d\r\nx-custom-NAME: e\r\nappId: f\r\nETag: g\r\nContent-MD5: h\r\n\r\n";
  boost::beast::error_code ec;
  parser.Feed(boost::asio::buffer(request), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The blank line ending the request completes the head; a partly read one would make the
  // comparison below meaningless.
  ASSERT_TRUE(parser.is_header_done());
  std::vector<std::pair<std::string, std::string>> got(head.header.begin(), head.header.end());
  // Nine fields are sent but eight are expected, in order of arrival: Host is not kept in the map.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"User-Agent", "a"},   {"Www-Authenticate", "b"}, {"Te", "c"},
      {"Content-Type", "d"}, {"X-Custom-Name", "e"},    {"Appid", "f"},
      {"Etag", "g"},         {"Content-Md5", "h"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(head.header.Get("www-authenticate"), "b");
}

TEST(HeaderMap, KeepsRepeatedValuesInOrderAndReusesStorage) {
  HeaderMap map;
  map.Add("appid", "1");
  map.Add("Other", "x");
  map.Add("APPID", "2");
  EXPECT_EQ(map.Count("appId"), 2u);
  EXPECT_EQ(map.Get("AppId"), "1");
  EXPECT_EQ(map.Values("appid"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(map.begin()->first, "Appid");

  // Set replaces both earlier values, "1" and "2", with one and leaves other names alone.
  map.Set("appid", "3");
  EXPECT_EQ(map.Values("Appid"), (std::vector<std::string_view>{"3"}));
  EXPECT_EQ(map.Get("other"), "x");
  map.Del("OTHER");
  EXPECT_FALSE(map.Has("Other"));
  EXPECT_EQ(map.Size(), 1u);

  map.Clear();
  EXPECT_TRUE(map.Empty());
  // An absent name reads as an empty string, so Get alone cannot tell it from an empty value; Has
  // can.
  EXPECT_EQ(map.Get("Appid"), "");
  map.Add("k", "v");
  EXPECT_EQ(map.Get("K"), "v");
}

TEST(Sniff, DetectsCommonContent) {
  // Explicit lengths keep the NUL bytes that would otherwise end the literal. "<p>" counts as HTML
  // but "<pre>" does not, since a tag name must match whole.
  const std::pair<std::string, std::string> cases[] = {
      {"Request Timeout", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"<p>hello", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {std::string("\xef\xbb\xbfhi", 5), "text/plain; charset=utf-8"},
      {std::string("\xfe\xff\x00h", 4), "text/plain; charset=utf-16be"},
      {std::string("ab\0"
                   "cd",
                   5),
       "application/octet-stream"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp42isom",
                   24),
       "video/mp4"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(DetectContentType(data), want) << data;
}

}  // namespace
}  // namespace vantor::httpserver

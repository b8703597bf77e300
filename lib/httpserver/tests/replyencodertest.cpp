/*
 * Checks the exact bytes of a reply's head and how the encoder decides where the body ends. One
 * table drives a ReplyEncoder through its call order: Reset for the request, WriteStatus with the
 * handler's headers, Frame once the body's size and start are known, EndHead with the close
 * decision, then Head for the result. Each head is compared as one string, so a changed header
 * order fails a row just as a wrong value does.
 */
#include <gtest/gtest.h>

#include "lib/httpserver/replyencoder.h"

namespace vantor::httpserver {
namespace {

// Handed to Frame instead of being read from a clock, so the expected heads stay fixed.
constexpr std::string_view kDate = "Mon, 02 Jan 2006 15:04:05 GMT";

TEST(ReplyEncoder, HeadsByStatusHeadersProtocolAndBody) {
  struct Case {
    const char* name;
    int proto_minor;
    bool head_request;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    // True when body is all there will be, so its size can serve as the length. False means more
    // may follow: without a declared length, a 1.1 reply is then chunked and a 1.0 reply lasts
    // until the close.
    bool final;
    std::string body;
    bool close;
    Framing framing;
    std::string head;
  };
  // The row with a NUL gives std::string an explicit size of 21, because a plain literal would end
  // at the NUL and lose the x after it. CR, LF and NUL each become one space, hence the two spaces
  // before Set-Cookie.
  const Case cases[] = {
      {"whole body gets a length and a sniffed type",
       1,
       false,
       200,
       {},
       true,
       "hello",
       false,
       Framing::kLength,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 5\r\n\r\n"},
      {"empty body: length 0, no type",
       1,
       false,
       200,
       {},
       true,
       "",
       false,
       Framing::kLength,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n"},
      {"streamed to 1.1 is chunked",
       1,
       false,
       200,
       {{"Content-Type", "x/y"}},
       false,
       "abc",
       false,
       Framing::kChunked,
       "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\nDate: " + std::string(kDate) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"streamed to 1.0 runs until the close",
       0,
       false,
       200,
       {{"Content-Type", "x/y"}},
       false,
       "abc",
       true,
       Framing::kUntilClose,
       "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\nDate: " + std::string(kDate) +
           "\r\nConnection: close\r\n\r\n"},
      {"1.0 kept alive says so",
       0,
       false,
       200,
       {{"Date", "d"}},
       true,
       "",
       false,
       Framing::kLength,
       "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"handler's length wins; its Transfer-Encoding goes",
       1,
       false,
       200,
       {{"Content-Length", "10"}, {"Transfer-Encoding", "gzip"}, {"Content-Length", "11"}, {"Date", "d"}},
       false,
       "",
       false,
       Framing::kLength,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: d\r\n\r\n"},
      {"a length that is not a count is dropped",
       1,
       false,
       200,
       {{"Content-Length", "-1"}, {"Date", "d"}},
       true,
       "",
       false,
       Framing::kLength,
       "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Length: 0\r\n\r\n"},
      {"no body and no Content-Length for 204; line breaks and NULs in values are blanked",
       1,
       false,
       204,
       {{"X-A", std::string("a\r\nSet-Cookie: evil\0x", 21)}, {"Content-Length", "3"}, {"Date", "d"}},
       true,
       "",
       false,
       Framing::kNone,
       "HTTP/1.1 204 No Content\r\nX-A: a  Set-Cookie: evil x\r\nDate: d\r\n\r\n"},
      {"HEAD with the body's start: length of the whole",
       1,
       true,
       200,
       {{"Date", "d"}},
       true,
       "<html>",
       false,
       Framing::kLength,
       "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 6\r\n\r\n"},
      {"HEAD without body bytes tells no length",
       1,
       true,
       200,
       {{"Date", "d"}},
       true,
       "",
       false,
       Framing::kNone,
       "HTTP/1.1 200 OK\r\nDate: d\r\n\r\n"},
      {"unknown code; handler's close is not repeated",
       1,
       false,
       599,
       {{"Connection", "keep, Close"}},
       true,
       "",
       true,
       Framing::kLength,
       "HTTP/1.1 599 status code 599\r\nConnection: keep, Close\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    ReplyEncoder encoder;
    encoder.Reset(c.proto_minor, c.head_request);
    HeaderMap header;
    // Order matters for the row with lengths 10 and 11: the first goes out, the second does not.
    for (const auto& [name, value] : c.headers) header.Add(name, value);
    encoder.WriteStatus(c.status, header);
    EXPECT_EQ(encoder.Frame(c.final, c.body.size(), c.body, kDate), c.framing) << c.name;
    encoder.EndHead(c.close);
    EXPECT_EQ(encoder.Head(), c.head) << c.name;
  }

  // Both facts are readable right after WriteStatus, before any framing; -1 means that no length
  // was declared.
  ReplyEncoder encoder;
  encoder.Reset(1, false);
  HeaderMap header;
  header.Add("Connection", "close");
  encoder.WriteStatus(200, header);
  EXPECT_TRUE(encoder.HandlerClose());
  EXPECT_EQ(encoder.DeclaredLength(), -1);

  std::string chunk;
  // Lower-case hex without prefix or padding: 0x1a2b announces 6699 bytes.
  ReplyEncoder::AppendChunkSize(chunk, 0x1a2b);
  EXPECT_EQ(chunk, "1a2b\r\n");
}

}  // namespace
}  // namespace vantor::httpserver

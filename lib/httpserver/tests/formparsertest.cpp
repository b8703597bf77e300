/*
 * Runs the form and JSON body parsers on requests held in memory and compares their error texts
 * and results. MakeRequest wraps a StringBody that hands out the body in small pieces, and
 * RunAwaitable drives the parser's coroutine to its end on an event loop of its own.
 * ParseFormError joins the two and returns the message, empty on success. The FormFiles tests add
 * a worker and a private directory, and wait for the worker's queue before they look at what is
 * left on disk.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "lib/httpserver/formparser.h"
#include "lib/httpserver/jsonbody.h"
#include "lib/testsupport/childprocess.h"

namespace vantor::httpserver {
namespace {

// A body served from memory in small pieces, so parsers see it arrive in parts; with a
// `failure`, reading ends with that error instead of the end of the body.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data, std::size_t step = 7, std::string failure = "")
      : data_(std::move(data)), step_(step), failure_(std::move(failure)) {}
  asio::awaitable<IoResult> Read(std::span<char> buffer) override {
    // A read gives the least of the buffer's room, the step and what is left: 20 bytes with a step
    // of 7 arrive as 7, 7, 6 and then 0, which means the end.
    std::size_t n = std::min({buffer.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    // The failure comes only after all data has been handed out, so a parser has already acted on
    // the body when it sees the error.
    if (n == 0 && !failure_.empty()) co_return IoResult{0, Error(failure_)};
    co_return IoResult{n, Error()};
  }

 private:
  std::string data_;
  std::size_t step_;
  std::string failure_;
  std::size_t pos_ = 0;
};

Request MakeRequest(std::string method, std::string query, std::string content_type, std::string body,
                    std::size_t step = 7, std::string failure = "") {
  auto head = std::make_shared<RequestHead>();
  head->method = std::move(method);
  head->raw_query = std::move(query);
  if (!content_type.empty()) head->header.Add("Content-Type", content_type);
  // The length must be taken before the body is moved into the reader on the next line. It counts
  // the bytes given here, also for bodies that a test cuts short.
  head->content_length = static_cast<std::int64_t>(body.size());
  return Request(head, std::make_shared<StringBody>(std::move(body), step, std::move(failure)), Context());
}

template <typename T>
T RunAwaitable(asio::awaitable<T> work) {
  asio::io_context loop;
  auto done = asio::co_spawn(loop, std::move(work), asio::use_future);
  // Returns when the coroutine has ended, so get() below doesn't block; it rethrows an exception
  // that left the coroutine.
  loop.run();
  return done.get();
}

// Without `out`, the parsed form is a local that goes when this function returns, and the removal
// of its temporary files is queued then. A caller that wants to look at the files has to pass its
// own form.
std::string ParseFormError(Request request, ParsedForm* out = nullptr, FormOptions options = {}) {
  ParsedForm form;
  Error e = RunAwaitable(ParseForm(request, out ? *out : form, options));
  return e.message();
}

std::string Multipart(std::initializer_list<std::string> parts, std::string boundary = "XyZ") {
  // The text before the first boundary and after the closing one belongs to no part, so a parser
  // has to pass over both.
  std::string body = "preamble line\r\n";
  for (const std::string& part : parts) body += "--" + boundary + "\r\n" + part + "\r\n";
  body += "--" + boundary + "--\r\nepilogue";
  return body;
}

TEST(FormParser, QueryAndUrlencodedBodies) {
  FormValues values;
  // The empty piece in "&&" gives no entry, "c" gets an empty value, "=v" an empty name, and the
  // second "a" is kept in its place beside the first.
  ASSERT_FALSE(ParseQuery("a=1&b=x+y%21&&c&=v&a=2", values));
  EXPECT_EQ(values, (FormValues{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"", "v"}, {"a", "2"}}));

  struct Case {
    std::string method, query, type, body, error;
  };
  // The escape errors quote the percent sign with at most two characters after it, so "%4" at the
  // end of the query is quoted as it stands. The first two cases have no Content-Type, which shows
  // that the query is checked without one.
  const Case cases[] = {
      {"POST", "x=%zz", "", "", "invalid URL escape \"%zz\""},
      {"POST", "x=%4", "", "", "invalid URL escape \"%4\""},
      {"GET", "a=1;b=2", "", "", "invalid semicolon separator in query"},
      {"POST", "", "application/x-www-form-urlencoded", "k=%G1", "invalid URL escape \"%G1\""},
      // A body error is reported ahead of a query error.
      {"PUT", "q=%", "application/x-www-form-urlencoded; charset=utf-8", "k=%", "invalid URL escape \"%\""},
      {"POST", "", ";", "", "mime: no media type"},
      {"POST", "", "text/", "", "mime: expected token after slash"},
      {"POST", "", "text/plain; =x", "", "mime: invalid media parameter"},
      // A form type on a method without a form body, or another type: the body is not read.
      {"GET", "", "application/x-www-form-urlencoded", "k=%G1", ""},
      {"POST", "", "application/json", "%%%", ""},
      {"POST", "", "text/plain;", "", ""},
      {"POST", "a=%41", "application/x-www-form-urlencoded", "b=2", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseFormError(MakeRequest(c.method, c.query, c.type, c.body)), c.error)
        << c.query << " " << c.body;

  // With "k=" in front, the body is two bytes over the limit. The step of 64 KiB keeps the number
  // of reads low.
  std::string large = "k=" + std::string(kMaxFormBodyBytes, 'v');
  EXPECT_EQ(ParseFormError(MakeRequest("POST", "", "application/x-www-form-urlencoded", large, 1 << 16)),
            "http: POST too large");
}

TEST(FormParser, MultipartBodies) {
  const std::string value_part = "Content-Disposition: form-data; name=\"field\"\r\n\r\nvalue one";
  // The content holds a line that starts with the boundary but goes on with other text; it must
  // stay content and not end the part.
  const std::string file_part =
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\nContent-Type: "
      "text/plain\r\n\r\n"
      "line 1\r\n--XyZ is not a boundary here\r\nline 3";
  // A part without a name is dropped without an error: the form below has one field and one file
  // from three parts.
  const std::string anonymous = "Content-Type: text/plain\r\n\r\nno name";

  ParsedForm form;
  ASSERT_EQ(ParseFormError(MakeRequest("POST", "", "multipart/form-data; boundary=XyZ",
                                       Multipart({value_part, anonymous, file_part})),
                           &form),
            "");
  ASSERT_TRUE(form.multipart);
  EXPECT_EQ(form.post, (FormValues{{"field", "value one"}}));
  ASSERT_EQ(form.multipart->files.size(), 1u);
  EXPECT_EQ(form.multipart->files[0].content, "line 1\r\n--XyZ is not a boundary here\r\nline 3");
  EXPECT_EQ(form.multipart->files[0].filename, "a.txt");

  struct Case {
    std::string name, type, body, error;
  };
  // Where the body ends decides the message: inside a part's content it is "unexpected EOF", while
  // before a part's headers are complete it is the NextPart error. A lone closing line is a valid
  // form with no parts, and a type other than multipart/form-data leaves the garbage unparsed.
  const Case cases[] = {
      {"no boundary", "multipart/form-data", Multipart({value_part}),
       "no multipart boundary param in Content-Type"},
      {"empty body", "multipart/form-data; boundary=XyZ", "", "multipart: NextPart: EOF"},
      {"no boundary line", "multipart/form-data; boundary=XyZ", "just text\r\n", "multipart: NextPart: EOF"},
      {"cut in a part", "multipart/form-data; boundary=XyZ", "--XyZ\r\n" + value_part, "unexpected EOF"},
      {"cut in headers", "multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disp",
       "multipart: NextPart: EOF"},
      {"bad header line", "multipart/form-data; boundary=XyZ", Multipart({"no colon here\r\n\r\nx"}),
       "multipart: NextPart: malformed MIME header line: no colon here"},
      {"only a closing line", "multipart/form-data; boundary=\"XyZ\"", "--XyZ--\r\n", ""},
      {"LF line ends", "multipart/form-data; boundary=XyZ",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XyZ--\n", ""},
      {"not multipart", "multipart/mixed; boundary=XyZ", "garbage", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseFormError(MakeRequest("POST", "", c.type, c.body)), c.error) << c.name;
}

// Temporary files in a directory of the test's own.
class FormFiles : public ::testing::Test {
 protected:
  FormOptions Options(std::int64_t memory) {
    FormOptions options;
    options.max_memory = memory;
    options.temp_files = &files_;
    return options;
  }
  // The files in the private directory once the worker has run what was queued.
  std::vector<std::string> FilesLeft() {
    // The empty job is queued behind the removals, so its result arrives after they have run.
    // Without this wait the listing could still show files that are about to go.
    RunAwaitable(worker_.Run<bool>([] { return true; }));
    std::vector<std::string> names;
    // Before the first file there is no directory, and iterating over an empty path would throw.
    if (files_.Directory().empty()) return names;
    for (const auto& entry : std::filesystem::directory_iterator(files_.Directory()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Members are destroyed in reverse order: files_ goes first and still needs worker_ to queue the
  // removal of its directory, which lies under parent_.
  testsupport::TempDir parent_;
  BlockingWorker worker_{"test-files"};
  TempFiles files_{worker_, parent_.Path()};
};

TEST_F(FormFiles, PartsBeyondTheMemoryBudgetGoToPrivateTemporaryFiles) {
  std::string content(5000, 'z');
  std::string body =
      Multipart({"Content-Disposition: form-data; name=\"small\"; filename=\"s\"\r\n\r\nsmall",
                 "Content-Disposition: form-data; name=\"big\"; filename=\"b\"\r\n\r\n" + content});
  {
    // The form lives in this block only, so leaving it destroys the spilled file's owner and
    // queues the removal that is checked after the block.
    ParsedForm form;
    ASSERT_EQ(ParseFormError(MakeRequest("POST", "", "multipart/form-data; boundary=XyZ", body), &form,
                             Options(1000)),
              "");
    // With a budget of 1000 bytes, the 5-byte part stays in memory and the 5000-byte part goes to
    // a file, leaving its `content` empty while `size` still tells its length.
    ASSERT_EQ(form.multipart->files.size(), 2u);
    EXPECT_EQ(form.multipart->files[0].content, "small");
    const FormFile& big = form.multipart->files[1];
    EXPECT_EQ(big.size, 5000);
    EXPECT_TRUE(big.content.empty());
    ASSERT_TRUE(big.spilled);
    RunAwaitable(worker_.Run<bool>([] { return true; }));
    std::ifstream in(big.spilled.Path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

    namespace fs = std::filesystem;
    EXPECT_EQ(fs::path(big.spilled.Path()).parent_path(), fs::path(files_.Directory()));
    EXPECT_EQ(fs::status(files_.Directory()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(big.spilled.Path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(FilesLeft(), std::vector<std::string>()) << "removed with the form";

  // Without a place for files, a part beyond the budget fails the form.
  EXPECT_EQ(ParseFormError(MakeRequest("POST", "", "multipart/form-data; boundary=XyZ", body), nullptr,
                           FormOptions{1000, nullptr}),
            "multipart: message too large");

  // Field values may use the memory budget and 10 MiB more, no further.
  std::string huge =
      Multipart({"Content-Disposition: form-data; name=\"v\"\r\n\r\n" + std::string(11 << 20, 'v')});
  // The value of 11 MiB is 11534336 bytes, above the 10486760 that the budget of 1000 and the
  // extra 10 MiB allow. A place for files is given, but field values don't move there.
  EXPECT_EQ(ParseFormError(MakeRequest("POST", "", "multipart/form-data; boundary=XyZ", huge, 1 << 16),
                           nullptr, Options(1000)),
            "multipart: message too large");
}

TEST_F(FormFiles, EveryFailedFormRemovesItsFiles) {
  // At 300 KiB the file part is far beyond the budget of 1000 bytes, so it has gone to a temporary
  // file by the time the form fails.
  const std::string start = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n" +
                            std::string(300 * 1024, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::string failure;  // how reading ends after the body
    std::string error;
  };
  // The cases fail at different points: at the end of the body inside the first file, on a read
  // error there, inside a second file that is also above the budget, and in the headers of a part
  // after a finished file.
  const Case cases[] = {
      {"cut short", start, "", "unexpected EOF"},
      {"read fails (client gone, bad framing, time-out)", start, "http: invalid Read on closed Body",
       "http: invalid Read on closed Body"},
      {"second file part cut short",
       start +
           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"g\"; "
           "filename=\"g\"\r\n\r\n" +
           std::string(5000, 'y'),
       "", "unexpected EOF"},
      {"bad part after a file", start + "\r\n--XyZ\r\nno colon\r\n\r\n", "",
       "multipart: NextPart: malformed MIME header line: no colon"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        ParseFormError(MakeRequest("POST", "", "multipart/form-data; boundary=XyZ", c.body, 4096, c.failure),
                       nullptr, Options(1000)),
        c.error)
        << c.name;
    EXPECT_FALSE(files_.Directory().empty()) << c.name << ": a file was made";
    // The directory itself stays until files_ is destroyed, so the check is that it holds no
    // files.
    EXPECT_EQ(FilesLeft(), std::vector<std::string>()) << c.name;
  }
}

TEST(JsonBody, DecodesOneObjectOrNull) {
  struct Case {
    std::string type, body, error;
  };
  // Decoding stops after the first value, so the text behind "{}" is ignored, and a number too
  // large for an integer is no error. Error texts quote the body. Offset 5 is the end of the five
  // characters `{"a":`, and offset 1 is the "o" where "not" stops matching "null".
  const Case cases[] = {
      {"application/json", "{\"a\":[1,2.5e300,{\"b\":null}]}", ""},
      {"application/json", "null", ""},
      {"application/json; charset=utf-8", "{} trailing [garbage", ""},
      {"application/json", "{\"big\":123456789012345678901234567890}", ""},
      {"application/json", "[1]", "string: `[1]`, error: `cannot decode a JSON array into an object`"},
      {"application/json", "\"text\"",
       "string: `\"text\"`, error: `cannot decode a JSON string into an object`"},
      {"application/json", "{\"a\":", "string: `{\"a\":`, error: `Invalid value. (offset 5)`"},
      {"application/json", "not json", "string: `not json`, error: `Invalid value. (offset 1)`"},
  };
  for (const Case& c : cases) {
    Request request = MakeRequest("POST", "", c.type, c.body);
    ASSERT_TRUE(HasJsonBody(request));
    rapidjson::Document document;
    std::string error = RunAwaitable(ReadJsonBody(request, document)).message();
    EXPECT_EQ(error, c.error) << c.body;
  }

  // Deep nesting is an ordinary decoding error, not a stack overflow.
  Request deep = MakeRequest("POST", "", "application/json", std::string(200000, '['), 1 << 16);
  rapidjson::Document deep_document;
  // The message starts with the 9 characters "string: `" and the 200000 brackets, so the next 9
  // characters must be the start of the error part. Comparing just these avoids depending on the
  // parser's wording.
  EXPECT_EQ(RunAwaitable(ReadJsonBody(deep, deep_document)).message().substr(200000 + 9, 9), "`, error:");

  // These are turned down for another type, for a type in different letter case, and for a
  // declared length of 0.
  EXPECT_FALSE(HasJsonBody(MakeRequest("POST", "", "text/plain", "{}")));
  EXPECT_FALSE(HasJsonBody(MakeRequest("POST", "", "Application/JSON", "{}")));
  EXPECT_FALSE(HasJsonBody(MakeRequest("POST", "", "application/json", "")));

  // Only the first 8 MiB are read.
  std::string big = "{\"k\":\"" + std::string(kMaxJsonBodyBytes, 'x') + "\"}";
  // The body is longer than the limit by the six characters before the run of x and the two after
  // it. The cut therefore falls inside the string, and the parser reports the missing quotation
  // mark at offset 8388608, which is 8 MiB.
  Request request = MakeRequest("POST", "", "application/json", big, 1 << 16);
  rapidjson::Document document;
  std::string error = RunAwaitable(ReadJsonBody(request, document)).message();
  // The message quotes the part that was read, so its size is the limit plus the fixed text around
  // it. Comparing sizes keeps megabytes of text out of a failure report.
  EXPECT_EQ(
      error.size(),
      kMaxJsonBodyBytes +
          std::string("string: ``, error: `Missing a closing quotation mark in string. (offset 8388608)`")
              .size());
}

}  // namespace
}  // namespace vantor::httpserver

#include "lib/httpserver/formparser.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "lib/base/hexdigit.h"

namespace vantor::httpserver {
namespace {

constexpr std::size_t kReadStep = 32 * 1024;
constexpr std::size_t kMaxPartHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxParts = 1000;
// Non-file values may use this much beyond the memory budget.
constexpr std::int64_t kExtraValueBytes = 10 << 20;
// A file part bound for its temporary file is written in pieces of about this size.
constexpr std::size_t kSpillPiece = 256 * 1024;

// `text` in double quotes, with backslash escapes for quotes, backslashes and bytes that
// are not printable ASCII.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out.append(escaped);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error QueryUnescape(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0)
        return Error("invalid URL escape " + Quote(text.substr(i, 3)));
      out.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return Error();
}

bool IsTokenChar(unsigned char c) noexcept {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string_view TrimSpace(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string_view ConsumeToken(std::string_view& s) noexcept {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A token or a quoted string; false when neither starts here.
bool ConsumeValue(std::string_view& s, std::string& value) {
  value.clear();
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view token = ConsumeToken(s);
    value.assign(token);
    return !token.empty();
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    value.push_back(c);
  }
  return false;
}

std::string_view FindParam(const FormValues& params, std::string_view name) {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

bool HasParam(const FormValues& params, std::string_view name) {
  for (const auto& [key, value] : params)
    if (key == name) return true;
  return false;
}

// Reads a multipart body part by part, holding at most one read step beyond what it
// must look at.
class MultipartReader final {
 public:
  MultipartReader(BodyReader& body, std::string_view boundary) : body_(body) {
    dash_boundary_ = "--";
    dash_boundary_.append(boundary);
  }

  // Moves to the next part and reads its header block into `headers`. `more` is false
  // after the closing boundary.
  asio::awaitable<Error> NextPart(HeaderMap& headers, bool& more) {
    headers.Clear();
    more = false;
    if (finished_) co_return Error();
    if (!started_) {
      if (Error e = co_await SkipPreamble()) co_return e;
      started_ = true;
    } else {
      // Skip the rest of the current part, up to and over its closing delimiter.
      std::string_view ignored;
      bool done = false;
      while (!done)
        if (Error e = co_await ReadData(ignored, done)) co_return e;
    }
    if (finished_) co_return Error();
    if (Error e = co_await AfterBoundary()) co_return e;
    if (finished_) co_return Error();
    if (Error e = co_await ReadHeaders(headers)) co_return e;
    part_done_ = false;
    more = true;
    co_return Error();
  }

  // The next piece of the current part's content in `piece` (valid until the next call);
  // `done` once the part has ended (with an empty piece).
  asio::awaitable<Error> ReadData(std::string_view& piece, bool& done) {
    piece = {};
    done = part_done_;
    if (part_done_) co_return Error();
    for (;;) {
      std::string_view data = std::string_view(buffer_).substr(pos_);
      std::size_t at = data.find(delimiter_);
      if (at != std::string_view::npos) {
        if (at > 0) {  // hand out the content before the delimiter first
          piece = data.substr(0, at);
          pos_ += at;
          co_return Error();
        }
        int follows = BoundaryFollows(data.substr(delimiter_.size()));
        if (follows > 0) {
          pos_ += delimiter_.size();
          part_done_ = true;
          done = true;
          co_return Error();
        }
        if (follows == 0) {  // the delimiter text is content here
          piece = data.substr(0, 1);
          pos_ += 1;
          co_return Error();
        }
        if (eof_) co_return Error("unexpected EOF");
        if (Error e = co_await Fill()) co_return e;
        continue;
      }
      // Everything that cannot be the start of a delimiter is content.
      std::size_t keep = std::min(data.size(), delimiter_.size() - 1);
      if (data.size() > keep) {
        piece = data.substr(0, data.size() - keep);
        pos_ += piece.size();
        co_return Error();
      }
      if (eof_) co_return Error("unexpected EOF");
      if (Error e = co_await Fill()) co_return e;
    }
  }

 private:
  // After a delimiter: 1 when "--", or blanks and a line end, follow (a real boundary);
  // 0 when something else does (content); -1 when more input is needed to tell.
  static int BoundaryFollows(std::string_view after) noexcept {
    if (after.empty()) return -1;
    if (after[0] == '-') {
      if (after.size() < 2) return -1;
      return after[1] == '-' ? 1 : 0;
    }
    std::size_t i = 0;
    while (i < after.size() && (after[i] == ' ' || after[i] == '\t'))
      if (++i > 1024) return 0;
    if (i == after.size()) return -1;
    if (after[i] == '\n') return 1;
    if (after[i] != '\r') return 0;
    if (i + 1 == after.size()) return -1;
    return after[i + 1] == '\n' ? 1 : 0;
  }

  asio::awaitable<Error> Fill() {
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadStep);
    IoResult r = co_await body_.Read(std::span<char>(buffer_.data() + old_size, kReadStep));
    buffer_.resize(old_size + r.bytes);
    if (r.error) co_return std::move(r.error);
    if (r.bytes == 0) eof_ = true;
    co_return Error();
  }

  // Finds the first boundary line; lines before it are a preamble and are dropped.
  asio::awaitable<Error> SkipPreamble() {
    for (;;) {
      std::string_view data = std::string_view(buffer_).substr(pos_);
      std::size_t eol = data.find('\n');
      if (eol == std::string_view::npos) {
        if (eof_) co_return Error("multipart: NextPart: EOF");
        if (data.size() > kMaxPartHeaderBytes) co_return Error("multipart: message too large");
        if (Error e = co_await Fill()) co_return e;
        continue;
      }
      std::string_view line = data.substr(0, eol + 1);
      if (line.starts_with(dash_boundary_)) {
        std::string_view rest = line.substr(dash_boundary_.size());
        if (rest.starts_with("--")) {  // closing boundary right away: no parts
          finished_ = true;
          co_return Error();
        }
        if (TrimSpace(rest).empty()) {
          // The line end of the first boundary decides the line end of the others.
          delimiter_ = (line.size() >= 2 && line[line.size() - 2] == '\r') ? "\r\n" : "\n";
          delimiter_.append(dash_boundary_);
          pos_ += dash_boundary_.size();
          co_return Error();
        }
      }
      pos_ += line.size();
    }
  }

  // After a delimiter: "--" closes the body; else blanks and a line end start a part.
  asio::awaitable<Error> AfterBoundary() {
    for (;;) {
      std::string_view data = std::string_view(buffer_).substr(pos_);
      if (data.size() >= 2 && data.substr(0, 2) == "--") {
        finished_ = true;
        co_return Error();
      }
      std::size_t eol = data.find('\n');
      if (eol != std::string_view::npos) {
        if (!TrimSpace(data.substr(0, eol)).empty())
          co_return Error("multipart: NextPart: bad boundary line");
        pos_ += eol + 1;
        co_return Error();
      }
      if (data.size() > kMaxPartHeaderBytes) co_return Error("multipart: message too large");
      if (eof_) co_return Error("multipart: NextPart: EOF");
      if (Error e = co_await Fill()) co_return e;
    }
  }

  asio::awaitable<Error> ReadHeaders(HeaderMap& headers) {
    for (;;) {
      std::string_view data = std::string_view(buffer_).substr(pos_);
      std::size_t eol = data.find('\n');
      if (eol == std::string_view::npos) {
        if (data.size() > kMaxPartHeaderBytes) co_return Error("multipart: message too large");
        if (eof_) co_return Error("multipart: NextPart: EOF");
        if (Error e = co_await Fill()) co_return e;
        continue;
      }
      std::string_view line = data.substr(0, eol);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos_ += eol + 1;
      if (line.empty()) co_return Error();
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0)
        co_return Error("multipart: NextPart: malformed MIME header line: " + std::string(line));
      headers.Add(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
      if (headers.Size() > 1000) co_return Error("multipart: message too large");
    }
  }

  BodyReader& body_;
  std::string dash_boundary_;  // "--" boundary
  std::string delimiter_;      // line end, "--" and boundary
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool finished_ = false;
  bool part_done_ = true;
};

// Appends `piece` to a part held in memory whose size stays within `limit`. Past its
// first MiB the part gets room up to its limit at once: only the bytes written take
// memory, whereas growing by doubling would copy a part near the end of its budget and
// hold it twice for a moment.
void AppendHeld(std::string& out, std::string_view piece, std::int64_t limit) {
  constexpr std::size_t kGrownInSteps = 1 << 20;
  const std::size_t size = out.size() + piece.size();
  if (size > out.capacity() && size > kGrownInSteps && limit > 0 && static_cast<std::size_t>(limit) >= size)
    out.reserve(static_cast<std::size_t>(limit));
  out.append(piece);
}

// Reads the rest of a file part into `file`: into memory while its size stays within
// `max_memory`, then, when `temp_files` is given, into a temporary file that starts with
// what was held. The bytes bound for the file are held at most one piece at a time.
asio::awaitable<Error> ReadFilePart(MultipartReader& reader, std::int64_t max_memory, TempFiles* temp_files,
                                    FormFile& file) {
  std::string spill;
  for (;;) {
    std::string_view piece;
    bool done = false;
    if (Error e = co_await reader.ReadData(piece, done)) co_return e;
    if (done) break;
    file.size += static_cast<std::int64_t>(piece.size());
    if (!file.spilled && file.size <= max_memory) {
      AppendHeld(file.content, piece, max_memory);
      continue;
    }
    if (!file.spilled) {
      if (temp_files == nullptr) co_return Error("multipart: message too large");
      Result<TempFile> made = co_await temp_files->Create("multipart-");
      if (!made) co_return made.error();
      file.spilled = std::move(made.value());
      std::string held = std::move(file.content);
      file.content = std::string();
      if (Error e = co_await file.spilled.Append(std::move(held))) co_return e;
    }
    if (spill.capacity() == 0) spill.reserve(kSpillPiece + piece.size());
    spill.append(piece);
    if (spill.size() >= kSpillPiece) {
      if (Error e = co_await file.spilled.Append(std::exchange(spill, std::string()))) co_return e;
    }
  }
  if (!spill.empty()) co_return co_await file.spilled.Append(std::move(spill));
  co_return Error();
}

asio::awaitable<Error> ReadMultipart(BodyReader& body, std::string_view boundary, const FormOptions& options,
                                     MultipartForm& form) {
  MultipartReader reader(body, boundary);
  std::int64_t max_memory = options.max_memory;
  std::int64_t value_budget = max_memory + kExtraValueBytes;
  HeaderMap headers;
  FormValues disposition_params;
  std::string disposition;
  for (std::size_t parts = 0;; ++parts) {
    bool more = false;
    if (Error e = co_await reader.NextPart(headers, more)) co_return e;
    if (!more) co_return Error();
    if (parts >= kMaxParts) co_return Error("multipart: message too large");

    disposition_params.clear();
    std::string_view name;
    std::string_view filename;
    if (!ParseMediaType(headers.Get("Content-Disposition"), disposition, disposition_params) &&
        disposition == "form-data") {
      name = FindParam(disposition_params, "name");
      filename = FindParam(disposition_params, "filename");
    }
    if (name.empty()) continue;  // not a form field: skipped with its content

    if (filename.empty() && !HasParam(disposition_params, "filename")) {
      std::string value;
      for (;;) {
        std::string_view piece;
        bool done = false;
        if (Error e = co_await reader.ReadData(piece, done)) co_return e;
        if (done) break;
        value_budget -= static_cast<std::int64_t>(piece.size());
        if (value_budget < 0) co_return Error("multipart: message too large");
        AppendHeld(value, piece, static_cast<std::int64_t>(value.size() + piece.size()) + value_budget);
      }
      form.values.emplace_back(std::string(name), std::move(value));
      continue;
    }

    FormFile file;
    file.field = std::string(name);
    file.filename = std::string(filename);
    if (Error e = co_await ReadFilePart(reader, max_memory, options.temp_files, file)) co_return e;
    if (!file.spilled) {
      max_memory -= file.size;
      value_budget -= file.size;
    }
    form.files.push_back(std::move(file));
  }
}

}  // namespace

Error ParseQuery(std::string_view text, FormValues& out) {
  std::string key;
  std::string value;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return Error("invalid semicolon separator in query");
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (Error e = QueryUnescape(pair.substr(0, eq), key)) return e;
    if (Error e =
            QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), value))
      return e;
    out.emplace_back(key, value);
  }
  return Error();
}

Error ParseMediaType(std::string_view text, std::string& type, FormValues& params) {
  params.clear();
  std::size_t semi = text.find(';');
  std::string_view base = TrimSpace(text.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);

  std::string_view scan = base;
  std::string_view first = ConsumeToken(scan);
  if (first.empty()) return Error("mime: no media type");
  if (!scan.empty()) {
    if (scan.front() != '/') return Error("mime: expected slash after first token");
    scan.remove_prefix(1);
    std::string_view second = ConsumeToken(scan);
    if (second.empty()) return Error("mime: expected token after slash");
    if (!scan.empty()) return Error("mime: unexpected content after media subtype");
  }
  type = Lower(base);

  std::string value;
  for (;;) {
    rest = TrimSpace(rest);
    if (rest.empty()) break;
    std::string_view before = rest;
    if (rest.front() != ';') return Error("mime: invalid media parameter");
    rest.remove_prefix(1);
    rest = TrimSpace(rest);
    std::string_view name = ConsumeToken(rest);
    rest = TrimSpace(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      if (TrimSpace(before) == ";") break;  // a trailing semicolon is tolerated
      return Error("mime: invalid media parameter");
    }
    rest.remove_prefix(1);
    rest = TrimSpace(rest);
    if (!ConsumeValue(rest, value)) return Error("mime: invalid media parameter");
    std::string key = Lower(name);
    if (HasParam(params, key)) return Error("mime: duplicate parameter name");
    params.emplace_back(std::move(key), value);
  }
  return Error();
}

asio::awaitable<Error> ParseForm(Request& request, ParsedForm& out, const FormOptions& options) {
  std::string_view method = request.Method();
  std::string_view content_type = request.Header().Get("Content-Type");
  Error first;

  // A body without a Content-Type is "application/octet-stream": neither form kind, so
  // there is nothing to parse in it.
  if (!content_type.empty() && (method == "POST" || method == "PUT" || method == "PATCH")) {
    std::string type;
    FormValues params;
    if (Error e = ParseMediaType(content_type, type, params)) {
      first = std::move(e);
    } else if (type == "application/x-www-form-urlencoded") {
      std::string body;
      if (Error e =
              co_await ReadUpTo(request.Body(), body, static_cast<std::size_t>(kMaxFormBodyBytes) + 1)) {
        first = std::move(e);
      } else if (static_cast<std::int64_t>(body.size()) > kMaxFormBodyBytes) {
        first = Error("http: POST too large");
      } else {
        first = ParseQuery(body, out.post);
      }
    }
  }
  // A body error is reported ahead of a query error.
  Error query = ParseQuery(request.RawQuery(), out.query);
  if (first) co_return first;
  if (query) co_return query;

  if (content_type.empty()) co_return Error();
  std::string type;
  FormValues params;
  if (ParseMediaType(content_type, type, params) || type != "multipart/form-data") co_return Error();
  if (!HasParam(params, "boundary")) co_return Error("no multipart boundary param in Content-Type");
  out.multipart = std::make_unique<MultipartForm>();
  if (Error e =
          co_await ReadMultipart(request.Body(), FindParam(params, "boundary"), options, *out.multipart))
    co_return e;
  for (const auto& pair : out.multipart->values) out.post.push_back(pair);
  co_return Error();
}

}  // namespace vantor::httpserver

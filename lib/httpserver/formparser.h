// Form values of a request: the URL query, urlencoded bodies and multipart/form-data
// bodies, parsed with the error messages of a standard HTTP server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/tempfiles.h"

namespace vantor::httpserver {

// Name and value pairs in the order they appeared.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// Largest urlencoded body that is read as a form.
inline constexpr std::int64_t kMaxFormBodyBytes = 10 << 20;
// Bytes of multipart/form-data held in memory by default; larger file parts go to
// temporary files.
inline constexpr std::int64_t kDefaultMultipartMemory = 32 << 20;

// Parses "&"-separated name=value pairs; "+" stands for a blank and %XX for a byte.
// Appends to `out`; stops at the first error: `invalid URL escape "%zz"` or "invalid
// semicolon separator in query".
Error ParseQuery(std::string_view text, FormValues& out);

// Splits a media type "type/subtype; name=value; ..." into its lower-case type and its
// parameters (names lower-cased, quoted values unquoted). Errors: "mime: no media type",
// "mime: expected slash after first token", "mime: invalid media parameter".
Error ParseMediaType(std::string_view text, std::string& type, FormValues& params);

// One file part of a multipart form: held in memory, or in a temporary file when the
// memory budget was used up.
struct FormFile {
  std::string field;     // the form field name
  std::string filename;  // as the client named it
  std::int64_t size = 0;
  std::string content;  // the bytes, when held in memory
  TempFile spilled;     // the file holding the bytes, when they did not fit in memory
};

// A parsed multipart form. Its temporary files are removed when it is destroyed.
struct MultipartForm {
  FormValues values;
  std::vector<FormFile> files;
};

struct ParsedForm {
  FormValues query;                          // from the URL query
  FormValues post;                           // from an urlencoded or multipart body
  std::unique_ptr<MultipartForm> multipart;  // set for multipart/form-data bodies
};

// How multipart/form-data bodies are held.
struct FormOptions {
  // Bytes of file parts held in memory; form values may use this much and 10 MiB more.
  std::int64_t max_memory = kDefaultMultipartMemory;
  // Where file parts go once the memory budget is used up. Without it, such a part
  // fails the form with "multipart: message too large".
  TempFiles* temp_files = nullptr;
};

// Parses the request's query and, for POST, PUT and PATCH, an
// "application/x-www-form-urlencoded" body (at most kMaxFormBodyBytes, else "http: POST
// too large"); then, for any method, a "multipart/form-data" body ("no multipart
// boundary param in Content-Type", "multipart: NextPart: EOF", "multipart: message too
// large", ...). Bodies of other types are not read. Returns the first error; on an error
// the temporary files made so far are already removed.
asio::awaitable<Error> ParseForm(Request& request, ParsedForm& out, const FormOptions& options = {});

}  // namespace vantor::httpserver

// The JSON reader of configuration files.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/config/tree.h"

namespace vantor::config {

// The decoding message: "string: `<text>`, error: `<reason>`".
Error DecodingError(std::string_view text, std::string_view reason);

// Reads the first JSON value of `text` and ignores anything after it. The value must be
// an object (null reads as an empty mapping). Numbers stay as their literal text. Any
// failure (syntax, invalid UTF-8, nesting deeper than kMaxNestingDepth, another kind of
// value, an empty text) is the decoding message built from the whole of `text`.
Result<NodePtr> ReadJsonDocument(std::string_view text);

// The same for a value that must be a JSON array (null reads as an empty list).
Result<NodePtr> ReadJsonArray(std::string_view text);

}  // namespace vantor::config

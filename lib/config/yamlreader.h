// The YAML reader of configuration files.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/config/tree.h"

namespace vantor::config {

// Reads the first YAML document of `text` into a normalised tree:
//   - plain scalars are typed by the YAML 1.1 rules (yamlscalar.h); quoted and block
//     scalars are texts; the standard tags !!str !!int !!float !!bool !!null are honoured,
//     other tags are rejected;
//   - nulls become empty texts, numbers their decimal text, mapping keys their text form
//     (a list or mapping as a key is rejected), a repeated key keeps its last value;
//   - aliases share the anchored node; "<<" merge keys copy in the keys of the merged
//     mapping(s) that the mapping does not set itself.
// The text must be UTF-8 (or UTF-16/32 with a byte-order mark). Fails with
// "only map-like configs are supported" when the document is not a mapping (also when
// the text is empty), and with a message starting "yaml: " for syntax errors, invalid
// UTF-8, nesting deeper than kMaxNestingDepth, recursive aliases and unsupported tags.
Result<NodePtr> ReadYamlDocument(std::string_view text);

}  // namespace vantor::config

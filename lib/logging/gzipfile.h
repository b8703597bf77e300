// Compression of a rotated log file.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace vantor::logging {

// Copies `path` through gzip (default level) into `path` + ".gz" (created empty, mode
// 0666), completes, flushes and closes it, then deletes `path`. On failure `path` stays
// (a partly written ".gz" may remain) and the error is returned.
Error GzipFile(const std::string& path);

}  // namespace vantor::logging

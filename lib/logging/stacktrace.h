// A readable trace of the calling thread's stack.
#pragma once

#include <string>

namespace vantor::logging {

// Appends one line per frame of the calling thread's stack, innermost call first, each
// "\t<function>+0x<offset> <module>" with the function name demangled when known. The
// first `skip` frames above this function (the caller's own logging machinery) are left
// out. Never throws beyond std::bad_alloc.
void AppendStackTrace(std::string& out, int skip);

}  // namespace vantor::logging

/*
 * Captures the calling thread's frames with backtrace, rewrites each symbol line in a shorter,
 * demangled form and appends it to the caller's string.
 */
#include "lib/logging/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string_view>

namespace vantor::logging {
namespace {

constexpr int kMaxFrames = 64;

// One symbol line "module(name+0xoff) [0xaddr]" as "\tname+0xoff module", demangled.
void AppendFrame(std::string& out, std::string_view symbol) {
  out.push_back('\t');
  std::size_t open = symbol.find('(');
  std::size_t close = symbol.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    out.append(symbol);
    out.push_back('\n');
    return;
  }
  std::string_view module = symbol.substr(0, open);
  std::string_view inside = symbol.substr(open + 1, close - open - 1);
  std::size_t plus = inside.rfind('+');
  std::string_view name = inside.substr(0, plus);
  std::string_view offset = plus == std::string_view::npos ? std::string_view() : inside.substr(plus);
  if (name.empty()) {
    out.append("??");
  } else {
    std::string mangled(name);
    int status = -1;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    // Names that are not mangled, such as main, fail to demangle and are printed as they are.
    if (status == 0 && demangled != nullptr) {
      out.append(demangled);
    } else {
      out.append(name);
    }
    std::free(demangled);
  }
  out.append(offset);
  out.push_back(' ');
  out.append(module);
  out.push_back('\n');
}

}  // namespace

void AppendStackTrace(std::string& out, int skip) {
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  char** symbols = ::backtrace_symbols(frames, count);
  if (symbols == nullptr) return;
  // Frame 0 is this function itself, so a skip of 2 starts at frame 3; a negative skip counts as
  // 0.
  for (int i = 1 + (skip > 0 ? skip : 0); i < count; ++i) AppendFrame(out, symbols[i]);
  // backtrace_symbols returns the array and its strings as one block, so the strings must not be
  // freed singly.
  std::free(symbols);
}

}  // namespace vantor::logging

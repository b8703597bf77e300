// vantor-demo: the demo Vantor service.
//
//   vantor-demo [-listen host:port] [-delay ms] [-fail-code code] [-fail-rate rate] [-tree file]
//
// Listens on 127.0.0.1:8080 by default (where the default gateway configuration points)
// and prints one line once it serves; -listen given again adds an address the same
// service answers on (one process standing for a backend with many addresses). -delay
// adds milliseconds before every answer; -fail-code and -fail-rate make that share of
// calls (0 to 1, default 1 once a code is given) fail with that gRPC status code. -tree
// serves the tree in the file (the text format of ClassifyResp, as bench/tree writes
// it) instead of the sample tree.

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "demo/demoservice.h"
#include "lib/base/diagline.h"

namespace {

[[noreturn]] void Usage(const char* program, std::string_view problem) {
  std::string text;
  if (!problem.empty()) text.append(problem).append("\n");
  text.append("Usage: ").append(program).append(
      " [-listen host:port] [-delay ms] [-fail-code code] [-fail-rate rate] [-tree file]\n");
  vantor::WriteAll(STDERR_FILENO, text);
  std::exit(2);
}

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

int main(int argc, char** argv) {
  vantor::demo::DemoOptions options;
  ClassifyResp tree = vantor::demo::SampleTree();
  bool rate_given = false;
  bool listen_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "-h" || flag == "-help" || flag == "--help") Usage(argv[0], "");
    if (i + 1 >= argc) Usage(argv[0], "missing value for " + std::string(flag));
    std::string_view value = argv[++i];
    long long number = 0;
    if (flag == "-listen") {
      if (listen_given)
        options.also_listen.emplace_back(value);
      else
        options.listen = std::string(value);
      listen_given = true;
    } else if (flag == "-delay" && ParseNumber(value, number) && number >= 0) {
      options.delay = std::chrono::milliseconds(number);
    } else if (flag == "-fail-code" && ParseNumber(value, number) && number >= 0 && number <= 16) {
      options.fail_code = static_cast<int>(number);
    } else if (flag == "-tree") {
      auto read = vantor::demo::ReadTree(std::string(value));
      if (!read.ok()) Usage(argv[0], read.error().message());
      tree = std::move(read).value();
    } else if (flag == "-fail-rate" && ParseNumber(value, options.fail_rate) && options.fail_rate >= 0 &&
               options.fail_rate <= 1) {
      rate_given = true;
    } else {
      Usage(argv[0], "bad option: " + std::string(flag) + " " + std::string(value));
    }
  }
  if (options.fail_code != 0 && !rate_given) options.fail_rate = 1;

  auto server = vantor::demo::DemoServer::Start(options, std::move(tree));
  if (!server) vantor::FatalLine(server.error().message());
  vantor::WriteAll(STDOUT_FILENO, "vantor demo service listening on " + server.value()->Address() + "\n");
  server.value()->Wait();
  return 0;
}

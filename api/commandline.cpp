/*
 * Turns the argument list into options, or into a text to print when help is asked for or the line
 * is wrong. ParseCommandLine only decides and leaves the process alone; ParseCommandLineOrExit
 * acts on the outcome by returning the options or by writing the text and exiting. Failure builds
 * the error results, so the error line and the usage keep one form.
 */
#include "api/commandline.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "lib/base/diagline.h"
#include "lib/base/print.h"

namespace vantor::api {
namespace {

constexpr std::string_view kConfigFlag = "f";

std::string Usage(std::string_view program) {
  // The default is read from a fresh CommandLine, so the usage follows a change of the
  // initialiser.
  return Sprintf("Usage of %s:\n  -%s string\n    \tthe config file (default %q)\n", program, kConfigFlag,
                 CommandLine{}.config_path);
}

ParsedCommandLine Failure(std::string line, std::string_view program) {
  ParsedCommandLine parsed;
  parsed.outcome = ParsedCommandLine::Outcome::kError;
  parsed.diagnostic = std::move(line) + "\n" + Usage(program);
  return parsed;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  const std::string_view program = args.empty() ? std::string_view("vantor") : std::string_view(args.front());
  ParsedCommandLine parsed;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or a lone "-"
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    // This must come before the name check: with both dashes stripped the name is empty and would
    // count as bad syntax.
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure(Sprintf("bad flag syntax: %s", arg), program);
    }
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits, so -f=a=b gives the path a=b.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != kConfigFlag) {
      // A joined value is ignored here, so -h=1 still asks for help.
      if (name == "h" || name == "help") {
        parsed.outcome = ParsedCommandLine::Outcome::kHelp;
        parsed.diagnostic = Usage(program);
        return parsed;
      }
      return Failure(Sprintf("flag provided but not defined: -%s", name), program);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Failure(Sprintf("flag needs an argument: -%s", name), program);
      // Advancing i keeps the value from being read as the next flag.
      value = args[++i];
    }
    parsed.options.config_path = std::string(value);
  }
  return parsed;
}

CommandLine ParseCommandLineOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParsedCommandLine parsed = ParseCommandLine(args);
  switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::kRun:
      break;
    case ParsedCommandLine::Outcome::kHelp:
      WriteAll(STDERR_FILENO, parsed.diagnostic);
      std::exit(0);
    case ParsedCommandLine::Outcome::kError:
      WriteAll(STDERR_FILENO, parsed.diagnostic);
      std::exit(2);
  }
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(parsed.options);
}

}  // namespace vantor::api

// The gateway's command line: one option, -f, the configuration file path.
#pragma once

#include <string>
#include <vector>

namespace vantor::api {

// The options the command line sets.
struct CommandLine {
  std::string config_path = "etc/vantor.yaml";  // -f
};

// What parsing decided.
struct ParsedCommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  CommandLine options;
  // For kHelp the usage; for kError the error line followed by the usage.
  std::string diagnostic;
};

// Parses `args` (the program path first, as written). The option is written -f or --f,
// with the value joined by "=" or as the next argument (always taken, even when it begins
// with "-"); the last one given wins. Parsing stops at the first argument that does not
// begin with "-", at a lone "-", or after "--"; the rest is ignored. -h, -help, --h and
// --help ask for the usage. Errors: "flag provided but not defined: -<name>",
// "flag needs an argument: -f", "bad flag syntax: <argument>".
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// Parses the process's arguments. A help request writes the usage to standard error and
// exits with status 0; an error writes the error line and the usage and exits with 2.
CommandLine ParseCommandLineOrExit(int argc, const char* const* argv);

}  // namespace vantor::api

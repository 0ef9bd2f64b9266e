// kzr: the command-line host program of libkzr, built on its public C interface only.
#include <cstdio>
#include <string>

#include "commands.h"

namespace {

constexpr const cli::Command* kCommands[] = {
    &cli::kDemoCommand,     &cli::kInitiateCommand,  &cli::kRespondCommand,
    &cli::kProtectCommand,  &cli::kUnprotectCommand, &cli::kAesCommand,
    &cli::kSelftestCommand, &cli::kRandomCommand,    &cli::kKeygenCommand,
};

void print_overview() {
  std::printf("usage: kzr COMMAND [options]   (kzr COMMAND --help for each)\n\n");
  for (const cli::Command* c : kCommands) {
    std::printf("  %-10s %.*s\n", std::string(c->name).c_str(), static_cast<int>(c->summary.size()),
                c->summary.data());
  }
  std::printf(
      "\nExit status: 0 ok, 1 a failed check or refused input, 2 usage.\n"
      "Master key files are named by --master-file or the environment variable %s.\n",
      cli::kMasterFileEnv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return cli::fail(cli::kExitUsage, "no command given (see kzr --help)");
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    print_overview();
    return cli::kExitOk;
  }
  for (const cli::Command* c : kCommands) {
    if (c->name != name) continue;
    cli::set_error_prefix("kzr " + name);
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::fwrite(c->help.data(), 1, c->help.size(), stdout);
        return cli::kExitOk;
      }
    }
    const std::optional<cli::Args> args =
        cli::Args::parse(argc, argv, 2, c->options, c->positionals);
    if (!args) return cli::kExitUsage;  // the parser has printed the problem
    return c->run(*args);
  }
  return cli::fail(cli::kExitUsage, "unknown command '" + name + "' (see kzr --help)");
}

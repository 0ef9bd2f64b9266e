// kzr: the command-line host program of libkzr, built on its public C interface only.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "commands.h"
#include "kzr.h"
#include "os.h"

namespace {

// The overview lists the commands in this order.
constexpr const cli::Command* kCommands[] = {
    &cli::kDemoCommand,     &cli::kInitiateCommand,  &cli::kRespondCommand,
    &cli::kConnectCommand,  &cli::kServeCommand,     &cli::kProtectCommand,
    &cli::kUnprotectCommand, &cli::kAesCommand,      &cli::kSelftestCommand,
    &cli::kRandomCommand,   &cli::kKeygenCommand,
};

void print_overview() {
  std::printf("usage: kzr COMMAND [options]   (kzr COMMAND --help for each)\n\n");
  for (const cli::Command* c : kCommands) {
    // The precision prints the summary by its length, so it needs no terminator. The temporary
    // string with the name lives until printf returns.
    std::printf("  %-10s %.*s\n", std::string(c->name).c_str(), static_cast<int>(c->summary.size()),
                c->summary.data());
  }
  std::printf(
      "\n  --version  the version of kzr and libkzr\n"
      "\nExit status: 0 ok, 1 a failed check or refused input, 2 usage.\n"
      "Master key files are named by --master-file or the environment variable %s.\n",
      cli::kMasterFileEnv);
}

// Returns the exit status. The global options count only as the first argument; everything after a
// command name belongs to that command.
int run_command(int argc, char** argv) {
  if (argc < 2) return cli::fail(cli::kExitUsage, "no command given (see kzr --help)");
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    print_overview();
    return cli::kExitOk;
  }
  if (name == "--version" || name == "-V") {
    std::printf("kzr %s\n", KZR_VERSION_STRING);
    return cli::kExitOk;
  }
  for (const cli::Command* c : kCommands) {
    if (c->name != name) continue;
    // Set before parsing, since the parser prints its own errors.
    cli::set_error_prefix("kzr " + name);
    // Help is looked for before the arguments are parsed, so it is shown even when the others are
    // wrong or a required one is absent. It also wins where the word stands as the value of an
    // option.
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::fwrite(c->help.data(), 1, c->help.size(), stdout);
        return cli::kExitOk;
      }
    }
    const std::optional<cli::Args> args =
        cli::Args::parse(argc, argv, 2, c->options, c->positionals, c->operand);
    if (!args) return cli::kExitUsage;  // the parser has printed the problem
    return c->run(*args);
  }
  return cli::fail(cli::kExitUsage, "unknown command '" + name + "' (see kzr --help)");
}

}  // namespace

int main(int argc, char** argv) {
  cli::prepare_process();
  int rc = cli::kExitFailed;
  // A handler returns its failure status directly; only a command that came back normally passes
  // through output_result. bad_alloc comes first because std::exception, its base, would catch it
  // too.
  try {
    rc = run_command(argc, argv);
  } catch (const std::bad_alloc&) {
    return cli::fail(cli::kExitFailed, "out of memory");
  } catch (const std::exception& e) {
    return cli::fail(cli::kExitFailed, std::string("internal error: ") + e.what());
  } catch (...) {
    return cli::fail(cli::kExitFailed, "internal error");
  }
  // Output that never reached its file is a failure, not a success.
  return cli::output_result(rc);
}

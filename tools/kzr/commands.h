// The subcommands of kzr.
#ifndef KZR_TOOLS_KZR_COMMANDS_H
#define KZR_TOOLS_KZR_COMMANDS_H

#include <span>
#include <string_view>

#include "cli.h"

namespace cli {

struct Command {
  std::string_view name;
  std::string_view summary;  // one line for 'kzr --help'
  std::string_view help;     // the text of 'kzr NAME --help'
  std::span<const OptionSpec> options;
  std::size_t positionals;
  int (*run)(const Args& args);
  std::string_view operand = {};  // what the positional is, for "missing FILE"
};

extern const Command kDemoCommand;
extern const Command kInitiateCommand;
extern const Command kRespondCommand;
extern const Command kConnectCommand;
extern const Command kServeCommand;
extern const Command kProtectCommand;
extern const Command kUnprotectCommand;
extern const Command kAesCommand;
extern const Command kSelftestCommand;
extern const Command kRandomCommand;
extern const Command kKeygenCommand;

}  // namespace cli

#endif

// The options of kzr serve, shared with the Windows build, which refuses the command after
// parsing them like every other command.
#ifndef KZR_TOOLS_KZR_SERVE_OPTIONS_H
#define KZR_TOOLS_KZR_SERVE_OPTIONS_H

#include "cli.h"

namespace cli {

inline constexpr OptionSpec kServeOptions[] = {
    {"listen", true},       {"master-file", true},
    {"out-dir", true},      {"handshake-timeout", true},
    {"idle-timeout", true}, {"max-connection-time", true},
    {"max-peers", true},    {"max-transfer", true},
    {"drain", true},        {"max-skew", true},
    {"writers", true},      {"quiet", false}};

}  // namespace cli

#endif

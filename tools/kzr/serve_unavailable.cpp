// kzr serve on Windows: the server is built on POSIX sockets, signals and file links.
#include "commands.h"
#include "serve_options.h"

namespace cli {

namespace {

int run_serve(const Args&) {
  return fail(kExitUsage,
              "not available on Windows: kzr serve runs on Linux and other POSIX "
              "systems (kzr respond answers one peer over stdin and stdout)");
}

}  // namespace

const Command kServeCommand{"serve",
                            "answer many initiators over TCP (POSIX only: not on Windows)",
                            R"(usage: kzr serve ...

kzr serve is not available on Windows: it runs on Linux and other POSIX systems.
kzr respond answers one initiator over stdin and stdout.

Exit status: 2.
)",
                            kServeOptions,
                            0,
                            run_serve};

}  // namespace cli

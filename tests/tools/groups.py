"""How the kzr test scripts run: PROGRAM... GROUP on the command line, and a group of tests that
passes, or fails at its first Failure with exit status 1 and the failure's message."""
import os
import sys


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)


def run_reported(name, test, *args):
    """Runs test(*args) and says that name passed; exits with 1 at a Failure, naming it."""
    try:
        test(*args)
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        sys.exit(1)
    print("ok: %s" % name)


def command_line(usage, groups, programs):
    """The absolute paths of the `programs` programs under test and the name of the group in
    groups to run; exits with usage for any other command line."""
    if len(sys.argv) != programs + 2 or sys.argv[-1] not in groups:
        sys.exit(usage)
    return [os.path.abspath(path) for path in sys.argv[1:-1]], sys.argv[-1]


def run_group(groups, name, scratch):
    """Runs the group name in scratch, whose folder goes when it ends."""
    try:
        run_reported(name, groups[name], scratch)
    finally:
        scratch.tmp.cleanup()

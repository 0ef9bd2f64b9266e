"""The emulator that runs a program built for another system: the command line in KZR_EMULATOR."""
import os
import shlex
import subprocess


def emulator():
    """The emulator's command line, ready to use. Under wine its server, and the system processes
    that the first program of a session starts, are started here with no pipe of the caller's:
    they outlive that program, and would hold its output pipes open until they end, so that every
    run would wait for them."""
    command = shlex.split(os.environ.get("KZR_EMULATOR", ""))
    if command and os.path.basename(command[0]).startswith("wine"):
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL}
        subprocess.run(["wineserver", "-p60"], check=False, **quiet)
        subprocess.run(command + ["wineboot"], check=False, timeout=300, **quiet)
    return command

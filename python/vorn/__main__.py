"""python3 -m vorn: the command line (see vorn.cli)."""

import signal
import sys

from .cli import main

# The study runs in compiled code, which a Python handler could interrupt
# only once it returns: Ctrl-C ends the command at once (chunk and output
# files are written whole or not at all).
signal.signal(signal.SIGINT, signal.SIG_DFL)
sys.exit(main())

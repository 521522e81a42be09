"""python3 -m vorn: the command line (see vorn.cli)."""

from .cli import exit_with, main

# Ctrl-C stops a study within a fraction of a second (the study asks the
# interpreter between rearrangements), and the command ends with status 130,
# its temporary files removed.
exit_with(main())

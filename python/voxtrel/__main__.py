"""``python -m voxtrel``: the same as the ``voxtrel`` command."""

import sys

from .cli import main

sys.exit(main())

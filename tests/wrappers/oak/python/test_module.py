import sys

import murvex


def test_module_imports_under_the_interpreter_it_was_built_for():
    assert sys.version_info[:2] == (3, 11)
    assert murvex.__name__ == "murvex"
    assert murvex.__doc__ is None

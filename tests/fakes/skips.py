"""The skips that the build itself explains. Under CI a test that skips for any other reason (a
tool, a namespace or a service that is missing here) fails: run_tests.py checks every skip
against this list."""

_EXPLAINED = set()


def build_skip(reason):
    """Gives `reason` back, marked as a skip that this build explains (a sanitizer build's memory
    sizes, say), for unittest.skipIf or TestCase.skipTest."""
    _EXPLAINED.add(reason)
    return reason


def explained(reason):
    return reason in _EXPLAINED

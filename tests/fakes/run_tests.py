"""Runs one test module the way `python -m unittest -v` does, and writes its counts to a JSON file
for the run's summary: `python -m run_tests --results FILE MODULE`.

Under CI (the variable CI set), a skip that the build does not explain (skips.build_skip) is a
failure: a test whose tool or facility is missing here did not run, and must not pass."""

import argparse
import json
import os
import sys
import unittest

import skips


def case_of(test):
    """The test a subtest belongs to, so that each test counts once."""
    return getattr(test, "test_case", test)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True, help="the JSON file the counts are written to")
    parser.add_argument("module")
    options = parser.parse_args()
    sys.path.insert(0, os.getcwd())

    suite = unittest.defaultTestLoader.loadTestsFromName(options.module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(suite)

    under_ci = bool(os.environ.get("CI"))
    failed, skipped, unexplained = set(), set(), []
    for test in [test for test, _ in result.failures + result.errors] + result.unexpectedSuccesses:
        failed.add(case_of(test))
    for test, reason in result.skipped:
        if under_ci and not skips.explained(reason):
            unexplained.append((test.id(), reason))
            failed.add(case_of(test))
        else:
            skipped.add(case_of(test))
    for name, reason in unexplained:
        print(f"FAIL: {name} skipped under CI, where everything it needs must be here: {reason}",
              file=sys.stderr)

    # A class whose set-up failed or skipped counts once, by a stand-in for the class that is not
    # among the tests run; so does a failed tear-down.
    def started(tests):
        return sum(1 for test in tests if not isinstance(test, unittest.suite._ErrorHolder))

    counts = {"passed": result.testsRun - started(failed) - started(skipped),
              "failed": len(failed), "skipped": len(skipped)}
    with open(options.results, "w") as f:
        json.dump(counts, f)
    return 0 if result.wasSuccessful() and not unexplained else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""One line per suite of each build's last test run: `test-summary.py BUILD...`, e.g.

    unit (build): 462 passed, 0 failed, 0 skipped

A suite is a CTest label (unit, e2e, browser, desktop, fuzz). A CTest test that runs a whole file
of tests (the Python and Node.js ones) counts the cases in it, as its runner wrote them to
test-results/<test>.json; every other CTest test is one case. The statuses come from the JUnit
file that `make test` and `make test-asan` have CTest write (test-results/ctest.xml).

Exits 1 when a build ran no tests, or when a runner counted a failure that CTest did not see
(a Node.js test skipped under CI, say)."""

import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree


def labels_of(build):
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True,
                             text=True, check=True)
    labels = {}
    for test in json.loads(listing.stdout)["tests"]:
        values = [p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"]
        labels[test["name"]] = values[0][0] if values and values[0] else "other"
    return labels


def summarise(build):
    results = os.path.join(build, "test-results")
    junit = os.path.join(results, "ctest.xml")
    if not os.path.exists(junit):
        print(f"{build}: no test run to sum up ({junit} is missing)")
        return False
    labels = labels_of(build)
    suites, consistent = {}, True
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        name, status = case.get("name"), case.get("status")
        counts = suites.setdefault(labels.get(name, "other"), {"passed": 0, "failed": 0, "skipped": 0})
        ctest_failed = status == "fail"
        file_counts = os.path.join(results, name + ".json")
        if os.path.exists(file_counts):
            with open(file_counts) as f:
                inside = json.load(f)
            if ctest_failed and inside["failed"] == 0:
                inside["failed"] = 1  # the file as a whole: a time-out, a crash, a sanitizer report
            if inside["failed"] and not ctest_failed:
                print(f"{name} ({build}): its runner counted {inside['failed']} failed, CTest none")
                consistent = False
        else:
            inside = {"passed": int(status == "run"), "failed": int(ctest_failed),
                      "skipped": int(status not in ("run", "fail"))}
        for key in counts:
            counts[key] += inside[key]
    if not suites:
        print(f"{build}: the last test run ran no tests")
        return False
    for suite in sorted(suites):
        c = suites[suite]
        print(f"{suite} ({build}): {c['passed']} passed, {c['failed']} failed, {c['skipped']} skipped")
    return consistent


def main():
    ok = True
    for build in sys.argv[1:]:
        ok = summarise(build) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Prints what a run of the test command came to: every test that failed and every test that was
skipped, with the reason the test gave, for each configuration, then one closing line of counts.

Usage: test-summary.py NAME=JUNIT.xml [NAME=JUNIT.xml ...]
Each argument names a configuration and the JUnit file its ctest run wrote (--output-junit). A
configuration whose file is missing was not tested (an earlier one failed, or its build did).
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

# GoogleTest's text for a skip: "file:line: Skipped", the test's message, then "[  SKIPPED ] Name".
SKIP_REASON = re.compile(r":\d+: Skipped\n(.*?)\n\[  SKIPPED \]", re.DOTALL)
# A failed assertion's first lines, so that the summary says why without the whole output.
FAILURE = re.compile(r"^(.*:\d+: Failure)$", re.MULTILINE)


def skip_reason(output):
    found = SKIP_REASON.search(output)
    if not found:
        return "no reason given"
    return " ".join(line.strip() for line in found.group(1).splitlines() if line.strip()) or "no reason given"


def failure_reason(case, output):
    failure = case.find("failure")
    message = failure.get("message", "") if failure is not None else ""
    found = FAILURE.search(output)
    if found:
        return found.group(1).strip()
    if message:
        return message
    return "no assertion failed: it crashed, timed out or ended with an error (its output is above)"


def main(arguments):
    passed = failed = skipped = 0
    lines = []
    for argument in arguments:
        name, _, path = argument.partition("=")
        try:
            suite = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError):
            lines.append(f"  {name}: not tested (an earlier configuration or its build failed)")
            continue
        failures, skips = [], []
        for case in suite.iter("testcase"):
            output = case.findtext("system-out") or ""
            status = case.get("status")
            if status == "fail":
                failures.append(f"    {case.get('name')}: {failure_reason(case, output)}")
            elif status in ("notrun", "disabled"):
                skips.append(f"    {case.get('name')}: {skip_reason(output)}")
            else:
                passed += 1
        failed += len(failures)
        skipped += len(skips)
        lines.append(f"  {name}: {len(failures)} failed, {len(skips)} skipped")
        if failures:
            lines.append("   failed:")
            lines.extend(failures)
        if skips:
            lines.append("   skipped:")
            lines.extend(skips)
    print("test.sh: what the run came to")
    print("\n".join(lines))
    print(f"summary: {passed} passed, {failed} failed, {skipped} skipped")


if __name__ == "__main__":
    main(sys.argv[1:])

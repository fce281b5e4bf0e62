"""Checks that the CTest tests sharing a gtest program run each of its cases exactly once.

Reads lines of "<test name>\t<program>\t<gtest filter>" and exits 1, naming the cases, when a case
of a program runs in no test or in several.
"""
import collections
import fnmatch
import subprocess
import sys


def cases(program):
    listing = subprocess.run([program, "--gtest_list_tests"], capture_output=True, text=True, check=True).stdout
    found, suite = [], None
    for line in listing.splitlines():
        if not line.strip() or line.startswith("Running main"):
            continue
        if line.startswith("  "):
            found.append(suite + line.split("#")[0].strip())
        else:
            suite = line.split("#")[0].strip()
    return found


def selects(gtest_filter, case):
    # Positive patterns only, as the tests use: '*' and '?' as in gtest.
    return any(fnmatch.fnmatchcase(case, pattern) for pattern in gtest_filter.split(":"))


def main(path):
    tests_of = collections.defaultdict(list)
    with open(path) as lines:
        for line in lines:
            if line.strip():
                name, program, gtest_filter = line.rstrip("\n").split("\t")
                tests_of[program].append((name, gtest_filter))
    faults = []
    total = 0
    for program, tests in sorted(tests_of.items()):
        for case in cases(program):
            total += 1
            runs = [name for name, gtest_filter in tests if selects(gtest_filter, case)]
            if len(runs) != 1:
                faults.append(f"{program}: {case} runs in {len(runs)} tests {runs}")
    for fault in faults:
        print(fault)
    print(f"{total} cases in {len(tests_of)} shared programs, {len(faults)} not run exactly once")
    return 1 if faults or total == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

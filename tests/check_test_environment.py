"""Checks CTest's own list of tests: the tests of each instruction set
(named "<isa>.") run with VANTRI_FORCE_ISA=<isa> and the dirty heap, and
each set holds the same tests.

    check_test_environment.py CTEST BUILD_DIR ISA... -- VARIABLE=VALUE...
"""
import json
import subprocess
import sys


def main():
    ctest, build_dir = sys.argv[1:3]
    rest = sys.argv[3:]
    split = rest.index("--")
    isas, heap = rest[:split], rest[split + 1:]
    listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=build_dir, check=True,
                             capture_output=True, text=True).stdout
    names = {isa: set() for isa in isas}
    problems = []
    for test in json.loads(listing)["tests"]:
        isa, _, name = test["name"].partition(".")
        if isa not in names or not name:
            continue
        # A parameterised test's name ends in its parameter as GoogleTest
        # prints it, which may hold addresses that differ from run to run.
        names[isa].add(name.split("  # GetParam() = ")[0])
        environment = []
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                environment = prop["value"]
        missing = [v for v in heap + ["VANTRI_FORCE_ISA=" + isa] if v not in environment]
        if missing:
            problems.append(f"{test['name']}: environment {environment} lacks {missing}")
    for isa in isas:
        if not names[isa]:
            problems.append(f"no tests named {isa}.*")
        elif names[isa] != names[isas[0]]:
            problems.append(f"{isa}.* and {isas[0]}.* differ: "
                            f"{sorted(names[isa] ^ names[isas[0]])[:5]}")
    for problem in problems[:20]:
        print(problem)
    if problems:
        sys.exit(1)
    print(", ".join(f"{len(names[isa])} tests on the {isa} path" for isa in isas))


if __name__ == "__main__":
    main()

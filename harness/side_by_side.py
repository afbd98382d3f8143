"""Independent cases of one test, run side by side. A case is mostly a chain of
short processes or a wait on one (a make, a Wine session, a release), so one
case at a time leaves a core idle; each case has folders of its own."""
import concurrent.futures
import os

# How many cases go at once unless a test says otherwise: one a core.
AT_ONCE = os.cpu_count() or 2


def run_each(run, cases, at_once=AT_ONCE):
    """run(case) for each of `cases`, `at_once` at a time, each in a thread of
    its own; returns their results in the order of `cases` once all have ended
    (the first case's exception, if one raised). The test asserts on the
    results afterwards, each in its own subTest."""
    cases = list(cases)
    with concurrent.futures.ThreadPoolExecutor(max(1, min(at_once, len(cases)))) as pool:
        return list(pool.map(run, cases))


def call_each(*calls):
    """Each of `calls` (functions without arguments) at once; their results in order."""
    return run_each(lambda call: call(), calls, len(calls))

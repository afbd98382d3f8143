"""The proof side's library: the Wine harness (wine/), the 32-bit testbeds
(testbeds/) and what the tests, tools and scripts share.

Imported as `harness` with the project folder (in a testbed, the job folder)
on the import path: CTest sets PYTHONPATH for each test, the tools run as
`python3 -m tools.NAME` from the project folder, and a job's job.sh sets
PYTHONPATH to its folder."""


def __getattr__(name):
    """PROJECT_DIR, the folder that holds harness/: the project, or a testbed's
    job folder, whose layout repeats the project's. Made when first asked for,
    so that a step that never asks (the guard of every make) does not pay for
    importing pathlib."""
    if name == "PROJECT_DIR":
        import pathlib
        return pathlib.Path(__file__).resolve().parent.parent
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

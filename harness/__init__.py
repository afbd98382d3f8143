"""The proof side's library: the Wine harness (wine/), the 32-bit testbeds
(testbeds/) and what the tests, tools and scripts share.

Imported as `harness` with the project folder (in a testbed, the job folder)
on the import path: CTest sets PYTHONPATH for each test, the tools run as
`python3 -m tools.NAME` from the project folder, and a job's job.sh sets
PYTHONPATH to its folder."""
import pathlib

# The folder that holds harness/: the project, or a testbed's job folder, whose
# layout repeats the project's.
PROJECT_DIR = pathlib.Path(__file__).resolve().parent.parent

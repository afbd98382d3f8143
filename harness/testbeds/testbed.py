"""The one protocol of the 32-bit testbeds: what each one does and what it
declares about itself, so that nothing outside its own file needs its name."""
import abc


class Testbed(abc.ABC):
    """A place where the shipped 32-bit program runs under real 32-bit Wine,
    on the image (image.py), one file each (container.py, kvm.py, emulated.py).

    What a testbed declares, as class attributes:
      name           what TESTBED calls it
      time_scale     how many times slower than natively Wine runs there: every
                     limit of the harness is stretched by it
      ready_prefix   the Wine prefix in its image that each run copies, or "" if
                     each run makes its own
      bench_starts   how many starts of each 32-bit program make bench times
                     there unless told otherwise
      prepare_limit  how many seconds prepare() may take at the most

    What it does, in this order: quick_problem() and prove() decide whether
    this machine can use it; prepare() makes what it adds to the image, once
    it is taken; run() runs a job folder (job.py), as often as asked;
    wine_version() says which Wine it runs, once it is prepared.
    """
    name: str
    time_scale: float
    ready_prefix = ""
    bench_starts: int
    prepare_limit = 0

    @abc.abstractmethod
    def quick_problem(self):
        """Why this machine cannot use the testbed, from what can be seen without the image; or ''."""

    @abc.abstractmethod
    def prove(self, image, clock, work_dir):
        """Why the testbed does not work here, shown by trying it with the image; or ''."""

    def prepare(self, image, clock, work_dir):
        """Makes what the testbed adds to the image, if it is missing (nothing, unless it says otherwise)."""

    @abc.abstractmethod
    def wine_version(self, image):
        """The 32-bit Wine it runs, as `wine --version` says it (with its Debian version, if known)."""

    @abc.abstractmethod
    def run(self, image, job_dir, work_dir, clock, limit):
        """Runs the job in job_dir within `limit` seconds, showing its output as it
        comes, and returns its job.JobRun; work_dir holds what the run needs on
        this side. A failure of the testbed itself raises job.TestbedError,
        naming its stage; however it ends, nothing it started is left running."""

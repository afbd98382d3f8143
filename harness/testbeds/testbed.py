"""The one contract of the 32-bit testbeds: what each one does and what it
declares about itself. Every caller (the choice, the stage's runs, make
run32, bench and testbed-shell, kept testbeds, make test-routes) uses
testbeds through this contract alone, so a new testbed is one file that
implements it and its place in choice.ORDER; nothing outside its own file
needs its name."""
import abc
import dataclasses


@dataclasses.dataclass(frozen=True)
class Nesting:
    """How a testbed is reached inside the VM of a testbed that hosts others,
    for a machine that cannot take it itself (make test-routes): what the VM's
    CPU adds (QEMU -cpu flags), the kernel modules loaded in the VM first, the
    memory the VM needs beyond its own, and how many times slower than
    natively Wine runs there."""
    time_scale: float
    cpu_flags: str = ""
    modules: tuple = ()
    extra_memory_mb: int = 0


class Testbed(abc.ABC):
    """A place where the shipped 32-bit program runs under real 32-bit Wine,
    on the image (image.py).

    What a testbed declares, as class attributes:
      name           what TESTBED calls it
      time_scale     how many times slower than natively Wine runs there: every
                     limit of the harness is stretched by it
      bench_starts   how many starts of each 32-bit program make bench times
                     there unless told otherwise
      prepare_limit  the longest prepare() may take (a limits.Limit), or None
                     if it makes nothing
      nesting        how it is reached inside the VM of a testbed that hosts
                     others (a Nesting), or None if it cannot be
      hosts_nested   whether others can be reached inside it (see run())
      own_copy       whether each run has a copy of the image's file system of
                     its own (a copy-on-write disk), so that it may take the
                     ready Wine prefix for its own instead of copying it

    What it does: quick_problem() and prove() decide whether this machine can
    use it; prepare() makes and holds what it needs of the image, once it is
    taken and before each use; run() runs a job folder (job.py), as often as
    asked; wine_version() says which Wine it runs, once it is prepared. The
    hooks for nesting: nested_disks() and adopt_guest_layer() (nested.py).
    """
    name: str
    time_scale: float
    bench_starts: int
    prepare_limit = None
    nesting = None
    hosts_nested = False
    own_copy = False

    @abc.abstractmethod
    def quick_problem(self):
        """Why this machine cannot use the testbed, from what can be seen without the image; or ''."""

    @abc.abstractmethod
    def prove(self, image, clock, work_dir, scale=1):
        """Why the testbed does not work here, shown by trying it with the image; or ''.
        Its limits are stretched by `scale` (where the testbed is reached nested)."""

    @abc.abstractmethod
    def prepare(self, image, clock, work_dir):
        """Makes what the testbed needs of the image (its file system, and any
        layer of the testbed's own) if it is missing, and holds it for this
        process, checked; `work_dir` is for what making it needs."""

    @abc.abstractmethod
    def wine_version(self, image):
        """The 32-bit Wine it runs, as `wine --version` says it (with its Debian version, if known)."""

    @abc.abstractmethod
    def run(self, image, job_dir, work_dir, clock, limit, *, interactive=False, state=None, inner=None):
        """Runs the job in job_dir within `limit` seconds and returns its
        job.JobRun; work_dir holds what the run needs on this side.

        interactive  the job has this process's terminal (a shell) instead of
                     its output being shown as it comes
        state        a folder of this side where the testbed keeps the run's
                     state (what the job changed outside its folder); a later
                     run given the same folder goes on from it
        inner        only where hosts_nested: the testbed reached inside this
                     one; the run gets what its nesting asks for, and its
                     nested_disks()

        A failure of the testbed itself raises job.TestbedError, naming its
        stage; however it ends, nothing it started is left running."""

    def nested_disks(self, image):
        """Files of the image that the hosting VM gets as extra disks, in this
        order, when it reaches this testbed nested."""
        return []

    def adopt_guest_layer(self, image, disks):
        """Inside the hosting VM: makes this testbed's layer of `image` (a cache
        in the VM whose file system is the VM's own) from what the VM already has;
        `disks` are the devices of nested_disks(), in their order."""

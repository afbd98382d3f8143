"""The emulated testbed: the image in a QEMU VM under software emulation,
which every machine with QEMU can run, slowly."""
from . import vm


class Emulated(vm.Vm):
    name = "emulated"
    # A start to the box took 8 to 9 times as long as natively (0.7 to 0.8 s).
    time_scale = 9
    # 32-bit programs need the plain qemu64 CPU under emulation: richer models crash them.
    accel = ["-accel", "tcg", "-cpu", "qemu64"]
    hosts_nested = True


TESTBED = Emulated()

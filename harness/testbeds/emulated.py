"""The emulated testbed: the image in a QEMU VM under software emulation,
which every machine with QEMU can run, slowly."""
from . import vm


class Emulated(vm.Vm):
    name = "emulated"
    time_scale = 6
    # 32-bit programs need the plain qemu64 CPU under emulation: richer models crash them.
    accel = ["-accel", "tcg", "-cpu", "qemu64"]


TESTBED = Emulated()

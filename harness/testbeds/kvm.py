"""The KVM testbed: the image in a QEMU VM with KVM, for machines whose
/dev/kvm can run a guest. Proven by a short boot of the image's kernel."""
import os
import time

from .. import limits
from . import qemu, vm, vm_layer
from .testbed import Nesting

KVM_DEVICE = "/dev/kvm"
# What the kernel prints as it hands over to the initrd's first process.
REACHED_INIT = "Run /init as init process"


class Kvm(vm.Vm):
    name = "kvm"
    # Not measured yet (no machine at hand boots a kernel under KVM): a guess
    # between the container's and the emulated VM's.
    time_scale = 2
    accel = ["-accel", "kvm", "-cpu", "host"]
    # Inside the emulated VM, whose emulated CPU offers AMD's virtualisation
    # (SVM) to the VM's own KVM; the VM then holds this one's memory too. A
    # start to the box took 22 to 30 times as long there as natively (make
    # test-routes).
    nesting = Nesting(time_scale=30, cpu_flags="+svm", modules=("kvm_amd",), extra_memory_mb=vm.MEMORY_MB)

    def quick_problem(self):
        problem = super().quick_problem()
        if problem:
            return problem
        if not os.path.exists(KVM_DEVICE):
            return f"this machine has no {KVM_DEVICE}"
        if not os.access(KVM_DEVICE, os.R_OK | os.W_OK):
            return f"{KVM_DEVICE} is there but this user may not open it (join the group kvm)"
        return ""

    def prove(self, image, clock, work_dir, scale=1):
        """Boots the image's kernel and initrd alone and waits, at most
        limits.KVM_PROOF stretched by `scale`, for the kernel to start the
        initrd's first process. A KVM that opens but cannot run an ordinary
        kernel stops long before."""
        limit = limits.KVM_PROOF.seconds * scale
        vmlinuz, initrd = vm_layer.kernel(image, clock)
        work_dir.mkdir(parents=True, exist_ok=True)
        console = work_dir / "proof-console.log"
        console.unlink(missing_ok=True)
        with qemu.plain_names({"vmlinuz": vmlinuz, "initrd.img": initrd, console.name: console}) as plain:
            command = [*qemu.base_command(self.accel, 512, plain / "vmlinuz", plain / "initrd.img",
                                        "console=ttyS0 panic=-1"),
                       "-chardev", f"file,id=console,path={plain / console.name}", "-serial", "chardev:console"]
            started = time.monotonic()
            with qemu.running(command, work_dir) as process:
                while time.monotonic() - started < limit:
                    # Whether QEMU had ended before the console is read: then all it wrote is there.
                    stopped = process.poll() is not None
                    if REACHED_INIT in console.read_text(errors="replace") if console.exists() else False:
                        clock.log(f"kvm: the image's kernel reached its init in {time.monotonic() - started:.1f} s")
                        return ""
                    if stopped:
                        return (f"QEMU with KVM stopped at once (exit code {process.returncode}); it said: "
                                f"{qemu.qemu_said(process)}")
                    time.sleep(0.2)
        return (f"a proof boot with KVM did not reach the kernel's init {limits.KVM_PROOF.within(limit, scale)}; "
                f"the console ended with:\n{qemu.console_tail(console, 5)}")


TESTBED = Kvm()

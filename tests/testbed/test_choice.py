"""The choice of testbed from the machine's facts: one table of cases."""
import os
import unittest
from unittest import mock

from harness.testbeds import choice


class Bed:
    def __init__(self, name):
        self.name = name


BEDS = [Bed("container"), Bed("kvm"), Bed("emulated")]
NO_I386 = "this machine cannot execute 32-bit x86 code (Exec format error)"
NO_KVM = "this machine has no /dev/kvm"
KVM_HANGS = "a proof boot with KVM did not reach the kernel's init within 30 s"
NO_QEMU = "qemu-system-x86_64 is not installed"


class Choice(unittest.TestCase):
    CASES = [
        # (TESTBED, {testbed: its quick check's problem}, {testbed: its proof's problem},
        #  chosen testbed or the error's text, lines for those passed over)
        ("auto", {}, {}, "container", []),
        ("auto", {"container": NO_I386}, {}, "kvm", [f"container: {NO_I386}"]),
        ("auto", {"container": NO_I386, "kvm": NO_KVM}, {}, "emulated",
         [f"container: {NO_I386}", f"kvm: {NO_KVM}"]),
        # A /dev/kvm that opens but boots nothing: the proof fails and emulation is taken.
        ("auto", {"container": NO_I386}, {"kvm": KVM_HANGS}, "emulated",
         [f"container: {NO_I386}", f"kvm: {KVM_HANGS}"]),
        ("auto", {}, {"container": "the image's 32-bit Wine does not run"}, "kvm",
         ["container: the image's 32-bit Wine does not run"]),
        ("emulated", {}, {}, "emulated", []),
        ("kvm", {"container": NO_I386}, {}, "kvm", []),
        ("container", {"container": NO_I386}, {}, f"container cannot be used on this machine: {NO_I386}",
         None),
        ("kvm", {}, {"kvm": KVM_HANGS}, f"kvm cannot be used on this machine: {KVM_HANGS}", None),
        ("auto", {"container": NO_I386, "kvm": NO_KVM, "emulated": NO_QEMU}, {},
         f"no testbed can run the 32-bit program here:\n  container: {NO_I386}\n  kvm: {NO_KVM}\n"
         f"  emulated: {NO_QEMU}", None),
    ]

    def test_the_fastest_proven_testbed_is_taken(self):
        for wanted, quick, proofs, expected, skipped in self.CASES:
            with self.subTest(wanted=wanted, quick=quick, proofs=proofs):
                proved = []

                def prove(bed):
                    proved.append(bed.name)
                    return proofs.get(bed.name, "")

                choose = lambda: choice.choose(wanted, BEDS, lambda bed: quick.get(bed.name, ""), prove)
                if skipped is None:
                    with self.assertRaises(choice.NoTestbed) as failure:
                        choose()
                    self.assertEqual(str(failure.exception), expected)
                else:
                    chosen, passed_over = choose()
                    self.assertEqual((chosen.name, passed_over), (expected, skipped))
                # No proof runs for a testbed whose quick check failed, or after one has passed.
                self.assertFalse(set(proved) & set(quick), proved)

    def test_the_setting(self):
        cases = [("", "auto"), ("auto", "auto"), ("kvm", "kvm"), ("container", "container"),
                 ("emulated", "emulated"), ("Emulated", None), ("vm", None), ("kvm ", None)]
        for value, expected in cases:
            with self.subTest(value=value), mock.patch.dict(os.environ, {"TESTBED": value}):
                if expected is None:
                    with self.assertRaises(choice.NoTestbed) as failure:
                        choice.setting()
                    self.assertIn(f"TESTBED='{value}' is not a testbed", str(failure.exception))
                else:
                    self.assertEqual(choice.setting(), expected)


if __name__ == "__main__":
    unittest.main()

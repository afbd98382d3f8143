"""The 32-bit testbeds: one file a testbed behind one protocol (testbed.py),
the image they share (image.py) and the folder that keeps it (cache.py), the
VM testbeds' machinery (vm.py, qemu.py, vm_layer.py), the job they run (job.py) and the choice among them
(choice.py)."""

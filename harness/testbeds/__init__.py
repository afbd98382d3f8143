"""The 32-bit testbeds: one file a testbed behind one protocol (testbed.py),
the image they share (image.py), the VM machinery (vm.py), the job they run
(job.py) and the choice among them (choice.py)."""

"""The tools behind make targets, one module each: run_notice (make run),
notice32 (make run32), soak (make soak), bench (make bench), testbed (make
testbed-image, testbed-clean and the TESTBED check) and make_prefix (a VM's
ready Wine prefix)."""

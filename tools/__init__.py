"""The tools behind make targets, one module each: settings (each goal's
settings, checked first), run_notice (make run), notice32 (make run32), soak
(make soak), bench (make bench), testbed (make testbed-image and
testbed-clean, and the 32-bit stage's set-up), testbed_shell (make
testbed-shell), routes (make test-routes) and make_prefix (a testbed's ready
Wine prefix)."""

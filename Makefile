# Front door. `make` builds the 32-bit program; `make test` builds everything
# and runs the whole test suite. Each first installs whatever the machine lacks.
#
# Goals: all (the program), dist, verify, test, test32, test-routes, testbed-image,
# testbed-clean, testbed-shell, run, run32, soak, bench, buildtests (what make test
# builds), clean.
#
# Settings, as make variables or from the environment (docs/settings.md says
# what each does and which values it takes; each goal checks its own before
# anything is built): DOWNLOAD_HOST, ICON, DIST_NAME, BUILD_DIR, RELEASE, SIGN_CERT,
# SIGN_CERT_PASSWORD (environment only), SIGN_CERT_PASSWORD_FILE,
# SIGN_TIMESTAMP_URL, SIGN_TIMEOUT, ALLOW_EXAMPLE_HOST, TESTBED, TESTBED_CACHE,
# TESTBED_SOURCES, TESTBED_KEEP, TESTBED_KEPT, ROUTES, BENCH_STARTS,
# BENCH_32_STARTS, SOAK_STARTS, SOAK_SEED.
#
# Paths and texts reach the scripts through the environment, never through
# make's own text, so any value arrives intact; the scripts check them. Every
# step runs under scripts/guard.py, so that stopping make (Ctrl-C, or SIGTERM
# from timeout or CI) stops everything the step started, at once, and so does
# killing outright any process of it.

MAKEFLAGS += --no-print-directory

SETTINGS = DOWNLOAD_HOST ICON DIST_NAME BUILD_DIR RELEASE SIGN_CERT SIGN_CERT_PASSWORD_FILE SIGN_TIMESTAMP_URL SIGN_TIMEOUT \
    ALLOW_EXAMPLE_HOST TESTBED TESTBED_CACHE TESTBED_SOURCES TESTBED_KEEP TESTBED_KEPT ROUTES BENCH_STARTS \
    BENCH_32_STARTS SOAK_STARTS SOAK_SEED

ifeq ($(origin SIGN_CERT_PASSWORD),command line)
$(error SIGN_CERT_PASSWORD must not be given on make's command line: make would expand any '$$' in it \
and hand it to every command it runs (MAKEFLAGS). Put it in the environment \
(SIGN_CERT_PASSWORD=... make dist) or in a file named by SIGN_CERT_PASSWORD_FILE)
endif
# make expands '$' in values given on its command line before anything sees them.
$(foreach setting,$(SETTINGS),$(if $(and $(filter command line,$(origin $(setting))),$(findstring $$,$(value $(setting)))),\
$(error $(setting) contains '$$', which make would expand; give it in the environment instead: $(setting)='...' make ...)))

# What install-deps.sh installs: enough for the goals asked for.
DEPS_PROFILE = $(if $(filter test test32 test-routes testbed-image testbed-shell run run32 soak bench buildtests,\
    $(MAKECMDGOALS)),test,$(if $(filter dist verify,$(MAKECMDGOALS)),dist,build))

# Every step runs in the project folder, where this Makefile is, so that
# make -f path/to/Makefile works from any folder. Its path reaches the recipes
# through the environment, so that any character in it arrives intact. The
# Python steps run as modules from there, where harness/ is.
export EXPIRED_MAKEFILE := $(MAKEFILE_LIST)
IN_PROJECT = case $$EXPIRED_MAKEFILE in */*) cd -- "$${EXPIRED_MAKEFILE%/*}/" ;; esac &&
GUARD = $(IN_PROJECT) EXPIRED_MAKE_PID=$$PPID exec /usr/bin/python3 -m scripts.guard
TESTBED_TOOL = /usr/bin/python3 -m tools.testbed

.PHONY: all program dist verify test test32 test-routes testbed-image testbed-clean testbed-shell run run32 soak bench \
    clean deps build32 build64 buildtests

all: program

deps:
	@$(IN_PROJECT) scripts/install-deps.sh $(DEPS_PROFILE)

program: deps
	@$(GUARD) scripts/build.sh program

dist: deps
	@$(GUARD) scripts/build.sh dist

# Rebuilds the release in RELEASE from its build record, in a folder of its
# own, and says whether it came from this source, byte for byte.
verify: deps
	@$(GUARD) env PYTHONPATH=. /usr/bin/python3 scripts/verify.py

build32: deps
	@$(GUARD) scripts/build.sh i686

build64: deps
	@$(GUARD) scripts/build.sh x86_64

buildtests: build32 build64
	@$(GUARD) scripts/build.sh tests

# Each goal's settings are checked before anything is built (tools/settings.py):
# a mistyped TESTBED, a testbed asked for by name that this machine cannot use, a
# TESTBED_CACHE refused, a BENCH_STARTS that is not a number, ...
settings-%: deps
	@$(GUARD) /usr/bin/python3 -m tools.settings $*

# The whole suite: the tests on this machine and, beside them, the 32-bit stage.
test: settings-test buildtests
	@$(GUARD) scripts/run-tests.sh

# The 32-bit stage alone, for iterating on it (make test runs it too).
test32: settings-test32 buildtests
	@$(GUARD) scripts/run-tests.sh --32-only

# The 32-bit stage on every testbed, directly or nested in the emulated VM: not
# part of make test (it takes long on a machine that only emulates).
test-routes: settings-test-routes buildtests
	@$(GUARD) scripts/run-tests.sh --routes

testbed-image: settings-testbed-image
	@$(GUARD) $(TESTBED_TOOL) image

testbed-clean:
	@$(GUARD) $(TESTBED_TOOL) clean

run: settings-run build64
	@$(GUARD) scripts/run.sh host

# A shell on the 32-bit testbed (TESTBED), or on one that a failed run kept (TESTBED_KEPT).
testbed-shell: settings-testbed-shell build32
	@$(GUARD) scripts/run.sh shell

run32: settings-run32 build32
	@$(GUARD) scripts/run.sh 32

soak: settings-soak build64
	@$(GUARD) scripts/run.sh soak

bench: settings-bench build32 build64
	@$(GUARD) scripts/run.sh bench

clean:
	@$(GUARD) scripts/clean.sh

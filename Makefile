# Front door. `make` builds the 32-bit program; `make test` builds everything
# and runs the whole test suite. Both first install whatever the machine lacks.
#
# Settings (as make variables or from the environment):
#   DOWNLOAD_HOST  host name of your web site (default example.com)
#   ICON           your own icon (.ico: 32x32 and 16x16, 16 colours); default: ours
#   BUILD_DIR      where the build trees go (default build)
#   SIGN_CERT      `make dist` signs with this .pfx; its password comes only from
#                  the environment: SIGN_CERT_PASSWORD or SIGN_CERT_PASSWORD_FILE
#   SIGN_TIMESTAMP_URL  optional time-stamping server for signing
#   BENCH_STARTS   starts of each program that `make bench` times (default 15)
#   SOAK_STARTS    how many starts `make soak` makes (default 100)
#   SOAK_SEED      seed for the soak's random answers (default: a new one)

DOWNLOAD_HOST ?= example.com
ICON ?=
BUILD_DIR ?= build
BENCH_STARTS ?= 15
SOAK_STARTS ?= 100
SOAK_SEED ?=
export DOWNLOAD_HOST ICON

# Passed through the shell's own expansion, so any value arrives intact and
# the build's own checks decide whether it is acceptable. The icon's path is
# made absolute here, where it is relative to.
CMAKE_SETTINGS = "-DDOWNLOAD_HOST=$${DOWNLOAD_HOST}" \
    "-DAPP_ICON=$$(if [ -n "$${ICON}" ]; then realpath -m -- "$${ICON}"; fi)"

DIR32 = $(BUILD_DIR)/i686
DIR64 = $(BUILD_DIR)/x86_64
DIRTESTS = $(BUILD_DIR)/tests
PROGRAM = $(DIR32)/app/expired_notice.exe

# What the Wine runs need: both programs and the box driver.
WINE_ARGS = --program32 $(PROGRAM) --program64 $(DIR64)/app/expired_notice.exe \
    --driver $(DIR64)/tests/e2e/driver/box_driver.exe

.PHONY: all program test run soak bench dist deps-build deps-test deps-dist build32 build64 buildtests clean

all: program

program: deps-build build32
	@printf 'Program: %s\nSize:    %s bytes\nSHA-256: %s\n' "$(PROGRAM)" \
	    "$$(stat -c %s "$(PROGRAM)")" "$$(sha256sum < "$(PROGRAM)" | cut -d' ' -f1)"

test: deps-test build32 build64 buildtests
	@/usr/bin/python3 tests/e2e/wine_session.py
	ctest --test-dir $(DIRTESTS) --output-on-failure

run: deps-test build32 build64
	/usr/bin/python3 tests/e2e/run_notice.py --work-dir $(BUILD_DIR)/run $(WINE_ARGS) --picture $(BUILD_DIR)/notice.png

soak: deps-test build32 build64
	/usr/bin/python3 tests/e2e/soak.py --work-dir $(BUILD_DIR)/soak $(WINE_ARGS) --host "$${DOWNLOAD_HOST}" \
	    --starts $(SOAK_STARTS) $(if $(SOAK_SEED),--seed $(SOAK_SEED))

bench: deps-test build32 build64
	cmake --build $(DIR32) --target bench_reference
	cmake --build $(DIR64) --target bench_reference
	/usr/bin/python3 tests/bench/bench.py --work-dir $(BUILD_DIR)/bench $(WINE_ARGS) \
	    --reference32 $(DIR32)/tests/bench/bench_reference.exe \
	    --reference64 $(DIR64)/tests/bench/bench_reference.exe \
	    --icon $(DIR32)/generated/app.ico --starts $(BENCH_STARTS)

dist: deps-dist build32
	scripts/dist.sh $(PROGRAM) dist $(BUILD_DIR)/dist-staging

deps-build:
	@scripts/install-deps.sh build

deps-test:
	@scripts/install-deps.sh test

deps-dist:
	@scripts/install-deps.sh dist

build32:
	cmake -S . -B $(DIR32) --toolchain cmake/toolchains/i686-w64-mingw32.cmake $(CMAKE_SETTINGS)
	cmake --build $(DIR32)

build64:
	cmake -S . -B $(DIR64) --toolchain cmake/toolchains/x86_64-w64-mingw32.cmake $(CMAKE_SETTINGS)
	cmake --build $(DIR64) --target expired_notice box_driver

buildtests:
	cmake -S . -B $(DIRTESTS) $(CMAKE_SETTINGS) \
	    -DEXPIRED_WIN32_DIR=$(CURDIR)/$(DIR32) -DEXPIRED_WIN64_DIR=$(CURDIR)/$(DIR64)
	cmake --build $(DIRTESTS) --parallel 2

clean:
	rm -rf $(BUILD_DIR) dist

"""Configures and builds throwaway copies of the project for the build tests."""
import os
import pathlib
import shutil
import subprocess

SOURCE_DIR = pathlib.Path(os.environ["EXPIRED_SOURCE_DIR"])
SCRATCH_DIR = pathlib.Path(os.environ["EXPIRED_SCRATCH_DIR"])
# What a build gets when no DOWNLOAD_HOST is given (CMakeLists.txt).
PLACEHOLDER_HOST = os.environ["EXPIRED_PLACEHOLDER_HOST"]
TOOLCHAIN_32 = SOURCE_DIR / "cmake" / "toolchains" / "i686-w64-mingw32.cmake"
PROGRAM_IN_TREE = pathlib.Path("app") / "expired_notice.exe"
CHECKER = SOURCE_DIR / "tests" / "artifact" / "check_program.py"


def fresh_dir(name):
    path = SCRATCH_DIR / name
    shutil.rmtree(path, ignore_errors=True)
    path.parent.mkdir(parents=True, exist_ok=True)
    return path


def configure(build_dir, *settings, source_dir=SOURCE_DIR):
    """Runs CMake's configure step for the 32-bit program; returns the result."""
    args = ["cmake", "-S", str(source_dir), "-B", str(build_dir), f"--toolchain={TOOLCHAIN_32}"]
    args += [f"-D{setting}" for setting in settings]
    return subprocess.run(args, capture_output=True, check=False)


def build(build_dir):
    return subprocess.run(["cmake", "--build", str(build_dir)], capture_output=True, check=False)


def configure_and_build(build_dir, *settings, source_dir=SOURCE_DIR):
    """Builds the 32-bit program in build_dir and returns its path; fails loudly."""
    for step in (lambda: configure(build_dir, *settings, source_dir=source_dir), lambda: build(build_dir)):
        result = step()
        if result.returncode != 0:
            raise AssertionError(result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace"))
    return build_dir / PROGRAM_IN_TREE

"""Configures and builds throwaway copies of the project for the build tests."""
import pathlib
import shutil
import subprocess

from harness import environment

SOURCE_DIR = pathlib.Path(environment.SOURCE_DIR.required())
SCRATCH_DIR = pathlib.Path(environment.SCRATCH_DIR.required())
# What a build gets when no DOWNLOAD_HOST is given (CMakeLists.txt).
PLACEHOLDER_HOST = environment.PLACEHOLDER_HOST.required()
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
    args = ["cmake", "-G", "Ninja", "-S", str(source_dir), "-B", str(build_dir), f"--toolchain={TOOLCHAIN_32}"]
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

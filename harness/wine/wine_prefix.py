"""Wine's settings, and the making of a Wine prefix with them: the one place
in the harness that says how it runs Wine, and which Wine (WINE64, this
machine's 64-bit Wine; WINE32, the image's 32-bit Wine, with its own server).
Sessions (wine_session.py) make their prefixes here; tools/make_prefix.py
makes a ready one from the command line, to be kept and copied by sessions
later (EXPIRED_PREFIX_TEMPLATE).

The settings: no debug output, no install prompts for Mono and Gecko, no
desktop menu entries (WINE_QUIET); on a virtual display, which has no window
manager, Wine manages and decorates its windows itself (otherwise it waits two
seconds for a window manager whenever a window closes); and web addresses go
to the address recorder only, never to a real browser that the machine might
have.

Wine's own fonts are linked into each prefix's Windows fonts folder: see
link_wine_fonts()."""
import dataclasses
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

from .. import environment, limits
from .reporting import HarnessError, log

BROWSER_NAME = "expired-e2e-browser"

WINE_QUIET = {
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
}

VIRTUAL_DISPLAY_SETTINGS = """
[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]
"Decorated"="N"
"Managed"="N"
"""

ADDRESS_RECORDER_SETTINGS = f"""
[HKEY_CURRENT_USER\\Software\\Wine\\WineBrowser]
"Browsers"="{BROWSER_NAME}"
"""

# The settings imported into a prefix, kept in it once the import has worked: a
# prefix taken or copied from a template that holds the same settings needs no
# import (and no Wine server started for one).
SETTINGS_RECORD = "harness-settings.reg"

NEW_PREFIX_FAILURE = "could not load kernel32.dll"

# Wine's own fonts (Debian's fonts-wine, here and in the testbeds' image):
# Tahoma, which Wine's dialogs and message boxes use, Marlett, which draws the
# caption buttons, and the bitmap system fonts.
WINE_FONTS = pathlib.Path("/usr/share/wine/fonts")

# Wine's own processes, which live as long as its server does.
WINE_SERVICES = {"wineserver", "wineserver64", "wineserver32", "services.exe", "winedevice.exe",
                 "plugplay.exe", "explorer.exe", "svchost.exe", "rpcss.exe"}


# The environment variables that hand a WineSetup to the harness, by field.
VARIABLES = {"wine": environment.WINE.name, "wineserver": environment.WINESERVER.name,
             "arch": environment.WINEARCH.name, "prefix_template": environment.PREFIX_TEMPLATE.name,
             "take_template": environment.PREFIX_TAKEN.name}
YES = "yes"


@dataclasses.dataclass
class WineSetup:
    """Which Wine runs the programs, and a ready-made prefix to copy, if any,
    or to take for the run's own (moved, not copied: it is this run's to take)."""
    wine: str = "/usr/lib/wine/wine64"
    wineserver: str = "/usr/lib/wine/wineserver64"
    arch: str = "win64"
    prefix_template: str = ""
    take_template: bool = False

    @classmethod
    def from_environment(cls):
        """This machine's 64-bit Wine, unless the VARIABLES say otherwise (a testbed's 32-bit Wine)."""
        given = {field: os.environ[name] for field, name in VARIABLES.items() if name in os.environ}
        given["take_template"] = given.get("take_template") == YES
        setup = cls(**given)
        setup.check()
        return setup

    def variables(self):
        """The environment that makes from_environment() give this setup (an empty
        value included: it says there is no ready prefix to copy)."""
        values = {**dataclasses.asdict(self), "take_template": YES if self.take_template else ""}
        return {name: values[field] for field, name in VARIABLES.items()}

    def check(self):
        for tool in (self.wine, self.wineserver):
            if not os.access(tool, os.X_OK):
                raise HarnessError(f"{tool} not found; run scripts/install-deps.sh test")


WINE64 = WineSetup()
WINE32 = WineSetup("/usr/lib/wine/wine", "/usr/lib/wine/wineserver32", "win32")


def windows_path(path):
    """The path as Windows programs under Wine see it: drive Z: is the Unix root."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def is_wine_service(cmdline):
    program = cmdline.split(" ", 1)[0].replace("\\", "/").rsplit("/", 1)[-1].lower()
    return program in WINE_SERVICES


def wine_env(setup, prefix, display_name=None):
    """The variables that make Wine use the prefix, quietly, on the display."""
    env = {**WINE_QUIET, "WINEPREFIX": str(prefix), "WINEARCH": setup.arch, "LC_ALL": "C.UTF-8"}
    if display_name:
        env["DISPLAY"] = display_name
    return env


def wine_fonts():
    fonts = sorted(WINE_FONTS.iterdir()) if WINE_FONTS.is_dir() else []
    if not fonts:
        raise HarnessError(f"Wine's fonts are missing from {WINE_FONTS}; run scripts/install-deps.sh test")
    return fonts


def windows_fonts_folder(prefix):
    return prefix / "drive_c" / "windows" / "Fonts"


def link_wine_fonts(prefix):
    """Links each of Wine's own fonts into the prefix's Windows fonts folder.

    Debian's Wine 8 (both Wines: this machine's and the image's) is built to
    find them at its data folder followed by "\\../fonts\\", a path that Wine's
    own file lookup refuses as an invalid name, so it never loads them: the
    box's text falls back to DejaVu Sans and its close button shows Marlett's
    character for the cross, "r", in that font. The prefix's Windows fonts
    folder is the first place Wine looks, for the bitmap system fonts too; with
    the links there it finds what an upstream Wine finds in its data folder.
    (WINEDATADIR cannot help: Wine sets it from where its own files are.)"""
    folder = windows_fonts_folder(prefix)
    folder.mkdir(parents=True, exist_ok=True)
    for font in wine_fonts():
        link = folder / font.name
        if not link.exists():
            link.symlink_to(font)


def is_made(prefix):
    """Whether the prefix is complete: made by Wine, with Wine's fonts linked
    in (a prefix made before the harness linked them is made again)."""
    folder = windows_fonts_folder(prefix)
    return (prefix / "system.reg").exists() and all((folder / font.name).exists() for font in wine_fonts())


def run(setup, args, env, budget, step=limits.WINE_COMMAND, check=True):
    """Runs `wine ARGS` within the budget's limit for `step`; returns its
    CompletedProcess with the output, as text, in stdout."""
    limit = budget.limit(step)
    # Output goes to a file, not a pipe: Wine's background services, when a
    # command happens to start them, would hold a pipe open long after.
    with tempfile.TemporaryFile() as output:
        try:
            result = subprocess.run([setup.wine, *args], env=env, timeout=limit,
                                    stdout=output, stderr=subprocess.STDOUT, check=False)
        except subprocess.TimeoutExpired as error:
            raise HarnessError(f"wine {' '.join(args)}: {budget.overrun(step, limit)}") from error
        output.seek(0)
        result.stdout = output.read().decode(errors="replace")
    if check and result.returncode != 0:
        raise HarnessError(f"wine {' '.join(args)} failed ({result.returncode}): {result.stdout}")
    return result


def wait_for_server(setup, env, budget, step=limits.SERVER, cut=True):
    """Waits until the prefix's Wine server has ended, which writes everything
    to disk, within the budget's limit for `step` (not cut to the budget when
    closing, which the budget keeps time for)."""
    limit = budget.limit(step) if cut else budget.seconds(step)
    try:
        subprocess.run([setup.wineserver, "-w"], env=env, timeout=limit, check=False)
    except subprocess.TimeoutExpired as error:
        raise HarnessError(f"waiting for Wine's server to end: {budget.overrun(step, limit)}") from error


def version(setup, env, budget):
    return run(setup, ["--version"], env, budget).stdout.strip()


def run_once_more_on(wine_failure, setup, args, env, budget, step, tidy=lambda: None):
    """Runs `wine ARGS` like run(), within the budget's limit for `step`. If it
    fails saying `wine_failure`, one of Wine's own rare start-up failures that
    nothing of ours brings about, says so, calls `tidy` and runs it once more;
    any other failure, or the same one twice, is raised."""
    try:
        return run(setup, args, env, budget, step)
    except HarnessError as error:
        if wine_failure not in str(error):
            raise
        log(f"{str(error).strip()}; running it once more")
        tidy()
        return run(setup, args, env, budget, step)


def boot(setup, prefix, env, budget):
    """Makes a new prefix with wineboot. Made back to back at the same place,
    a new prefix's first process has been seen to fail to load kernel32.dll
    (about once in 40); then the prefix is made once more from scratch."""
    def start_afresh():
        wait_for_server(setup, env, budget)
        if prefix.exists():
            shutil.rmtree(prefix)
    run_once_more_on(NEW_PREFIX_FAILURE, setup, ["wineboot", "--init"], env, budget, limits.PREFIX_CREATION,
                     start_afresh)


def make_prefix(setup, prefix, env, budget, virtual_display, record_addresses, settings_file):
    """Makes a prefix at `prefix`, which must not exist yet: the setup's
    template, taken (moved there, where the setup says it is this run's own)
    or copied, or a new one from wineboot; links Wine's fonts into it;
    then imports the settings for a virtual display and for the address
    recorder, as asked, through settings_file, unless the template holds
    them already; then waits for Wine's server to end. `env` holds wine_env()."""
    started = time.monotonic()
    prefix.parent.mkdir(parents=True, exist_ok=True)
    if setup.prefix_template and setup.take_template:
        try:
            os.rename(setup.prefix_template, prefix)
        except OSError as error:
            raise HarnessError(f"could not take the ready prefix {setup.prefix_template} for {prefix}: "
                               f"{error.strerror}") from None
        how = f"taken from {setup.prefix_template}"
    elif setup.prefix_template:
        try:
            shutil.copytree(setup.prefix_template, prefix, symlinks=True)
        except (OSError, shutil.Error) as error:
            # shutil.Error carries every file that failed: the first says why.
            first = error.args[0][0][2] if isinstance(error, shutil.Error) and error.args[0] else error
            raise HarnessError(f"could not copy the ready prefix {setup.prefix_template} to {prefix}: {first}") from None
        how = f"copied from {setup.prefix_template}"
    else:
        boot(setup, prefix, env, budget)
        how = "created"
    link_wine_fonts(prefix)
    settings = ((VIRTUAL_DISPLAY_SETTINGS if virtual_display else "")
                + (ADDRESS_RECORDER_SETTINGS if record_addresses else ""))
    record = prefix / SETTINGS_RECORD
    if settings and not (record.is_file() and record.read_text() == settings):
        settings_file.write_text("REGEDIT4\n" + settings)
        run(setup, ["reg", "import", windows_path(settings_file)], env, budget)
        record.write_text(settings)
    wait_for_server(setup, env, budget, limits.PREFIX_CREATION)
    if not (prefix / "system.reg").exists():
        raise HarnessError(f"Wine did not create a prefix in {prefix}")
    log(f"Wine prefix {prefix} {how} in {time.monotonic() - started:.1f} s")

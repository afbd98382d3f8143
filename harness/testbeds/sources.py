"""Where the image's Debian packages come from.

TESTBED_SOURCES names a sources file (one-line `.list` or deb822 `.sources`)
to take them from. Without it, when the image's suite is this machine's own,
the image takes them from the sources and proxy that this machine's apt uses
(a local mirror, say); otherwise from Debian's default archive, as mmdebstrap
chooses it. The sources' text is part of the image's key."""
import os
import pathlib
import subprocess

from .. import setting_files

SETTING = "TESTBED_SOURCES"


class SourcesError(Exception):
    pass


class Sources:
    """The files mmdebstrap takes as its mirrors (none: its default archive),
    this machine's apt proxies ({scheme: address}), and one line saying which."""

    def __init__(self, files, proxies, said):
        self.files, self.proxies, self.said = files, proxies, said

    def key_parts(self):
        return [f"{path.name}\n{path.read_text()}" for path in self.files] or ["default archive"]

    def apt_options(self, folder):
        """apt configuration files for mmdebstrap's --aptopt: the proxies, in a
        file of this user's only, since a proxy's address may carry a password."""
        if not self.proxies:
            return []
        path = pathlib.Path(folder) / "proxy.conf"
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as conf:
            for scheme, address in self.proxies.items():
                conf.write(f'Acquire::{scheme}::Proxy "{address}";\n')
        return [path]


# Its one limit, here rather than in harness/limits.py: the image's recipe covers this
# module and what it imports, so importing the limits would make a new image whenever one
# of them changed.
APT_CONFIG_LIMIT = 30


def apt_config():
    """apt's own configuration on this machine, as {name: value} ('' for what is unset)."""
    try:
        dumped = subprocess.run(["apt-config", "dump"], capture_output=True, text=True, timeout=APT_CONFIG_LIMIT,
                                check=True)
    except (OSError, subprocess.SubprocessError):
        return {}
    values = {}
    for line in dumped.stdout.splitlines():
        name, _, value = line.partition(" ")
        values[name] = value.rstrip(";").strip('"')
    return values


def host_suite():
    try:
        for line in pathlib.Path("/etc/os-release").read_text().splitlines():
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip('"')
    except OSError:
        pass
    return ""


def host_files(config):
    """The sources files that apt reads here, as apt reads them: the main list and the
    parts folder's *.list and *.sources."""
    etc = pathlib.Path("/", config.get("Dir", "/"), config.get("Dir::Etc", "etc/apt"))
    main = etc / config.get("Dir::Etc::sourcelist", "sources.list")
    parts = etc / config.get("Dir::Etc::sourceparts", "sources.list.d")
    found = [main] if main.is_file() and main.stat().st_size else []
    if parts.is_dir():
        found += sorted(p for p in parts.iterdir() if p.suffix in (".list", ".sources") and p.is_file())
    return found


def proxies(config):
    return {scheme: config[f"Acquire::{scheme}::Proxy"] for scheme in ("http", "https")
            if config.get(f"Acquire::{scheme}::Proxy")}


def choose(suite, project_dir):
    """The sources for an image of `suite`; TESTBED_SOURCES is taken relative to project_dir."""
    named = os.environ.get(SETTING, "")
    config = apt_config()
    if named:
        path = pathlib.Path(project_dir, named)
        if path.suffix not in (".list", ".sources"):
            raise SourcesError(f"{SETTING}={named!r}: a sources file ends in .list (one-line) or .sources (deb822)")
        try:
            text = setting_files.read_text(path)
        except ValueError as why:
            raise SourcesError(f"{SETTING}={named!r}: {path} {why}") from None
        if not (text or "").strip():
            raise SourcesError(f"{SETTING}={named!r} is not a sources file with entries")
        return Sources([path], proxies(config), f"from {path} ({SETTING})")
    if host_suite() == suite:
        files = host_files(config)
        if files:
            return Sources(files, proxies(config),
                           f"from this machine's apt sources ({', '.join(str(f) for f in files)})")
    return Sources([], proxies(config), "from Debian's default archive")

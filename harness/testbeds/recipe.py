"""The content key of an image layer: a hash of every file that decides what
goes into it, found by rule rather than listed by hand.

The rule: start from the modules that build the layer or run while it is
made (its builders); take each one's file, then every module of this project
that it imports, transitively (read from the source, not imported), and every
other file beside one of those that one of them names (a shell script that a
builder installs, say). Anything outside that set cannot change the layer and
does not change the key."""
import ast
import hashlib
import pathlib


def module_file(root, name):
    """The file of the project's module `name` (dotted), or None if it is not the project's."""
    base = pathlib.Path(root, *name.split("."))
    for candidate in (base.with_suffix(".py"), base / "__init__.py"):
        if candidate.is_file():
            return candidate
    return None


def imported_names(path, name):
    """The dotted names that the module `name` in `path` imports (and the packages above it)."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    names = []
    parts = name.split(".")
    names += [".".join(parts[:i]) for i in range(1, len(parts))]
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            names += [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[: len(package.split(".")) - node.level + 1]
                stem = ".".join(base + ([node.module] if node.module else []))
            else:
                stem = node.module
            names.append(stem)
            names += [f"{stem}.{alias.name}" for alias in node.names]
    return names


def files_of(root, builders):
    """Every file that the builders (dotted module names) depend on, by the rule above."""
    root = pathlib.Path(root)
    seen, folders, todo = {}, set(), list(builders)
    while todo:
        name = todo.pop()
        path = module_file(root, name)
        if path is None or path in seen.values():
            continue
        seen[name] = path
        folders.add(path.parent)
        todo += imported_names(path, name)
    texts = [path.read_text() for path in seen.values()]
    named = {p for folder in folders for p in folder.iterdir()
             if p.is_file() and p.suffix != ".py" and any(p.name in text for text in texts)}
    return sorted(set(seen.values()) | named)


def key(root, builders, extra=()):
    """A short hash of the builders' files (by path relative to root, and content) and of `extra` texts."""
    digest = hashlib.sha256()
    for path in files_of(root, builders):
        digest.update(str(path.relative_to(root)).encode() + b"\0" + path.read_bytes() + b"\0")
    for text in extra:
        digest.update(text.encode() + b"\0")
    return digest.hexdigest()[:16]

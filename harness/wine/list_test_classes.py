"""Prints the names of a unittest module's test classes, one a line, read
from its source without importing it: the classes at its top level that have
test methods, their own or inherited from other classes of the module. CMake
makes each end-to-end class a CTest test of its own with it.

Each must derive from unittest.TestCase, directly or through classes of the
module; a class with test methods whose bases it cannot follow (one derived
from an imported class, say) is an error, never left out in silence.

    list_test_classes.py MODULE.py
"""
import ast
import sys

TEST_CASE = {"unittest.TestCase", "TestCase"}


def test_classes(source):
    classes = {node.name: node for node in ast.parse(source).body if isinstance(node, ast.ClassDef)}

    def lineage(name):
        """The class and every class it derives from, by the names the module uses."""
        found = [name]
        for base in classes[name].bases if name in classes else []:
            found += lineage(ast.unparse(base))
        return found

    def has_tests(name):
        return any(isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test")
                   for item in classes[name].body) if name in classes else False

    names = []
    for name in classes:
        ancestors = lineage(name)
        if not any(has_tests(ancestor) for ancestor in ancestors):
            continue
        unknown = [a for a in ancestors if a not in classes and a not in TEST_CASE]
        if unknown or not TEST_CASE & set(ancestors):
            raise ValueError(f"class {name} has tests, but derives from {unknown or 'no TestCase'}: "
                             "derive it from unittest.TestCase through classes of this module")
        names.append(name)
    return names


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} MODULE.py")
    with open(sys.argv[1], encoding="utf-8") as module:
        try:
            names = test_classes(module.read())
        except ValueError as error:
            sys.exit(f"{sys.argv[1]}: {error}")
    if not names:
        sys.exit(f"{sys.argv[1]} has no test classes")
    print("\n".join(names))


if __name__ == "__main__":
    main()

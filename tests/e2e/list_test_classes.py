"""The names of a unittest module's test classes, read from its source
without importing it: the classes at its top level that have test methods,
their own or inherited from other classes of the module. Each end-to-end
class is a step of the stage (stage.py), and so a CTest test of its own.

Each must derive from unittest.TestCase, directly or through classes of the
module; a class with test methods whose bases it cannot follow (one derived
from an imported class, say) is an error, never left out in silence.
"""
import ast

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


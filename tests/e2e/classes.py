"""Prints the test classes of end-to-end scripts, one "module.Class" a line, for CMake to
register each as a test of its own: ctest -j then runs the classes of one script side by
side, where a test per script would run them one after the other.

A class counts when it has test methods of its own or takes them from a class of the same
script; the script is read, not imported, so that configuring runs none of its code.

    classes.py SCRIPT...
"""
import ast
import os
import sys


def test_classes(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    with_tests = set()
    # A class may take its tests from one defined above it in the same script.
    for node in classes:
        own = any(isinstance(item, ast.FunctionDef) and item.name.startswith("test")
                  for item in node.body)
        inherited = any(isinstance(base, ast.Name) and base.id in with_tests
                        for base in node.bases)
        if own or inherited:
            with_tests.add(node.name)
    return [node.name for node in classes if node.name in with_tests]


def main(paths):
    for path in paths:
        module = os.path.splitext(os.path.basename(path))[0]
        for name in test_classes(path):
            print("%s.%s" % (module, name))


if __name__ == "__main__":
    main(sys.argv[1:])

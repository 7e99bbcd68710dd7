"""The full data models of examples/full/ against the Broadband Forum
definitions they are generated from: every parameter keeps its standard
type, no name carries a blank, and the committed files are what the
generator makes of the definitions today.

The standard types are resolved here on their own (through the definitions'
dataType chains and tr-106-types.xml), not with the generator's code.
Set CPE_STANDARDS_DIR to the folder of the definitions.
"""
import collections
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STANDARDS = os.environ.get("CPE_STANDARDS_DIR", os.path.join(ROOT, "..", "shared", "standards"))
GENERATOR = os.path.join(ROOT, "tools", "gen_full_model.py")

MODELS = [
    ("tr-098-1-8-0-full.xml", "examples/full/param.xml"),
    ("tr-181-2-17-0-cwmp-full.xml", "examples/full/param_tr181.xml"),
]
# The type letter of each standard base type (docs/types.md); a list of any
# type travels as a string.
LETTERS = {"string": "s", "list": "s", "int": "i", "unsignedInt": "u", "boolean": "b", "dateTime": "d",
           "base64": "B", "unsignedLong": "U", "long": "L", "hexBinary": "H", "decimal": "D"}
# Parameters the generator adds because every TR-098 Inform names them.
ADDED = {"tr-098-1-8-0-full.xml": {"s": 1}}


def local(tag):
    return tag.rsplit("}", 1)[-1]


def data_types(*roots):
    defs = {}
    for root in roots:
        for el in root:
            if local(el.tag) == "dataType" and el.get("name"):
                defs.setdefault(el.get("name"), el)
    return defs


def base_type(el, defs, seen=()):
    """The base type name of a syntax or dataType element."""
    for child in el:
        tag = local(child.tag)
        if tag == "list" or tag in LETTERS:
            return tag
        if tag == "dataType":
            name = child.get("ref") or child.get("base")
            if name in seen:
                raise ValueError("dataType loop at " + name)
            return base_type(defs[name], defs, seen + (name,))
    if el.get("base"):
        return base_type(defs[el.get("base")], defs, seen + (el.get("base"),))
    raise ValueError("no base type in " + (el.get("name") or local(el.tag)))


def standard_parameters(file_name):
    """(path, type letter) of every parameter the definition's model holds."""
    doc = ET.parse(os.path.join(STANDARDS, file_name)).getroot()
    defs = data_types(doc, ET.parse(os.path.join(STANDARDS, "tr-106-types.xml")).getroot())
    model = next(el for el in doc if local(el.tag) == "model")
    out = []
    for obj in model:
        if local(obj.tag) != "object":
            continue
        for p in obj:
            if local(p.tag) == "parameter" and p.get("name"):
                syntax = next(s for s in p if local(s.tag) == "syntax")
                out.append((obj.get("name") + p.get("name"), LETTERS[base_type(syntax, defs)]))
    return out


def example_letters(text):
    return collections.Counter(re.findall(r'<param [^>]*\btype="(.)"', text))


class FullModels(unittest.TestCase):
    def test_every_type_counted_as_the_standard_types_it(self):
        for standard, example in MODELS:
            with self.subTest(example):
                expected = collections.Counter(letter for _, letter in standard_parameters(standard))
                expected.update(ADDED.get(standard, {}))
                with open(os.path.join(ROOT, example), encoding="utf-8") as f:
                    got = example_letters(f.read())
                self.assertEqual(dict(got), dict(expected))

    def test_the_new_types_are_there(self):
        # The counts the standards hold today: a definition update that drops
        # a type would otherwise pass unnoticed.
        counts = collections.Counter(letter for _, letter in standard_parameters(MODELS[1][0]))
        self.assertEqual((counts["U"], counts["L"], counts["H"], counts["D"]), (565, 3, 139, 39))

    def test_no_name_holds_a_blank(self):
        padded = [path for standard, _ in MODELS for path, _ in standard_parameters(standard)
                  if path != path.strip()]
        self.assertTrue(padded, "the definitions hold names ending in a blank")
        for _, example in MODELS:
            with self.subTest(example), open(os.path.join(ROOT, example), encoding="utf-8") as f:
                names = re.findall(r'<(?:param|obj) name="([^"]*)"', f.read())
                self.assertEqual([n for n in names if re.search(r"[\s\x00-\x1f\x7f]", n)], [])

    def test_committed_files_are_what_the_generator_makes(self):
        with tempfile.TemporaryDirectory() as tmp:
            for standard, example in MODELS:
                with self.subTest(example):
                    out = os.path.join(tmp, os.path.basename(example))
                    subprocess.run([sys.executable, GENERATOR, os.path.join(STANDARDS, standard), out, "--types",
                                    os.path.join(STANDARDS, "tr-106-types.xml")], check=True, timeout=120)
                    with open(out, encoding="utf-8") as a, open(os.path.join(ROOT, example), encoding="utf-8") as b:
                        self.assertTrue(a.read() == b.read(), example + " differs from the generator's output")


if __name__ == "__main__":
    unittest.main()

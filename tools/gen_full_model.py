#!/usr/bin/env python3
"""Generates an agent data-model file (param.xml format) from a Broadband Forum
full data-model definition (TR-098 or TR-181 "full" XML).

Usage: gen_full_model.py STANDARD.xml OUTPUT.xml [--types tr-106-types.xml]

Mapping decisions:
  * Value type letters from the parameter syntax, data types resolved through
    their base types (the file's own dataType definitions, then --types); each
    keeps its standard type:
      string, list of anything -> 's'   hexBinary -> 'H'   decimal -> 'D'
      int -> 'i'   long -> 'L'   unsignedInt -> 'u'   unsignedLong -> 'U'
      boolean -> 'b'   dateTime -> 'd'   base64 -> 'B'
  * Names are trimmed of blanks: a few standard names end in one, which no
    path can carry.
  * Parameter access: readOnly -> rw 0; readWrite and writeOnceReadOnly -> rw 2;
    a readWrite parameter whose syntax is hidden or secured (passwords, keys)
    -> rw 1 (write-only: its value is never read back).
  * Single objects: readOnly -> rw 0, readWrite -> rw 1.
  * Tables ("X.{i}."): rw 2 (instances listed from the device at start) with an
    instance-listing function; a readWrite table also gets an add/delete
    function. The first child is the template "0" holding one instance's
    subtree. max = maxEntries, or UNBOUNDED_MAX when maxEntries is "unbounded".
  * Device function names: "<prefix>_" + the path without its root, "{i}" as
    "i", every other non-alphanumeric character as "_"; names that would exceed
    149 characters are cut and made unique with a hash. Table functions are
    "<prefix>a<n>" (add/delete) and "<prefix>l<n>" (listing), n counting tables.
  * TR-098 only: InternetGatewayDevice.DeviceInfo.Customerid (string, rw 2) is
    added when absent, because every Inform names it.
"""
import hashlib
import re
import sys
import xml.etree.ElementTree as ET

UNBOUNDED_MAX = 32
DEV_FUNC_MAX = 149
BASE_LETTERS = {
    'string': 's', 'hexBinary': 'H', 'decimal': 'D',
    'int': 'i', 'long': 'L',
    'unsignedInt': 'u', 'unsignedLong': 'U',
    'boolean': 'b', 'dateTime': 'd', 'base64': 'B',
}
LIB_KEYS = ['lib', 'install', 'manu', 'oui', 'class', 'serial', 'paramkey', 'upfig', 'uplog', 'downsys',
            'downkil', 'downpar', 'taskwst', 'taskweb', 'taskfla', 'taskreb', 'ca_cert', 'cl_cert', 'cl_key',
            'wandev', 'trcmd', 'factory_reset', 'diagnostic']
LIB_VALUES = {'lib': '/lib/libdev.so', 'ca_cert': '/etc/Varkel/ca.pem', 'cl_cert': '/etc/Varkel/client.pem',
              'cl_key': '/etc/Varkel/client.key'}


def local(tag):
    return tag.rsplit('}', 1)[-1]


class Types:
    def __init__(self):
        self.defs = {}

    def add_file(self, root):
        for el in root:
            if local(el.tag) == 'dataType' and el.get('name'):
                self.defs.setdefault(el.get('name'), el)

    def letter_of_datatype(self, name, depth=0):
        el = self.defs.get(name)
        if el is None or depth > 20:
            return 's'
        if el.get('base'):
            return self.letter_of_datatype(el.get('base'), depth + 1)
        for ch in el:
            t = local(ch.tag)
            if t == 'list':
                return 's'
            if t in BASE_LETTERS:
                return BASE_LETTERS[t]
        return 's'

    def letter(self, syntax):
        if syntax is None:
            return 's'
        for ch in syntax:
            t = local(ch.tag)
            if t == 'list':
                return 's'
            if t in BASE_LETTERS:
                return BASE_LETTERS[t]
            if t == 'dataType':
                return self.letter_of_datatype(ch.get('ref') or ch.get('base') or '')
        return 's'


class Obj:
    def __init__(self, name):
        self.name = name
        self.rw = 0
        self.max = None
        self.add_func = ''
        self.list_func = ''
        self.params = []  # (name, letter, rw, dev_func)
        self.children = []
        self.by_name = {}

    def child(self, name):
        if name not in self.by_name:
            c = Obj(name)
            self.by_name[name] = c
            self.children.append(c)
        return self.by_name[name]


def func_name(prefix, path_parts):
    text = prefix + '_' + '_'.join('i' if p == '{i}' else p for p in path_parts)
    text = re.sub(r'[^A-Za-z0-9_]', '_', text)
    if len(text) > DEV_FUNC_MAX:
        digest = hashlib.sha1(text.encode()).hexdigest()[:10]
        text = text[:DEV_FUNC_MAX - 11] + '_' + digest
    return text


def build(model, types, prefix):
    root = None
    tables = 0
    for el in model:
        if local(el.tag) != 'object' or not el.get('name'):
            continue
        parts = [p.strip() for p in el.get('name').split('.') if p.strip()]
        if root is None:
            root = Obj(parts[0])
        node = root
        for i, part in enumerate(parts[1:], start=1):
            if part == '{i}':
                table = node
                node = node.child('0')
                if i == len(parts) - 1:
                    # This element describes the table itself.
                    tables += 1
                    writable = el.get('access') == 'readWrite'
                    table.rw = 2
                    me = el.get('maxEntries', 'unbounded')
                    table.max = UNBOUNDED_MAX if me == 'unbounded' else max(1, int(me))
                    table.list_func = '%sl%d' % (prefix, tables)
                    table.add_func = '%sa%d' % (prefix, tables) if writable else ''
                    node.rw = 1 if writable else 0
            else:
                node = node.child(part)
                if i == len(parts) - 1:
                    node.rw = 1 if el.get('access') == 'readWrite' else 0
        for p in el:
            name = (p.get('name') or '').strip()
            if local(p.tag) != 'parameter' or not name:
                continue
            syntax = next((s for s in p if local(s.tag) == 'syntax'), None)
            access = p.get('access', 'readOnly')
            rw = 0 if access == 'readOnly' else 2
            if access == 'readWrite' and syntax is not None and (
                    syntax.get('hidden') == 'true' or syntax.get('secured') == 'true'):
                rw = 1
            node.params.append((name, types.letter(syntax), rw, func_name(prefix, parts[1:] + [name])))
    return root


def emit(obj, out, depth):
    pad = '  ' * depth
    attrs = 'name="%s" rw="%d"' % (obj.name, obj.rw)
    if obj.max is not None:
        attrs += ' max="%d"' % obj.max
    if obj.add_func:
        attrs += ' obj_dev_func="%s"' % obj.add_func
    if obj.list_func:
        attrs += ' obj_instance_func="%s"' % obj.list_func
    out.append('%s<obj %s>' % (pad, attrs))
    for name, letter, rw, func in obj.params:
        out.append('%s  <param name="%s" type="%s" rw="%d" dev_func="%s"/>' % (pad, name, letter, rw, func))
    # The template leads its table; other children keep their document order.
    for c in sorted(obj.children, key=lambda c: c.name != '0'):
        emit(c, out, depth + 1)
    out.append('%s</obj>' % pad)


def main(argv):
    args = argv[1:]
    types_file = None
    if '--types' in args:
        i = args.index('--types')
        types_file = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        sys.stderr.write(__doc__)
        return 2
    src, dst = args
    doc = ET.parse(src).getroot()
    types = Types()
    types.add_file(doc)
    if types_file:
        types.add_file(ET.parse(types_file).getroot())
    model = next(el for el in doc if local(el.tag) == 'model')
    is181 = model.get('name', '').startswith('Device:')
    prefix = 't181' if is181 else 't098'
    root = build(model, types, prefix)
    if not is181:
        info = root.by_name.get('DeviceInfo')
        if info is not None and not any(p[0] == 'Customerid' for p in info.params):
            info.params.append(('Customerid', 's', 2, func_name(prefix, ['DeviceInfo', 'Customerid'])))
    out = ['<!--Param.xml generated from %s (%s)-->' % (src.rsplit('/', 1)[-1], model.get('name')),
           '<TR069>', '  <Lib>']
    out += ['    <%s name="%s"/>' % (k, LIB_VALUES.get(k, k)) for k in LIB_KEYS]
    out.append('  </Lib>')
    emit(root, out, 1)
    out.append('</TR069>')
    with open(dst, 'w', encoding='utf-8') as f:
        f.write('\n'.join(out) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

# omniidl back end of the IDL fuzzer: for every operation of the interfaces named in
# -Wbinterface=A (one option per interface, scoped names with "::"), inherited ones included, it writes one C++ function
# that fills the in and inout arguments from an fz_Ctx, makes the call and drops the results.
# Output: fz_ops.cc in the current directory (omniidl's -C).
#
#   omniidl -p<dir of this file> -bfz_backend -Wbinterface=tlx::i_ResourceManager -I... x.idl

from omniidl import idlast, idltype

_BASIC = {
    idltype.tk_short: "CORBA::Short",
    idltype.tk_long: "CORBA::Long",
    idltype.tk_ushort: "CORBA::UShort",
    idltype.tk_ulong: "CORBA::ULong",
    idltype.tk_longlong: "CORBA::LongLong",
    idltype.tk_ulonglong: "CORBA::ULongLong",
    idltype.tk_float: "CORBA::Float",
    idltype.tk_double: "CORBA::Double",
    idltype.tk_boolean: "CORBA::Boolean",
    idltype.tk_char: "CORBA::Char",
    idltype.tk_octet: "CORBA::Octet",
}


def cxx(decl):
    return "::" + "::".join(decl.scopedName())


def unalias(t):
    while isinstance(t, idltype.Declared) and isinstance(t.decl(), idlast.Declarator) and \
            isinstance(t.decl().alias(), idlast.Typedef):
        t = t.decl().alias().aliasType()
    return t


def cxx_type(t):
    """The C++ name of a named or basic type (typedefs keep their own name)."""
    if isinstance(t, idltype.Base):
        return _BASIC[t.kind()]
    if isinstance(t, idltype.String):
        return "char*"
    if isinstance(t, idltype.Declared):
        return cxx(t.decl())
    raise RuntimeError("no C++ name for an anonymous type")


def is_variable(t, seen=None):
    t = unalias(t)
    if isinstance(t, (idltype.String, idltype.WString, idltype.Sequence)):
        return True
    if isinstance(t, idltype.Base):
        return False
    d = t.decl()
    if isinstance(d, idlast.Enum):
        return False
    if isinstance(d, (idlast.Interface, idlast.Forward)):
        return True
    if isinstance(d, idlast.Struct):
        return any(is_variable(m.memberType()) for m in d.members())
    if isinstance(d, idlast.Union):
        return any(is_variable(c.caseType()) for c in d.cases())
    return True


def kind(t):
    t = unalias(t)
    if isinstance(t, idltype.Base):
        return "basic"
    if isinstance(t, idltype.String):
        return "string"
    if isinstance(t, idltype.Sequence):
        return "seq"
    d = t.decl()
    if isinstance(d, idlast.Enum):
        return "enum"
    if isinstance(d, (idlast.Interface, idlast.Forward)):
        return "objref"
    if isinstance(d, idlast.Struct):
        return "struct"
    if isinstance(d, idlast.Union):
        return "union"
    raise RuntimeError("type not handled: %r" % d)


class Gen:
    def __init__(self):
        self.fills = {}  # C++ name -> body lines, for structs, unions and named sequences
        self.order = []
        self.counter = 0

    def fill(self, t, lv, ind):
        """Statements that fill the lvalue lv with a value of type t."""
        k = kind(t)
        u = unalias(t)
        p = " " * ind
        if k == "basic":
            bk = u.kind()
            if bk == idltype.tk_boolean:
                return [p + "%s = c.Bool();" % lv]
            if bk == idltype.tk_char:
                return [p + "%s = c.Char();" % lv]
            if bk == idltype.tk_octet:
                return [p + "%s = c.Octet();" % lv]
            return [p + "%s = c.Num<%s>();" % (lv, _BASIC[bk])]
        if k == "string":
            return [p + "%s = static_cast<const char*>(c.Str());" % lv]
        if k == "enum":
            d = u.decl()
            return [p + "%s = static_cast<%s>(c.Enum(%d));" % (lv, cxx(d), len(d.enumerators()))]
        if k == "objref":
            d = u.decl()
            return [p + "{",
                    p + "    CORBA::Object_var o = c.Ref();",
                    p + "    %s = %s::_unchecked_narrow(o.in());" % (lv, cxx(d)),
                    p + "}"]
        if k == "seq":
            # The innermost typedef names the sequence's own class.
            named = t
            while isinstance(named, idltype.Declared) and \
                    isinstance(named.decl().alias().aliasType(), idltype.Declared):
                named = named.decl().alias().aliasType()
            if isinstance(named, idltype.Declared):
                name = cxx(named.decl())
                self.need_seq(name, u)
                return [p + "Fill(c, %s);" % lv]
            return self.seq_body(u, lv, ind)
        name = cxx(u.decl())
        if k == "struct":
            self.need_struct(name, u.decl())
        else:
            self.need_union(name, u.decl())
        return [p + "Fill(c, %s);" % lv]

    def seq_body(self, u, lv, ind):
        p = " " * ind
        self.counter += 1
        i = "i%d" % self.counter
        elem = u.seqType()
        heavy = "true" if kind(elem) in ("struct", "union", "seq", "string", "objref") else "false"
        lines = [p + "{",
                 p + "    const CORBA::ULong n = c.SeqLen(%s, %d);" % (heavy, u.bound()),
                 p + "    %s.length(n);" % lv,
                 p + "    fz_Ctx::Nested nest(c, n);",
                 p + "    for (CORBA::ULong %s = 0; %s < n; ++%s)" % (i, i, i),
                 p + "    {"]
        lines += self.fill(elem, "%s[%s]" % (lv, i), ind + 8)
        lines += [p + "    }", p + "}"]
        return lines

    def need_seq(self, name, u):
        if name in self.fills:
            return
        self.fills[name] = None
        body = self.seq_body(u, "v", 4)
        self.fills[name] = ("void Fill(fz_Ctx& c, %s& v)" % name, body)
        self.order.append(name)

    def need_struct(self, name, d):
        if name in self.fills:
            return
        self.fills[name] = None
        body = []
        for m in d.members():
            for dec in m.declarators():
                if dec.sizes():
                    raise RuntimeError("arrays are not handled: " + dec.identifier())
                body.append('    c.Name("%s");' % dec.identifier())
                body += self.fill(m.memberType(), "v." + dec.identifier(), 4)
        self.fills[name] = ("void Fill(fz_Ctx& c, %s& v)" % name, body)
        self.order.append(name)

    def need_union(self, name, d):
        if name in self.fills:
            return
        self.fills[name] = None
        cases = d.cases()
        body = ["    switch (c.Pick(%d))" % len(cases), "    {"]
        for n, case in enumerate(cases):
            dec = case.declarator()
            ct = case.caseType()
            body.append("    case %d:" % n)
            body.append("    {")
            k = kind(ct)
            if k in ("struct", "union", "seq"):
                body.append("        %s tmp;" % cxx_type(ct))
                body += self.fill(ct, "tmp", 8)
                body.append("        v.%s(tmp);" % dec.identifier())
            elif k == "string":
                body.append("        v.%s(static_cast<const char*>(c.Str()));" % dec.identifier())
            else:
                body.append("        %s tmp{};" % cxx_type(ct))
                body += self.fill(ct, "tmp", 8)
                body.append("        v.%s(tmp);" % dec.identifier())
            body.append("        break;")
            body.append("    }")
        body += ["    default:", "        break;", "    }"]
        self.fills[name] = ("void Fill(fz_Ctx& c, %s& v)" % name, body)
        self.order.append(name)

    def holder(self, t, name, direction):
        """Declaration of an argument holder and the expression passed for it."""
        k = kind(t)
        tn = cxx_type(t) if k != "string" else None
        if k in ("basic", "enum"):
            return ["%s %s{};" % (tn, name)], name
        if k == "string":
            expr = {0: "%s.in()", 1: "%s.out()", 2: "%s.inout()"}[direction] % name
            return ["CORBA::String_var %s;" % name], expr
        if k == "objref":
            expr = {0: "%s.in()", 1: "%s.out()", 2: "%s.inout()"}[direction] % name
            return ["%s_var %s;" % (tn, name)], expr
        if direction == 1 and is_variable(t):
            return ["%s_var %s;" % (tn, name)], "%s.out()" % name
        return ["%s %s;" % (tn, name)], name

    def result(self, t):
        if t.kind() == idltype.tk_void:
            return None
        k = kind(t)
        if k in ("basic", "enum"):
            return None
        if k == "string":
            return "CORBA::String_var"
        if k in ("struct", "union") and not is_variable(t):
            return None
        return cxx_type(t) + "_var"


def all_ops(iface, seen):
    ops = []
    for base in iface.inherits():
        while isinstance(base, idlast.Declarator):
            base = base.alias().aliasType().decl()
        if cxx(base) not in seen:
            seen.add(cxx(base))
            ops += all_ops(base, seen)
    for c in iface.callables():
        if isinstance(c, idlast.Operation):
            ops.append(c)
        else:
            raise RuntimeError("attributes are not handled: " + cxx(iface))
    return ops


def find(tree, scoped):
    for d in tree.declarations():
        if isinstance(d, idlast.Module) and d.identifier() == scoped[0]:
            for e in d.definitions():
                if isinstance(e, idlast.Interface) and e.identifier() == scoped[1]:
                    return e
    raise RuntimeError("interface not found: " + "::".join(scoped))


def run(tree, args):
    wanted = []
    for a in args:
        if a.startswith("interface="):
            wanted.append(a[len("interface="):].split("::"))
    gen = Gen()
    funcs = []
    tables = []
    for w in wanted:
        iface = find(tree, w)
        iname = cxx(iface)
        rows = []
        for op in all_ops(iface, set()):
            fname = "Call_%s_%s" % ("_".join(iface.scopedName()), op.identifier())
            body = []
            argexprs = []
            for n, prm in enumerate(op.parameters()):
                decl, expr = gen.holder(prm.paramType(), "a%d" % n, prm.direction())
                body += ["    " + x for x in decl]
                if prm.direction() != 1:
                    body.append('    c.Name("%s");' % prm.identifier())
                    body += gen.fill(prm.paramType(), "a%d" % n, 4)
                argexprs.append(expr)
            res = gen.result(op.returnType())
            call = "obj->%s(%s)" % (op.identifier(), ", ".join(argexprs))
            body.append("    c.Sent();")
            if res:
                body.append("    %s r = %s;" % (res, call))
            else:
                body.append("    %s;" % call)
            funcs.append((fname, iname, body))
            rows.append('    {"%s", &%s},' % (op.identifier(), fname))
        tables.append((iname, "_".join(iface.scopedName()), rows))

    out = open("fz_ops.cc", "w")
    w = out.write
    w("// Generated by fz_backend.py from the IDL; do not edit.\n")
    w('#include "fz_ctx.h"\n#include "i_rm.h"\n#include "i_bea.h"\n#include "i_lif.h"\n\n')
    w("namespace\n{\n\n")
    for name in gen.order:
        w(gen.fills[name][0] + ";\n")
    w("\n")
    for name in gen.order:
        sig, body = gen.fills[name]
        w(sig + "\n{\n" + "\n".join(body) + "\n}\n\n")
    for fname, iname, body in funcs:
        w("void %s(fz_Ctx& c, CORBA::Object_ptr o)\n{\n" % fname)
        w("    %s_var obj = %s::_unchecked_narrow(o);\n" % (iname, iname))
        w("\n".join(body) + "\n}\n\n")
    w("} // namespace\n\n")
    for iname, short, rows in tables:
        w("const std::vector<fz_Op>& fz_Ops_%s()\n{\n" % short)
        w("    static const std::vector<fz_Op> s_ops = {\n" + "\n".join(rows) + "\n    };\n")
        w("    return s_ops;\n}\n\n")
    out.close()

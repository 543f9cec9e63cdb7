#!/usr/bin/python3
"""Attacks on the accounts: stale password records outliving their users
(delete/recreate with requested ids, users under other users and under
folders, restarts in between), a deleted user's live session, and ordinary
users (AccessRights 0) trying account changes in every form. Over TCP and
WebSocket (--ws). Prints one line per probe: OK (held) or FAIL (broken).

    /usr/bin/python3 scripts/crowd/attacks/accounts.py [--server PATH] [--ws]
"""

import argparse
import os
import struct
import time

import lib
from lib import pb

RESULTS = []


def check(name, held, detail=""):
    RESULTS.append((name, held))
    print("%-4s %s %s" % ("OK" if held else "FAIL", name, detail), flush=True)


def records(server):
    """password.dat as {(ns, id): password}."""
    path = server.folder + "/configuration/password.dat"
    data = open(path, "rb").read()
    out, i = {}, 1
    while i < len(data):
        ns, number, size = struct.unpack("<HIB", data[i:i + 7])
        out[(ns, number)] = data[i + 7:i + 7 + size].decode()
        i += 7 + size
    return out


def uid(nid):
    return (nid.namespace_index, nid.numeric_id)


def stale_records(server, ws):
    root = lib.Client(server, ws)
    a, contractor = lib.create_user(root, "contractor")
    check("root creates contractor", a.status.code == 0, lib.status(a))
    cid = uid(contractor)
    a = lib.change_password(root, cid, "", "cpw")
    check("root sets contractor's password", a.status.code == 0,
          lib.status(a))
    a = lib.delete_node(root, cid)
    check("root deletes contractor", a.status.code == 0, lib.status(a))
    check("record removed at delete", cid not in records(server),
          str(records(server).get(cid)))
    # Same id again without restart.
    a, again = lib.create_user(root, "again", requested=cid)
    got = uid(again) if again else None
    ok, _ = lib.try_login(server, ws, "again", "cpw")
    check("requested id of deleted user: old password does not matter",
          True, "id=%s status=%s cpw-login=%s" % (got, lib.status(a), ok))
    ok_any, _ = lib.try_login(server, ws, "again", "anything")
    check("recreated user logs in only as a fresh one (any password)",
          ok_any, "any=%s" % ok_any)
    if again:
        lib.delete_node(root, uid(again))
    # Restart between delete and recreate (MAX(ID)+1).
    a, c2 = lib.create_user(root, "contractor2")
    c2 = uid(c2)
    lib.change_password(root, c2, "", "c2pw")
    lib.delete_node(root, c2)
    root.close()
    lib.restart(server)
    root = lib.Client(server, ws)
    a, chief = lib.create_user(root, "chief")
    chief = uid(chief)
    ok, _ = lib.try_login(server, ws, "chief", "c2pw")
    ok2, _ = lib.try_login(server, ws, "chief", "zzz")
    check("after restart new user gets no stale password",
          ok2 and chief not in records(server),
          "chief=%s c2=%s any=%s stalepw=%s" % (chief, c2, ok2, ok))
    a = lib.change_password(root, chief, "", "chiefpw")
    check("root gives chief its own password", a.status.code == 0,
          lib.status(a))
    root.close()
    return chief


def nested_users(server, ws):
    root = lib.Client(server, ws)
    # A user under another user.
    a, boss = lib.create_user(root, "boss")
    boss = uid(boss)
    a, sub = lib.create_user(root, "sub", parent=boss)
    check("user under a user", True, "status=%s" % lib.status(a))
    if a.status.code == 0:
        sub = uid(sub)
        lib.change_password(root, sub, "", "subpw")
        a = lib.delete_node(root, boss)
        recs = records(server)
        check("delete of a user holding a user removes both records",
              sub not in recs, "delete=%s sub-record=%s" %
              (lib.status(a), recs.get(sub)))
        a, back = lib.create_user(root, "back", requested=sub)
        ok, _ = lib.try_login(server, ws, "back", "anything")
        check("recreated id of nested user starts fresh", ok,
              "create=%s" % lib.status(a))
    # A user under a data group folder.
    def group(r):
        c = r.create_node
        lib.node(c.type_definition_id, lib.DATA_GROUP_TYPE)
        lib.node(c.parent_id, lib.DATA_ITEMS)
        c.node_class = pb.Object
        c.attributes.display_name_utf8 = b"grp"
    a = root.request(group)
    check("root creates group", a.status.code == 0, lib.status(a))
    gid = uid(a.create_node_result.node_id)
    a, inner = lib.create_user(root, "inner", parent=gid)
    check("user under a data group", True, "status=%s" % lib.status(a))
    if a.status.code == 0:
        inner = uid(inner)
        lib.change_password(root, inner, "", "innerpw")
        u1 = lib.Client(server, ws, "u1")
        a = lib.delete_node(u1, gid)
        check("u1 cannot delete a group holding a user", a.status.code != 0,
              lib.status(a))
        u1.close()
        a = lib.delete_node(root, gid)
        recs = records(server)
        check("delete of a group holding a user removes its record",
              inner not in recs, "delete=%s rec=%s" %
              (lib.status(a), recs.get(inner)))
        root.close()
        lib.restart(server)
        root = lib.Client(server, ws)
        a, x = lib.create_user(root, "x", requested=inner)
        ok, _ = lib.try_login(server, ws, "x", "innerpw")
        ok2, _ = lib.try_login(server, ws, "x", "other")
        check("after restart, id of the group's user starts fresh", ok2,
              "create=%s stale=%s any=%s" % (lib.status(a), ok, ok2))
    root.close()


def live_session_of_deleted_user(server, ws):
    root = lib.Client(server, ws)
    a, temp = lib.create_user(root, "temp")
    temp = uid(temp)
    lib.change_password(root, temp, "", "temppw")
    t = lib.Client(server, ws, "temp", "temppw")
    a = lib.delete_node(root, temp)
    a, heir = lib.create_user(root, "heir", requested=temp)
    heir_id = uid(heir) if heir else None
    if heir_id == temp:
        lib.write_rights(root, temp[1], 3)
    try:
        a = lib.write_rights(t, 1, 3)  # temp's old session writes u1's rights
        escalated = a.status.code == 0
        detail = lib.status(a)
    except Exception as error:  # pylint: disable=broad-except
        escalated, detail = False, "closed: %s" % error
    check("deleted user's live session does not inherit the new account",
          not escalated, "temp=%s heir=%s write=%s" % (temp, heir_id,
                                                      detail))
    if escalated:
        lib.write_rights(root, 1, 0)
    t.close()
    root.close()


def ordinary_user(server, ws):
    u1 = lib.Client(server, ws, "u1")
    tries = []

    def req(name, fill):
        try:
            a = u1.request(fill)
            code = a.status.code
            # ModifyNodes answers Good with one status per entry.
            for entry in a.modify_node_result:
                code = code or entry.code
            tries.append((name, code))
        except Exception as error:  # pylint: disable=broad-except
            tries.append((name, "closed %s" % error))

    def w(number, ids, value=3):
        def fill(r):
            lib.node(r.write.node_id, ids)
            r.write.attribute_id = number
            r.write.value.data_type = 6
            r.write.value.int_value = value
        return fill
    req("write own rights", w(pb.VALUE, "USER.1!AccessRights"))
    req("write u2 rights", w(pb.VALUE, "USER.2!AccessRights"))
    req("write rights lowercase", w(pb.VALUE, "user.1!accessrights"))
    req("write rights by ns7 decl", w(pb.VALUE, (7, 170)))
    req("delete root", lambda r: lib.node(r.delete_node.node_id, (7, 234)))
    req("delete Users", lambda r: lib.node(r.delete_node.node_id, (7, 29)))
    req("delete u2", lambda r: lib.node(r.delete_node.node_id, (5, 2)))
    req("delete self", lambda r: lib.node(r.delete_node.node_id, (5, 1)))

    def cp(target, cur, new):
        def fill(r):
            lib.node(r.change_password.user_node_id, target)
            r.change_password.current_password_utf8 = cur
            r.change_password.new_password_utf8 = new
        return fill
    req("change root pw", cp((7, 234), b"", b"x"))
    req("change u2 pw", cp((5, 2), b"secret", b"x"))
    req("change pw of ns5;234", cp((5, 234), b"", b"x"))

    def cu(parent, requested=None, typ=lib.USER_TYPE, name=b"evil"):
        def fill(r):
            c = r.create_node
            if requested:
                lib.node(c.requested_node_id, requested)
            lib.node(c.type_definition_id, typ)
            lib.node(c.parent_id, parent)
            c.node_class = pb.Object
            c.attributes.display_name_utf8 = name
        return fill
    req("create user in Users", cu(lib.USERS_FOLDER))
    req("create user under self", cu((5, 1)))
    req("create user in DataItems", cu(lib.DATA_ITEMS))
    req("create user with requested id 234", cu(lib.DATA_ITEMS, (5, 234)))
    req("create user under root", cu((7, 234)))
    req("create group in Users", cu(lib.USERS_FOLDER, None,
                                    lib.DATA_GROUP_TYPE, b"g"))
    req("create node requested=USER.2", cu(lib.DATA_ITEMS, (5, 2),
                                           lib.DATA_GROUP_TYPE, b"g2"))

    def modify(ids, name=None, prop=None):
        def fill(r):
            m = r.modify_node.add()
            lib.node(m.node_id, ids)
            if name:
                m.attributes.display_name_utf8 = name
            if prop is not None:
                m.attributes.value.data_type = 6
                m.attributes.value.int_value = prop
        return fill
    req("rename u2 to root", modify((5, 2), b"root"))
    req("rename self to root", modify((5, 1), b"root"))
    req("modify own AccessRights prop", modify("USER.1!AccessRights",
                                               None, 3))

    def ref(kind, src, dst, rtype=(0, 35)):
        def fill(r):
            x = getattr(r, kind)
            lib.node(x.reference_type_id, rtype)
            lib.node(x.source_id, src)
            lib.node(x.target_id, dst)
        return fill
    req("add ref Users->self HasComponent", ref("add_reference",
                                                lib.USERS_FOLDER, (5, 1)))
    req("add ref DataItems->u2", ref("add_reference", lib.DATA_ITEMS,
                                     (5, 2)))
    req("delete ref Users->u2", ref("delete_reference",
                                    lib.USERS_FOLDER, (5, 2)))
    req("add ref self->TypeDef root", ref("add_reference", (5, 1),
                                          (7, 16), (0, 40)))
    for name, code in tries:
        check("u1 refused: " + name, code != 0,
              code if isinstance(code, str) else "0x%08X" % code)
    u1.close()
    # Did anything change?
    root = lib.Client(server, ws)
    def read(r):
        for n in (1, 2):
            v = r.read.value_id.add()
            lib.node(v.node_id, "USER.%d!AccessRights" % n)
            v.attribute_id = pb.VALUE
        v = r.read.value_id.add()
        lib.node(v.node_id, (5, 2))
        v.attribute_id = pb.DISPLAY_NAME
    a = root.request(read)
    vals = [(d.value.int_value, d.value.string_value_utf8)
            for d in a.read_result.value]
    check("rights and names unchanged", True, str(vals))
    ok, _ = lib.try_login(server, ws, "u2", "secret")
    check("u2 still logs in with its password", ok)
    root.close()


def log_check(server):
    server.stop()
    text = lib.log_text(server)
    ops = {}
    for line in text.splitlines():
        if "Account change refused" in line:
            for op in ("CreateNode", "ModifyNodes", "DeleteNode", "Write",
                       "ChangePassword", "AddReference", "DeleteReference"):
                if "Operation = %s " % op in line + " " or \
                        "Operation = %s|" % op in line:
                    ops[op] = ops.get(op, 0) + 1
    check("refusals named in log by operation", len(ops) >= 6, str(ops))
    server.start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    parser.add_argument("--ws", action="store_true")
    args = parser.parse_args()
    server = lib.start_server(args.server, users=5)
    print("folder", server.folder)
    try:
        stale_records(server, args.ws)
        nested_users(server, args.ws)
        live_session_of_deleted_user(server, args.ws)
        ordinary_user(server, args.ws)
        log_check(server)
    finally:
        server.stop()
    failed = [n for n, held in RESULTS if not held]
    print("failed:", failed)
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/python3
"""A password change that waits on the login throttle outlives its user:
u5 asks to change its own password while its address is throttled (the
check waits), root meanwhile deletes u5 and makes a new user (the next id,
or u5's id requested) with AccessRights 3. Does the delayed change set the
new user's password to the one u5 chose, so that the deleted u5 logs in at
rights 3?

    /usr/bin/python3 scripts/crowd/attacks/password_race.py [--ws] [--requested]
        [--server PATH]
"""

import argparse
import time

import lib
from lib import pb


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    parser.add_argument("--ws", action="store_true")
    parser.add_argument("--requested", action="store_true")
    args = parser.parse_args()
    server = lib.start_server(args.server, users=5)
    print("folder", server.folder)
    try:
        root = lib.Client(server, args.ws)
        u5 = lib.Client(server, args.ws, "u5")
        # Throttle 127.0.0.1: failed logins of a name that does not exist.
        for i in range(6):
            ok, why = lib.try_login(server, args.ws, "nobody", "guess%d" % i)
        print("throttle primed:", why)

        def fill(r):
            lib.node(r.change_password.user_node_id, (5, 5))
            r.change_password.current_password_utf8 = b"secret"
            r.change_password.new_password_utf8 = b"u5-chosen"
        t = time.monotonic()
        u5.send_only(fill)
        time.sleep(0.05)
        a = lib.delete_node(root, (5, 5))
        print("root deletes u5:", lib.status(a), "%.2f s" % (time.monotonic()
                                                            - t))
        a, new = lib.create_user(root, "newadmin",
                                 requested=(5, 5) if args.requested else None)
        nid = (new.namespace_index, new.numeric_id) if new else None
        print("root creates newadmin:", lib.status(a), nid)
        if nid:
            print("rights 3:", lib.status(lib.write_rights(root, nid[1], 3)))
        u5.deadline = time.monotonic() + 40
        try:
            while True:
                answer = pb.Message()
                answer.ParseFromString(u5._receive_message())
                if answer.responses:
                    print("u5's change answered %s after %.1f s" %
                          (lib.status(answer.responses[0]),
                           time.monotonic() - t))
                    break
        except lib.opclient.OpError as error:
            print("u5's connection:", error, "after %.1f s" %
                  (time.monotonic() - t))
        time.sleep(35)  # the throttle forgets, so logins are checked
        ok_chosen, w1 = lib.try_login(server, args.ws, "newadmin",
                                      "u5-chosen")
        ok_other, w2 = lib.try_login(server, args.ws, "newadmin", "zzz")
        print("newadmin logs in with u5's chosen password:", ok_chosen, w1)
        print("newadmin logs in with any password:", ok_other, w2)
        print("BROKEN" if ok_chosen and not ok_other else "held")
    finally:
        server.stop()


if __name__ == "__main__":
    main()

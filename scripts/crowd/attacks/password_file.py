#!/usr/bin/python3
"""password.dat at start-up and where a rename cannot replace it:

  1. a record naming no user (5, 999) appended while stopped, and a
     leftover ".password.dat.XXXXXX": both gone after the start?
  2. password.dat bind-mounted (needs root: mount --bind, undone at the
     end): root's ChangePassword, and u1's deletion removing its record,
     written into the mounted file, mode 0600?

    /usr/bin/python3 scripts/crowd/attacks/password_file.py [--server PATH]
"""

import argparse
import os
import stat
import struct
import subprocess
import tempfile

import lib


def records(path):
    data = open(path, "rb").read()
    out, i = {}, 1
    while i < len(data):
        ns, number, size = struct.unpack("<HIB", data[i:i + 7])
        out[(ns, number)] = data[i + 7:i + 7 + size].decode()
        i += 7 + size
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    args = parser.parse_args()
    server = lib.start_server(args.server, users=3)
    print("folder", server.folder)
    conf = server.folder + "/configuration"
    path = conf + "/password.dat"
    mounted = None
    try:
        server.stop()
        with open(path, "ab") as out:
            out.write(struct.pack("<HIB", 5, 999, 5) + b"ghost")
        leftover = conf + "/.password.dat.Ab12Cd"
        with open(leftover, "wb") as out:
            out.write(b"\x02" + struct.pack("<HIB", 7, 234, 6) + b"secret")
        server.start()
        print("orphan record removed at start:",
              (5, 999) not in records(path))
        print("leftover temporary removed:", not os.path.exists(leftover))
        text = lib.log_text(server)
        print("Warnings:", [l[l.find("]", 30) + 1:][:150] for l in
                            text.splitlines() if "999" in l or
                            ".password.dat." in l][:3])
        server.stop()
        # Bind-mount the file, as a container's secret is.
        secret_dir = tempfile.mkdtemp(prefix="secret_")
        secret = secret_dir + "/password.dat"
        with open(path, "rb") as src, open(secret, "wb") as dst:
            dst.write(src.read())
        os.chmod(secret, 0o644)
        subprocess.run(["mount", "--bind", secret, path], check=True)
        mounted = path
        server.start()
        root = lib.Client(server, False)
        a = lib.change_password(root, (7, 234), "secret", "better")
        print("root ChangePassword on a mounted file:", lib.status(a))
        ok, why = lib.try_login(server, False, "root", "better")
        print("root logs in with the new password:", ok, why)
        root.close()  # that login took over its session
        root = lib.Client(server, False, "root", "better")
        lib.change_password(root, (5, 1), "secret", "u1pw")
        a = lib.delete_node(root, (5, 1))
        print("delete u1:", lib.status(a),
              "record gone:", (5, 1) not in records(secret))
        root.close()
        mode = stat.S_IMODE(os.stat(secret).st_mode)
        print("mounted file mode: %o, root record: %s" %
              (mode, records(secret).get((7, 234))))
        text = lib.log_text(server)
        print("in-place Warning:", "written in place" in text)
        print("left temporaries:", [n for n in os.listdir(conf)
                                    if n.startswith(".password")])
    finally:
        server.stop()
        if mounted:
            subprocess.run(["umount", mounted], check=False)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Drives ua_attack.mjs against a build of scada_server on 127.0.0.1.

The data folder (made once in /tmp/ua-attack/template): ten 100 ms signals
(ns=9;i=1..10, SIM_ITEM.1..10), TIT.1 following signal 1 (alias Level1),
TIT.2 = {TIT.1} * 100 (alias Level2), users u1..u3 (password "secret"), root without a password,
anonymous OPC UA on.

Usage: ua_attack.py <scada_server> ids
       ua_attack.py <scada_server> sample
       ua_attack.py <scada_server> case <node> <sampling> <queue> <publishing> <seconds> <repeats>
       ua_attack.py <scada_server> load <role:arg[,role:arg...]> <count> [seconds] [rounds]
The load form alternates an idle phase (no attacker) with a phase of
<count> attacker processes of each role (e.g. browse:big, browse:next,
odd:publish1, sessions:40) beside browse_load.mjs's measure role: another
client's values a second on ten 100 ms items and root's operator-door login
p95; plus the server's RSS before and after. One JSON line a phase.
Set UA_USER=u1 to attack as an ordinary user instead of anonymously."""
import json, os, shutil, signal, socket, sqlite3, struct, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
OPCUA = os.path.dirname(HERE)
ROOT = "/tmp/ua-attack"
procs = []


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def start(binary, folder):
    tcp, ua = free_port(), free_port()
    json.dump({"configuration": {"dir": folder + "/configuration", "driver": "SQLite"},
               "history": {"dir": folder + "/history"}, "log": {"dir": folder + "/logs"},
               "sessions": {"host": "127.0.0.1", "port": tcp, "websocket_port": 0},
               "opcua": {"enabled": True, "url": "opc.tcp://127.0.0.1:%d" % ua, "anonymous": True}},
              open(folder + "/server.json", "w"))
    con = open(folder + "/console.txt", "w")
    p = subprocess.Popen([binary, "--param=" + folder + "/server.json"], stdin=subprocess.DEVNULL,
                         stdout=con, stderr=subprocess.STDOUT, env=dict(os.environ, XDG_RUNTIME_DIR=folder),
                         start_new_session=True)
    procs.append(p)
    for _ in range(1500):
        if "Running..." in open(folder + "/console.txt", errors="replace").read(): break
        if p.poll() is not None: break
        time.sleep(0.02)
    else:
        stop(p)
        raise RuntimeError(open(folder + "/console.txt").read()[-2000:])
    return p, tcp, "opc.tcp://127.0.0.1:%d" % ua


def stop(p):
    if p.poll() is None:
        p.terminate()
        try: p.wait(15)
        except subprocess.TimeoutExpired: p.kill(); p.wait()
    return p.returncode


def rss_kb(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmRSS:"): return int(line.split()[1])
    except OSError:
        return None


def template(binary):
    folder = ROOT + "/template"
    if os.path.exists(folder): return folder
    os.makedirs(folder)
    p, _, _ = start(binary, folder); stop(p)
    db = sqlite3.connect(folder + "/configuration/configuration.sqlite3")
    with db:
        db.execute('CREATE TABLE IF NOT EXISTS "SimulationSignalType"(ID INTEGER PRIMARY KEY, ParentNS INTEGER, ParentID INTEGER, DisplayName TEXT, "Type" INTEGER, "Period" INTEGER, "Phase" INTEGER, "UpdateInterval" INTEGER)')
        for i in range(1, 11):
            db.execute('INSERT INTO SimulationSignalType VALUES (?,7,28,?,1,4000,0,100)', (i, "s%d" % i))
        db.execute('CREATE TABLE IF NOT EXISTS "AnalogItemType"(ID INTEGER PRIMARY KEY, ParentNS INTEGER, ParentID INTEGER, DisplayName TEXT, "Input1" TEXT, "Alias" TEXT, "Simulated" INTEGER, "HasSimulationSignalNS" INTEGER, "HasSimulationSignalID" INTEGER, "EuLo" TEXT, "EuHi" TEXT)')
        columns = "(ID, ParentNS, ParentID, DisplayName, Input1, Alias, Simulated, HasSimulationSignalNS, HasSimulationSignalID, EuLo, EuHi)"
        db.execute("INSERT INTO AnalogItemType %s VALUES (1,7,24,'level','','Level1',1,9,1,'0','2')" % columns)
        db.execute("INSERT INTO AnalogItemType %s VALUES (2,7,24,'level cm','{TIT.1} * 100','Level2',0,NULL,NULL,'-100','100')" % columns)
        for n in range(1, 4):
            db.execute("INSERT INTO UserType (ID, ParentNS, ParentID, DisplayName, AccessRights) VALUES (?, 7, 29, ?, 0)", (n, "u%d" % n))
    db.close()
    data = b"\x02"
    # Root keeps an empty password: browse_load.mjs's measure logs it in so.
    for ns, n, secret in [(5, 1, b"secret"), (5, 2, b"secret"), (5, 3, b"secret"), (7, 234, b"")]:
        data += struct.pack("<HIB", ns, n, len(secret)) + secret
    path = folder + "/configuration/password.dat"
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f: f.write(data)
    for n in ("console.txt", "server.json"): os.remove(folder + "/" + n)
    shutil.rmtree(folder + "/logs", ignore_errors=True)
    return folder


def fresh(binary):
    folder = ROOT + "/run"
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(template(binary), folder)
    return folder


def node(args, timeout, **kw):
    return subprocess.run(["node", HERE + "/ua_attack.mjs"] + args, cwd=OPCUA, capture_output=True,
                          text=True, timeout=timeout, **kw)


def lines(text):
    # A killed process may leave half a line, and node-opcua prints objects.
    got = []
    for x in text.splitlines():
        if x.startswith('{"step"'):
            try: got.append(json.loads(x))
            except ValueError: pass
    return got


def main():
    binary, mode = sys.argv[1], sys.argv[2]
    pki = ROOT + "/pki"
    folder = fresh(binary)
    server, tcp, url = start(binary, folder)
    try:
        if mode == "ids":
            for user in (None, "u1"):
                env = dict(os.environ); env.pop("UA_USER", None)
                if user: env["UA_USER"] = user
                r = node(["ids", url, pki], 120, env=env)
                for row in lines(r.stdout):
                    row["user"] = user or "anonymous"; print(json.dumps(row, ensure_ascii=False))
                if r.returncode: print(r.stdout[-800:], r.stderr[-800:])
        elif mode == "sample":
            cases = [("ns=9;i=1", 100, 1, 100), ("ns=9;i=1", 100, 10, 1000), ("ns=9;i=1", 200, 5, 1000),
                     ("ns=9;i=1", 1000, 5, 5000), ("ns=9;i=1", 500, 2, 1000), ("ns=0;s=TIT.1", 200, 5, 1000),
                     ("ns=9;i=1", 0, 10, 1000), ("ns=9;i=1", -1, 10, 1000), ("ns=9;i=1", "NaN", 10, 1000),
                     ("ns=9;i=1", 100, 4294967295, 1000), ("ns=9;i=1", 100, 1, 1),
                     ("ns=9;i=1", 1e12, 1, 100)]
            for nd, s, q, p in cases:
                r = node(["sample", url, pki, nd, str(s), str(q), str(p), "10"], 60)
                out = lines(r.stdout)
                print(json.dumps(out[-1] if out else {"error": r.stdout[-400:] + r.stderr[-400:]}), flush=True)
        elif mode == "case":
            nd, s, q, p, secs, reps = sys.argv[3:9]
            for _ in range(int(reps)):
                r = node(["sample", url, pki, nd, s, q, p, secs], int(secs) + 60)
                out = lines(r.stdout)
                print(json.dumps(out[-1] if out else {"error": r.stdout[-400:] + r.stderr[-400:]}), flush=True)
        elif mode == "load":
            roles = [x.split(":", 1) for x in sys.argv[3].split(",")]
            count = int(sys.argv[4]); seconds = int(sys.argv[5]) if len(sys.argv) > 5 else 30
            rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 1
            stop(server)
            for r in range(rounds):
                for n in (0, count):
                    folder = fresh(binary)
                    server, tcp, url = start(binary, folder)
                    attackers = []
                    for k in range(n):
                        for role, arg in roles:
                            f = open(ROOT + "/attacker%d-%s.txt" % (k, role), "w")
                            a = subprocess.Popen(["node", HERE + "/ua_attack.mjs", role, url, pki, arg],
                                                 cwd=OPCUA, stdout=f, stderr=subprocess.STDOUT, start_new_session=True)
                            procs.append(a); attackers.append(a)
                    time.sleep(5 if n else 1)
                    rss0 = rss_kb(server.pid); l0 = os.getloadavg()[0]
                    m = subprocess.run(["node", OPCUA + "/browse_load.mjs", "measure", url, str(tcp), str(server.pid),
                                        str(seconds), pki], cwd=OPCUA, capture_output=True, text=True, timeout=seconds + 120)
                    rss1 = rss_kb(server.pid); l1 = os.getloadavg()[0]
                    res = ([x for x in lines(m.stdout) if x.get("step") == "phase"] or [{"error": m.stdout[-300:]}])[-1]
                    alive = server.poll() is None
                    for a in attackers: a.send_signal(signal.SIGKILL); a.wait()
                    notes = []
                    for k in range(n):
                        for role, _ in roles:
                            got = [x for x in lines(open(ROOT + "/attacker%d-%s.txt" % (k, role)).read())]
                            if got: notes.append(got[-1])
                    res.update(attack=sys.argv[3] if n else "idle", attackers=n, round=r, alive=alive,
                               rssKb=[rss0, rss1], load=round((l0 + l1) / 2, 1), user=os.environ.get("UA_USER", "anonymous"),
                               attacker=notes[:2])
                    rc = stop(server)
                    res["exit"] = rc
                    print(json.dumps(res), flush=True)
            return
        print(json.dumps({"step": "server", "alive": server.poll() is None, "rssKb": rss_kb(server.pid)}))
    finally:
        rc = stop(server)
        print(json.dumps({"step": "stopped", "exit": rc}))
        for p in procs:
            if p.poll() is None: p.kill()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    main()

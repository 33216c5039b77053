#!/usr/bin/env python3
"""Load tool for a running-from-scratch hub (not part of the tests): starts pelorix-hub in demo
mode on a loopback port with a fresh data folder, opens STREAMS event streams, and lets USERS
clients enqueue JOBS demo jobs across SCANNERS profiles while others edit and export documents.
Reports jobs and pages lost, the broadcast latency (a settings change until each open stream
shows it) at p50 and p99, the hub's peak resident memory and its memory back at idle.

  python3 bench/hub_load.py --hub build/src/main/pelorix-hub [--jobs 1000 --users 50 --streams 200]
Only loopback traffic; every loop is bounded."""
import argparse, json, os, random, socket, statistics, subprocess, sys, tempfile, threading, time, urllib.request

def rss_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0

class Hub:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="pelorix-load-")
        self.proc = subprocess.Popen([binary, "-headless", "-demo", "-data", self.dir, "-listen", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.strip().rsplit(":", 1)[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        except OSError:
            return 0, b""

    def state(self):
        st, body = self.call("GET", "/api/state")
        return json.loads(body) if st == 200 else None

class Stream(threading.Thread):
    """One event stream; records when each probe text first appears in a frame."""
    def __init__(self, port, probes, stop):
        super().__init__(daemon=True)
        self.port, self.probes, self.stop, self.seen = port, probes, stop, {}
    def run(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.settimeout(1.0)
        buf = b""
        while not self.stop.is_set():
            try:
                chunk = s.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                break
            buf += chunk
            now = time.monotonic()
            for name in list(self.probes):
                if name not in self.seen and name.encode() in buf:
                    self.seen[name] = now
            buf = buf[-4096:]  # a probe name is short; keep only the tail
        s.close()

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hub", default="build/src/main/pelorix-hub")
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--users", type=int, default=50)
    ap.add_argument("--streams", type=int, default=200)
    ap.add_argument("--scanners", type=int, default=12)
    ap.add_argument("--probes", type=int, default=40)
    a = ap.parse_args()
    hub = Hub(a.hub)
    pid = hub.proc.pid
    time.sleep(0.5)
    idle_kb = rss_kb(pid, "VmRSS")
    scanners = [s["id"] for s in hub.state()["scanners"]]
    for i in range(max(0, a.scanners - len(scanners))):
        st, body = hub.call("POST", "/api/profiles", {"ip": f"127.0.9.{i + 1}", "name": f"Нагрузка {i}"})
        if st == 201:
            scanners.append(json.loads(body)["id"])
    stop = threading.Event()
    probes = {}
    streams = [Stream(hub.port, probes, stop) for _ in range(a.streams)]
    for s in streams:
        s.start()
    time.sleep(2)

    accepted, lock = [], threading.Lock()
    per_user = [a.jobs // a.users + (1 if i < a.jobs % a.users else 0) for i in range(a.users)]
    def user(n, count):
        rnd = random.Random(n)
        for k in range(count):
            body = {"scannerId": rnd.choice(scanners), "author": f"user{n}", "docTitle": f"load {n}-{k}",
                    "settings": {"source": "platen", "dpi": 100}}
            st, resp = hub.call("POST", "/api/queue/enqueue", body)
            if st == 201:
                with lock:
                    accepted.append(json.loads(resp)["id"])
            # some users also edit and export what is there
            if rnd.random() < 0.2:
                s = hub.state()
                docs = s["documents"] if s else []
                if docs:
                    d = rnd.choice(docs)
                    if d["pages"]:
                        p = rnd.choice(d["pages"])
                        hub.call("POST", f"/api/docs/{d['id']}/pages/{p['id']}/edit", {"rotationDeg": 90, "filter": "bw"})
                    hub.call("GET", f"/api/docs/{d['id']}/{rnd.choice(['pdf', 'zip'])}")
    t0 = time.monotonic()
    users = [threading.Thread(target=user, args=(i, c)) for i, c in enumerate(per_user)]
    for u in users:
        u.start()
    peak_kb = 0
    latencies = []
    for i in range(a.probes):
        name = f"probe-{i}-{random.randrange(1 << 30)}"
        probes[name] = time.monotonic()
        hub.call("POST", "/api/settings", {"hubName": name, "retentionHours": -1})
        time.sleep(0.5)
        peak_kb = max(peak_kb, rss_kb(pid, "VmRSS"))
    for u in users:
        u.join()
    # wait for the queue to drain (bounded)
    deadline = time.monotonic() + 1800
    while time.monotonic() < deadline:
        s = hub.state()
        active = [j for j in s["queue"]["jobs"] if j["status"] in ("queued", "running")] if s else [1]
        peak_kb = max(peak_kb, rss_kb(pid, "VmRSS"))
        if not active:
            break
        time.sleep(1)
    took = time.monotonic() - t0
    time.sleep(3)
    for name, sent in probes.items():
        for s in streams:
            if name in s.seen:
                latencies.append((s.seen[name] - sent) * 1000)
    stop.set()
    s = hub.state()
    jobs = {j["id"]: j for j in s["queue"]["jobs"]}
    lost = [j for j in accepted if j not in jobs]
    done = [jobs[j] for j in accepted if j in jobs and jobs[j]["status"] == "completed"]
    failed = [jobs[j] for j in accepted if j in jobs and jobs[j]["status"] == "failed"]
    pages_reported = sum(j["pagesScanned"] for j in done)
    pages_stored = {}
    for d in s["documents"]:
        pages_stored[d["id"]] = len(d["pages"])
    pages_lost = sum(max(0, j["pagesScanned"] - pages_stored.get(j.get("targetDocId", ""), 0)) for j in done)
    time.sleep(10)
    after_kb = rss_kb(pid, "VmRSS")
    hwm_kb = rss_kb(pid, "VmHWM")
    latencies.sort()
    pct = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float("nan")
    print(f"jobs accepted {len(accepted)} of {a.jobs}; completed {len(done)}, failed {len(failed)}, lost {len(lost)}")
    print(f"pages reported {pages_reported}, lost {pages_lost}; run took {took:.0f} s over {len(scanners)} scanners")
    print(f"broadcast latency over {len(latencies)} stream receipts: p50 {pct(0.5):.0f} ms, p99 {pct(0.99):.0f} ms "
          f"({sum(1 for s in streams if s.seen)} of {len(streams)} streams saw probes)")
    print(f"memory: idle {idle_kb / 1024:.1f} MB, peak {max(peak_kb, hwm_kb) / 1024:.1f} MB, "
          f"10 s after {after_kb / 1024:.1f} MB")
    hub.proc.terminate()
    hub.proc.wait(timeout=30)
    subprocess.run(["rm", "-rf", hub.dir])
    return 1 if lost or pages_lost else 0

if __name__ == "__main__":
    sys.exit(main())

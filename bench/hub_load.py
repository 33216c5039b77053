#!/usr/bin/env python3
"""Load tool for a running-from-scratch hub (not part of the tests): starts pelorix-hub in demo
mode on a loopback port with a fresh data folder, opens STREAMS event streams, and lets USERS
clients enqueue JOBS demo jobs across SCANNERS profiles while others edit and export documents.
Reports jobs and pages lost, the broadcast latency (a settings change until each open stream
shows it) at p50 and p99, the hub's peak resident memory and its memory back at idle.

The hub keeps only the last 50 finished jobs, so losses are not read from the final job list: one
extra stream follows every frame and keeps each job's last status and page count, and the
documents actually stored (each job makes its own, named after it) are counted against that.
With --sims N the hub runs without demo mode against N simulated devices (pelorix-devsim, eSCL,
WSD and Brother in turn, on 127.0.9.x) instead of its demo scanners.

With --idle-streams N, N more event streams never read a byte (ten from each loopback address of
127.0.5.x); with --searchers N, N clients search the inbox in a loop while the jobs run.
Reading streams come sixteen from each address of 127.0.3.x: the hub takes at most 32 streams
from one address.

  python3 bench/hub_load.py --hub build/src/main/pelorix-hub [--jobs 1000 --users 50 --streams 200]
                            [--sims 6 --devsim build/tools/devsim/pelorix-devsim]
                            [--idle-streams 1100 --searchers 4]
Only loopback traffic; every loop is bounded."""
import argparse, json, multiprocessing, os, random, re, socket, statistics, subprocess, sys, tempfile, threading, time, urllib.parse, urllib.request

def rss_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0

class Hub:
    def __init__(self, binary, demo=True, data=None):
        self.dir = data or tempfile.mkdtemp(prefix="pelorix-load-")
        self.proc = subprocess.Popen([binary, "-headless"] + (["-demo"] if demo else []) +
                                     ["-data", self.dir, "-listen", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=open(self.dir + ".stderr", "w"), text=True)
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

PROBE = re.compile(rb"probe-\d+-\d+")

def event_bytes(port, stop, source="127.0.0.1"):
    """The raw bytes of one open event stream, read by read until stop is set or the hub
    closes it. The hub takes a few dozen streams from one address: each reader comes from a
    loopback address of its own group."""
    s = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    try:
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.settimeout(1.0)
        while not stop.is_set():
            try:
                chunk = s.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                return
            yield chunk
    finally:
        s.close()

class Stream(threading.Thread):
    """One event stream; records when each probe name (the hub name the run sets) first appears
    in a frame. CLOCK_MONOTONIC is one clock for every process, so the times compare."""
    def __init__(self, port, stop, source):
        super().__init__(daemon=True)
        self.port, self.stop, self.seen, self.source = port, stop, {}, source
    def run(self):
        tail = b""
        for chunk in event_bytes(self.port, self.stop, self.source):
            now = time.monotonic()
            for m in PROBE.findall(tail + chunk):
                self.seen.setdefault(m.decode(), now)
            tail = chunk[-64:]  # a name cut between two reads

def stream_worker(port, count, first, stop, conn):
    """count streams in a process of their own: a Python process holding all of them would
    measure its own lock more than the hub."""
    streams = [Stream(port, stop, f"127.0.3.{(first + k) // 16 + 1}") for k in range(count)]
    for st in streams:
        st.start()
    stop.wait()
    for st in streams:
        st.join(timeout=5)
    conn.send([st.seen for st in streams])

def idle_worker(port, count, stop, conn):
    """count event streams that never read a byte, ten from each loopback address: what a
    careless or hostile machine holds open. Reports how many the hub answered 503 at once."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    for k in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((f"127.0.5.{k // 10 % 250 + 1}", 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        socks.append(s)
    stop.wait()
    refused = 0
    for s in socks:
        s.setblocking(False)
        try:
            refused += s.recv(12).startswith(b"HTTP/1.1 503")
        except OSError:
            pass
        s.close()
    conn.send(refused)

class Tracker:
    """One more event stream, in a process of its own, that decodes every frame and keeps each
    job's last known record, so jobs that the hub's capped history has dropped are still
    accounted for."""
    def __init__(self, port, stop):
        self.port, self.stop, self.jobs, self.frames = port, stop, {}, 0
    def run(self):
        buf, head = b"", True
        for chunk in event_bytes(self.port, self.stop, "127.0.2.1"):
            buf += chunk
            if head:
                end = buf.find(b"\r\n\r\n")
                if end < 0:
                    continue
                buf, head = buf[end + 4:], False
            while True:  # chunked transfer: one frame per chunk
                nl = buf.find(b"\r\n")
                if nl < 0:
                    break
                size = int(buf[:nl].split(b";")[0] or b"0", 16)
                if len(buf) < nl + 2 + size + 2:
                    break
                self.frame(buf[nl + 2:nl + 2 + size])
                buf = buf[nl + 2 + size + 2:]
    def frame(self, payload):
        text = payload.decode("utf-8", "replace")
        data = "".join(l[6:] for l in text.split("\n") if l.startswith("data: "))
        if not data:
            return
        try:
            state = json.loads(data)
        except ValueError:
            return
        self.frames += 1
        for j in state.get("queue", {}).get("jobs", []):
            self.jobs[j["id"]] = j

def tracker_worker(port, stop, conn):
    t = Tracker(port, stop)
    t.run()
    conn.send((t.jobs, t.frames))

def sim_devices(devsim, n):
    """Starts n simulated devices; returns (processes, profile bodies)."""
    procs, profiles = [], []
    for i in range(n):
        ip = f"127.0.9.{100 + i}"
        kind = ("escl", "wsd", "brother")[i % 3]
        args = [devsim, "--device", kind, "--address", ip, "--port", "0"]
        if kind == "wsd":
            args += ["--discovery", "false"]
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        desc = p.stdout.readline().strip()
        procs.append(p)
        m = re.search(r"%s:(\d+)" % re.escape(ip), desc)
        port = int(m.group(1)) if m else 0
        body = {"ip": ip, "name": f"Симулятор {kind} {i}"}
        if kind == "escl":
            body["esclBaseUrl"] = f"http://{ip}:{port}/eSCL"
        elif kind == "wsd":
            body["wsdScanUrl"] = f"http://{ip}:{port}/WSD/Scan"
        else:
            body["nativePort"] = port
        profiles.append((desc, body))
    return procs, profiles

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hub", default="build/src/main/pelorix-hub")
    ap.add_argument("--jobs", type=int, default=1000)
    ap.add_argument("--users", type=int, default=50)
    ap.add_argument("--streams", type=int, default=200)
    ap.add_argument("--scanners", type=int, default=12)
    ap.add_argument("--probes", type=int, default=40)
    ap.add_argument("--sims", type=int, default=0, help="simulated devices instead of demo mode")
    ap.add_argument("--devsim", default="build/tools/devsim/pelorix-devsim")
    ap.add_argument("--idle-streams", type=int, default=0, help="event streams that never read")
    ap.add_argument("--searchers", type=int, default=0, help="clients searching the inbox in a loop")
    ap.add_argument("--settle", type=int, default=60, help="seconds after the run before memory is read again")
    a = ap.parse_args()
    hub = Hub(a.hub, demo=a.sims == 0)
    pid = hub.proc.pid
    time.sleep(0.5)
    idle_kb = rss_kb(pid, "VmRSS")
    sims, protocol_of = [], {}
    if a.sims:
        sims, profiles = sim_devices(a.devsim, a.sims)
        for desc, body in profiles:
            body["probeNow"] = True
            st, resp = hub.call("POST", "/api/profiles", body)
            if st == 201:
                sid = json.loads(resp)["id"]
                protocol_of[sid] = "brother_native" if "nativePort" in body else ("wsd" if "wsdScanUrl" in body else "escl")
            else:
                print(f"profile for {desc} refused: {st} {resp[:200]}", file=sys.stderr)
        scanners = list(protocol_of)
    else:
        scanners = [s["id"] for s in hub.state()["scanners"]]
        for i in range(max(0, a.scanners - len(scanners))):
            st, body = hub.call("POST", "/api/profiles", {"ip": f"127.0.9.{i + 1}", "name": f"Нагрузка {i}"})
            if st == 201:
                scanners.append(json.loads(body)["id"])
    lock = threading.Lock()
    stop = multiprocessing.Event()
    tracker_rx, tracker_tx = multiprocessing.Pipe(duplex=False)
    tracker = multiprocessing.Process(target=tracker_worker, args=(hub.port, stop, tracker_tx), daemon=True)
    tracker.start()
    probes = {}
    workers, per = [], [a.streams // 8 + (1 if i < a.streams % 8 else 0) for i in range(8)]
    first = 0
    for n in per:
        rx, tx = multiprocessing.Pipe(duplex=False)
        w = multiprocessing.Process(target=stream_worker, args=(hub.port, n, first, stop, tx), daemon=True)
        w.start()
        workers.append((w, rx))
        first += n
    time.sleep(2)
    idle = None
    if a.idle_streams:
        idle_rx, idle_tx = multiprocessing.Pipe(duplex=False)
        idle = multiprocessing.Process(target=idle_worker, args=(hub.port, a.idle_streams, stop, idle_tx), daemon=True)
        idle.start()
        time.sleep(2)
    searching, searches = threading.Event(), [0, 0]
    def searcher(n):
        words = ["load", f"load {n}", "договор", "load 7-3"]
        k = 0
        while not searching.is_set():
            st, _ = hub.call("GET", "/api/search?q=" + urllib.parse.quote(words[k % len(words)]))
            with lock:
                searches[0 if st == 200 else 1] += 1
            k += 1
    searchers = [threading.Thread(target=searcher, args=(i,), daemon=True) for i in range(a.searchers)]

    accepted, refused = [], [0]
    per_user = [a.jobs // a.users + (1 if i < a.jobs % a.users else 0) for i in range(a.users)]
    def user(n, count):
        rnd = random.Random(n)
        for k in range(count):
            sid = rnd.choice(scanners)
            body = {"scannerId": sid, "author": f"user{n}", "docTitle": f"load {n}-{k}",
                    "settings": {"source": "platen", "dpi": 100, "protocol": protocol_of.get(sid, "auto")}}
            st, resp = hub.call("POST", "/api/queue/enqueue", body)
            with lock:
                if st == 201:
                    accepted.append((json.loads(resp)["id"], body["docTitle"]))
                else:
                    refused[0] += 1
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
    for t in searchers:
        t.start()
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
        if hub.proc.poll() is not None:
            print(f"the hub ended during the run (exit {hub.proc.returncode}); its errors: {hub.dir}.stderr")
            stop.set()
            return 2
        s = hub.state()
        active = [j for j in s["queue"]["jobs"] if j["status"] in ("queued", "running")] if s else [1]
        peak_kb = max(peak_kb, rss_kb(pid, "VmRSS"))
        if not active:
            break
        time.sleep(1)
    took = time.monotonic() - t0
    searching.set()
    for t in searchers:
        t.join(timeout=60)
    time.sleep(3)
    stop.set()
    idle_refused = idle_rx.recv() if idle else 0
    streams = []
    for w, rx in workers:
        streams += rx.recv()
        w.join(timeout=10)
    for name, sent in probes.items():
        for seen_at in streams:
            if name in seen_at:
                latencies.append((seen_at[name] - sent) * 1000)
    tracked, frames = tracker_rx.recv()
    tracker.join(timeout=10)
    s = hub.state()
    seen = dict(tracked)
    for j in s["queue"]["jobs"]:
        seen[j["id"]] = j
    # Every job makes a document of its own title; edits and exports never add or remove pages.
    stored_by_id = {d["id"]: len(d["pages"]) for d in s["documents"]}
    stored_by_title = {}
    for d in s["documents"]:
        stored_by_title[d["title"]] = stored_by_title.get(d["title"], 0) + len(d["pages"])
    done, failed, lost, unseen_done = [], [], [], 0
    pages_reported = pages_lost = 0
    for jid, title in accepted:
        j = seen.get(jid)
        stored = stored_by_id.get(j.get("targetDocId", ""), 0) if j and j.get("targetDocId") else stored_by_title.get(title, 0)
        if j and j["status"] == "completed":
            done.append(j)
            pages_reported += j["pagesScanned"]
            pages_lost += max(0, j["pagesScanned"] - stored)
        elif j and j["status"] in ("failed", "cancelled"):
            failed.append(j)
        elif stored > 0:
            unseen_done += 1  # its last frame was dropped, its pages are there
        else:
            lost.append(jid)
    ended = time.monotonic()
    time.sleep(10)
    after10_kb = rss_kb(pid, "VmRSS")
    hwm_kb = rss_kb(pid, "VmHWM")
    time.sleep(max(0, a.settle - (time.monotonic() - ended)))
    after_kb = rss_kb(pid, "VmRSS")
    anon_kb, shmem_kb, threads = rss_kb(pid, "RssAnon"), rss_kb(pid, "RssShmem"), rss_kb(pid, "Threads")
    latencies.sort()
    pct = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else float("nan")
    print(f"jobs accepted {len(accepted)} of {a.jobs} (refused {refused[0]}); completed {len(done)}, "
          f"failed {len(failed)}, finished unseen but stored {unseen_done}, lost {len(lost)}")
    print(f"pages reported {pages_reported}, stored {sum(stored_by_id.values())}, lost {pages_lost}; "
          f"run took {took:.0f} s over {len(scanners)} scanners ({'simulated' if a.sims else 'demo'}); "
          f"tracker read {frames} frames")
    for f in failed[:5]:
        print(f"  {f['status']}: {f['id']} {f.get('error', '')}")
    print(f"broadcast latency over {len(latencies)} stream receipts: p50 {pct(0.5):.0f} ms, p99 {pct(0.99):.0f} ms "
          f"({sum(1 for st in streams if st)} of {len(streams)} streams saw probes)")
    if a.idle_streams or a.searchers:
        print(f"{a.idle_streams} streams that never read ({idle_refused} answered 503 at once); "
              f"{a.searchers} searchers made {searches[0]} searches ({searches[1]} failed)")
    print(f"memory: idle {idle_kb / 1024:.1f} MB, peak {max(peak_kb, hwm_kb) / 1024:.1f} MB, "
          f"10 s after {after10_kb / 1024:.1f} MB, {a.settle} s after {after_kb / 1024:.1f} MB "
          f"(anonymous {anon_kb / 1024:.1f} MB, shared {shmem_kb / 1024:.1f} MB, {threads} threads)")
    hub.proc.terminate()
    hub.proc.wait(timeout=30)
    # What the stored documents need: a hub started afresh on the same data folder, once it has
    # served its state, is the yardstick for the loaded hub back at rest.
    fresh = Hub(a.hub, demo=a.sims == 0, data=hub.dir)
    time.sleep(1)
    fresh.state()
    time.sleep(2)
    fresh_kb = rss_kb(fresh.proc.pid, "VmRSS")
    fresh.proc.terminate()
    fresh.proc.wait(timeout=30)
    ratio = after_kb / max(1, fresh_kb)
    print(f"a fresh hub on the same {len(s['documents'])} documents: {fresh_kb / 1024:.1f} MB")
    print(f"{'resident memory ' + str(a.settle) + ' s after the run / a fresh hub on its documents':<64} "
          f"{ratio:10.2f} x     target <= 1.5      {'met' if ratio <= 1.5 else 'MISSED'}")
    for p in sims:
        p.terminate()
        p.wait(timeout=10)
    subprocess.run(["rm", "-rf", hub.dir])
    return 1 if lost or pages_lost or failed else 0

if __name__ == "__main__":
    sys.exit(main())

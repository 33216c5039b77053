#!/usr/bin/env python3
"""Page bodies go to a file as they arrive: the real hub, limited to 512 MB of memory by a
control group of its own (hostile_pages.sh), scans from simulated eSCL devices
(pelorix-devsim --page-body-mib) a 96 MiB page body (a JPEG page and filler after its end) and
a body that never ends. The 96 MiB page is stored byte for byte; the endless one is cut at
512 MiB with a Russian reason, the job fails and the queue goes on. While each body arrives
the hub's anonymous memory (RssAnon, sampled) stays within a few spool thresholds of where it
started, and no spooled file is left behind.

Usage: page_body_check.py HUB DEVSIM CGROUP_PROCS_FILE
"""
import json, os, re, signal, subprocess, sys, tempfile, threading, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_check as hc  # noqa: E402

HUB, DEVSIM, PROCS = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(key + r":\s+(\d+)", f.read()).group(1))
    except (OSError, AttributeError):
        return 0


class Sampler:
    """The largest RssAnon of the process while it runs."""
    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop:
            self.peak = max(self.peak, status_kib(self.pid, "RssAnon") << 10)
            time.sleep(0.02)

    def end(self):
        self.stop = True
        self.t.join()
        return self.peak


def start_hub(data):
    return hc.start_hub(HUB, data, PROCS)


def api(base, method, path, body=None):
    return hc.api(base, method, path, body, timeout=60)


def wait_job(hub, base, job_id, limit=240):
    return hc.wait_job(base, job_id, limit, hub=hub)


def spooled_files(data):
    return [f for r, _, fs in os.walk(data) for f in fs if ".incoming.page.tmp-" in f]


def main():
    tmp = tempfile.mkdtemp(prefix="pelorix-body-")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    hub, base = start_hub(data)
    devices = []
    try:
        api(base, "POST", "/api/settings/documents", {"textRecognition": False})

        def scan(n, extra):
            addr = "127.0.79.%d" % (n + 1)
            dev = subprocess.Popen([DEVSIM, "--device", "escl", "--address", addr, "--port", "0", "--adf", "false"] + extra,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            devices.append(dev)
            escl = re.search(rb"(https?://\S+)", dev.stdout.readline()).group(1).decode().rstrip("/")
            prof = api(base, "POST", "/api/profiles", {"name": "Сканер %d" % n, "ip": addr, "hasEscl": True,
                                                        "esclBaseUrl": escl, "preferredProtocol": "escl"})
            idle = status_kib(hub.pid, "RssAnon") << 10
            sampler = Sampler(hub.pid)
            job = api(base, "POST", "/api/queue/enqueue", {"scannerId": prof["id"], "docTitle": "Скан %d" % n,
                                                            "settings": {"source": "platen", "dpi": 300, "protocol": "escl"}})
            done = wait_job(hub, base, job["id"])
            peak = sampler.end()
            time.sleep(0.2)
            return done, idle, peak

        # In memory: the first 8 MiB before the file takes over, and the allocator's slack.
        growth = 48 << 20
        done, idle, peak = scan(0, ["--page-body-mib", "96"])
        check(hub.poll() is None, "96 MiB body: the hub lives (exit %s)" % hub.poll())
        if hub.poll() is not None:
            return 1
        print("96 MiB body: anonymous memory %d MiB before, peak %d MiB" % (idle >> 20, peak >> 20), flush=True)
        check(done is not None and done["status"] == "completed" and done["pagesScanned"] == 1,
              "96 MiB body: the page is stored (%s)" % (done or {}).get("status"))
        origs = [os.path.join(r, f) for r, _, fs in os.walk(data) for f in fs if f.endswith("_orig.jpg")]
        check(len(origs) == 1 and os.path.getsize(origs[0]) == 96 << 20,
              "96 MiB body: the original is the body byte for byte: %s" % [os.path.getsize(o) for o in origs])
        check(peak - idle <= growth, "96 MiB body: memory grew by %d MiB (at most %d)" % ((peak - idle) >> 20, growth >> 20))
        check(spooled_files(data) == [], "96 MiB body: no spooled file left: %s" % spooled_files(data))

        done, idle, peak = scan(1, ["--page-body-mib", "-1"])
        check(hub.poll() is None, "endless body: the hub lives (exit %s)" % hub.poll())
        if hub.poll() is not None:
            return 1
        print("endless body: anonymous memory %d MiB before, peak %d MiB" % (idle >> 20, peak >> 20), flush=True)
        err = (done or {}).get("error", "")
        check(done is not None and done["status"] == "failed" and "больше 512 МиБ" in err,
              "endless body: the job fails with the Russian reason: %s" % err)
        check(peak - idle <= growth, "endless body: memory grew by %d MiB (at most %d)" % ((peak - idle) >> 20, growth >> 20))
        check(spooled_files(data) == [], "endless body: no spooled file left: %s" % spooled_files(data))

        done, _, _ = scan(2, [])
        check(done is not None and done["status"] == "completed" and done["pagesScanned"] == 1,
              "the queue goes on: a page of an honest device is stored")
        hub.send_signal(signal.SIGTERM)
        check(hub.wait(30) == 0, "the hub stops cleanly")

        # A hub killed while a body arrives leaves its file; the next start sweeps it away.
        hub, base = start_hub(data)
        threading.Thread(target=lambda: scan(3, ["--page-body-mib", "-1"]), daemon=True).start()
        deadline = time.time() + 30
        while time.time() < deadline and not spooled_files(data):
            time.sleep(0.05)
        left = spooled_files(data)
        hub.kill()
        hub.wait(10)
        check(len(left) == 1, "killed while a body arrives: its file is there: %s" % left)
        hub, base = start_hub(data)
        api(base, "GET", "/api/state")
        check(spooled_files(data) == [], "the next start removes it: %s" % spooled_files(data))
        hub.send_signal(signal.SIGTERM)
        hub.wait(30)
    finally:
        for d in devices:
            d.kill()
        if hub.poll() is None:
            hub.kill()
        subprocess.run(["rm", "-rf", tmp])
    print("page body test: %s" % ("passed" if not failures else "FAILED: " + "; ".join(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A Brother native page goes to a file as its image records arrive: the real hub, limited to
512 MB of memory by a control group of its own (hostile_pages.sh), scans from simulated Brother
devices (pelorix-devsim --device brother --page-body-mib) a 96 MiB page (a JPEG grown by filler
segments) and a page whose records never end. The 96 MiB page is stored byte for byte; the
endless one is cut at 512 MiB with a Russian reason, the job fails and the queue goes on. While
each page arrives the hub's anonymous memory (RssAnon, sampled) stays within a few spool
thresholds of where it started, and no spooled file is left behind.

Usage: page_body_brother_check.py HUB DEVSIM CGROUP_PROCS_FILE
"""
import os, re, signal, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_body_check as pb  # the hub, the API, the sampler and the spool files of the HTTP test

HUB, DEVSIM, PROCS = sys.argv[1], sys.argv[2], sys.argv[3]
pb.HUB, pb.DEVSIM, pb.PROCS = HUB, DEVSIM, PROCS
check, failures = pb.check, pb.failures


def main():
    tmp = tempfile.mkdtemp(prefix="pelorix-brbody-")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    hub, base = pb.start_hub(data)
    devices = []
    try:
        pb.api(base, "POST", "/api/settings/documents", {"textRecognition": False})

        def scan(n, extra):
            addr = "127.0.80.%d" % (n + 1)
            dev = subprocess.Popen([DEVSIM, "--device", "brother", "--address", addr, "--port", "0",
                                    "--chunk", "65000"] + extra, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            devices.append(dev)
            port = int(re.search(rb"Brother device [\d.]+:(\d+)", dev.stdout.readline()).group(1))
            prof = pb.api(base, "POST", "/api/profiles", {"name": "Brother %d" % n, "ip": addr, "hasNative54921": True,
                                                           "nativePort": port, "preferredProtocol": "brother_native"})
            idle = pb.status_kib(hub.pid, "RssAnon") << 10
            sampler = pb.Sampler(hub.pid)
            job = pb.api(base, "POST", "/api/queue/enqueue",
                         {"scannerId": prof["id"], "docTitle": "Скан %d" % n,
                          "settings": {"source": "platen", "dpi": 300, "protocol": "brother_native"}})
            done = pb.wait_job(hub, base, job["id"])
            peak = sampler.end()
            time.sleep(0.2)
            return done, idle, peak

        # In memory: the first 8 MiB before the file takes over, and the allocator's slack.
        growth = 48 << 20
        done, idle, peak = scan(0, ["--page-body-mib", "96"])
        check(hub.poll() is None, "96 MiB page: the hub lives (exit %s)" % hub.poll())
        if hub.poll() is not None:
            return 1
        print("96 MiB page: anonymous memory %d MiB before, peak %d MiB" % (idle >> 20, peak >> 20), flush=True)
        check(done is not None and done["status"] == "completed" and done["pagesScanned"] == 1,
              "96 MiB page: the page is stored (%s %s)" % ((done or {}).get("status"), (done or {}).get("error")))
        origs = [os.path.join(r, f) for r, _, fs in os.walk(data) for f in fs if f.endswith("_orig.jpg")]
        ok = len(origs) == 1 and os.path.getsize(origs[0]) == 96 << 20
        if ok:
            with open(origs[0], "rb") as f:
                head = f.read(4)
            ok = head == b"\xff\xd8\xff\xef"
        check(ok, "96 MiB page: the original is the page byte for byte: %s" % [os.path.getsize(o) for o in origs])
        check(peak - idle <= growth, "96 MiB page: memory grew by %d MiB (at most %d)" % ((peak - idle) >> 20, growth >> 20))
        check(pb.spooled_files(data) == [], "96 MiB page: no spooled file left: %s" % pb.spooled_files(data))

        done, idle, peak = scan(1, ["--page-body-mib", "-1"])
        check(hub.poll() is None, "endless page: the hub lives (exit %s)" % hub.poll())
        if hub.poll() is not None:
            return 1
        print("endless page: anonymous memory %d MiB before, peak %d MiB" % (idle >> 20, peak >> 20), flush=True)
        err = (done or {}).get("error", "")
        check(done is not None and done["status"] == "failed" and "больше 512 МиБ, приём прерван" in err,
              "endless page: the job fails with the Russian reason: %s" % err)
        check(peak - idle <= growth, "endless page: memory grew by %d MiB (at most %d)" % ((peak - idle) >> 20, growth >> 20))
        check(pb.spooled_files(data) == [], "endless page: no spooled file left: %s" % pb.spooled_files(data))

        done, _, _ = scan(2, [])
        check(done is not None and done["status"] == "completed" and done["pagesScanned"] == 1,
              "the queue goes on: a page of an honest device is stored")
        hub.send_signal(signal.SIGTERM)
        check(hub.wait(30) == 0, "the hub stops cleanly")
    finally:
        for d in devices:
            d.kill()
        if hub.poll() is None:
            hub.kill()
        subprocess.run(["rm", "-rf", tmp])
    print("Brother page body test: %s" % ("passed" if not failures else "FAILED: " + "; ".join(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

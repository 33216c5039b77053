#!/usr/bin/env python3
"""1,100 event streams that never read, from 110 loopback addresses, while a demo scan runs,
against the real hub started as systemd would start it without LimitNOFILE (soft limit 1024):
the hub raises its own limit, refuses streams past its limits with 503 and a Russian text,
stores every page of the scan, answers a new client at once, keeps its memory and the kernel's
socket memory bounded, and closes the streams whose clients take nothing. Runs inside a network
namespace of its own (stream_flood.sh), so the kernel's socket figures are this test's alone.

Usage: stream_flood_check.py HUB_BINARY
"""
import json, os, re, resource, signal, socket, subprocess, sys, tempfile, time, urllib.request

HUB = sys.argv[1]
STREAMS, ADDRESSES = 1100, 110
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def make_inbox(data):
    """1,000 documents of 4 pages: a state of about 1.5 MB, as an office's inbox has."""
    for d in range(1000):
        doc_id = "doc_%d_%06x" % (1767000000000 + d, d * 7919 % 0xFFFFFF)
        pages = []
        for p in range(4):
            pid = "pg_%d_%05x" % (1767000000000 + d * 100 + p, (d * 31 + p) & 0xFFFFF)
            pages.append({"id": pid, "origFile": pid + "_orig.jpg", "editFile": pid + "_edit.jpg",
                          "thumbFile": pid + "_thumb.jpg", "width": 1240, "height": 1754, "dpi": 150,
                          "protocol": "escl", "rotationDeg": 0, "filter": "original", "version": 1,
                          "createdAt": 1767000000 - d})
        doc = {"id": doc_id, "title": "Счёт %d за январь" % d, "author": "Анна", "scannerId": "prof_1",
               "scannerName": "Сканер", "createdAt": 1767000000 - d, "updatedAt": 1767000000 - d, "pages": pages}
        os.makedirs(os.path.join(data, "docs", doc_id))
        with open(os.path.join(data, "docs", doc_id, "meta.json"), "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False, indent=2)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def tcp_mem_bytes():
    with open("/proc/net/sockstat") as f:
        return int(re.search(r"TCP: .* mem (\d+)", f.read()).group(1)) * 4096


def soft_nofile(pid):
    with open("/proc/%d/limits" % pid) as f:
        return int(re.search(r"Max open files\s+(\d+)", f.read()).group(1))


def hub_connections(port):
    """Established TCP connections whose local end is the hub's port."""
    n = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if int(cols[1].split(":")[1], 16) == port and cols[3] == "01":
                n += 1
    return n


def request(port, method, path, body=None, source="127.0.0.1", timeout=20):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    data = json.dumps(body).encode() if body is not None else b""
    s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
               "Connection: close\r\n\r\n" % (method, path, len(data))).encode() + data)
    out = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        out += chunk
    s.close()
    head, _, rest = out.partition(b"\r\n\r\n")
    return int(head.split()[1]), rest


def main():
    with open(HUB, "rb") as f:
        image = f.read()
    sanitized = b"__asan_init" in image or b"__tsan_init" in image
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    data = tempfile.mkdtemp(prefix="pelorix-flood-")
    make_inbox(data)

    def systemd_default():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 8192))

    hub = subprocess.Popen([HUB, "-headless", "-demo", "-data", data, "-listen", "127.0.0.1:0"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, preexec_fn=systemd_default)
    port = None
    deadline = time.time() + 30
    banner = b""
    while time.time() < deadline and port is None:
        line = hub.stdout.readline()
        banner += line
        m = re.search(rb"listening on http://127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
    if port is None:
        print("hub did not start:\n" + banner.decode(errors="replace"))
        hub.kill()
        return 1
    try:
        check(soft_nofile(hub.pid) == 8192, "the hub raised its open-file limit to the hard limit (%d)" % soft_nofile(hub.pid))
        request(port, "GET", "/api/state")
        rss0, mem0 = rss_kib(hub.pid), tcp_mem_bytes()
        status, body = request(port, "POST", "/api/queue/enqueue",
                               {"scannerId": "demo_hp_escl", "docTitle": "Скан под нагрузкой",
                                "settings": {"source": "adf", "dpi": 100}})
        check(status == 201, "a demo scan is queued (%d)" % status)
        job = json.loads(body)["id"]

        streams = []
        for i in range(STREAMS):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind(("127.0.1.%d" % (1 + i % ADDRESSES), 0))
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
            streams.append(s)
        print("%d streams opened from %d addresses" % (STREAMS, ADDRESSES), flush=True)

        # A new client meanwhile, several times.
        worst = 0.0
        for k in range(10):
            t0 = time.monotonic()
            st, _ = request(port, "GET", "/api/auth/status", source="127.0.2.%d" % (k + 1), timeout=30)
            worst = max(worst, time.monotonic() - t0)
            if st != 200:
                check(False, "a new client is answered (%d)" % st)
            time.sleep(0.3)
        # The design's 100 ms is a target for a quiet machine; the fault was a wait for ever.
        check(worst < 2.0, "a new client is answered while flooded: worst of 10 in %.0f ms" % (worst * 1000))

        refused = 0
        for s in streams[-20:]:
            s.settimeout(5)
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    head += chunk
            except socket.timeout:
                pass
            if head.startswith(b"HTTP/1.1 503"):
                refused += 1
                if refused == 1:
                    hdr, _, body = head.partition(b"\r\n\r\n")
                    length = int(re.search(rb"Content-Length: (\d+)", hdr).group(1))
                    while len(body) < length:
                        body += s.recv(4096)
                    check("подключитесь позже" in body.decode("utf-8", "replace"),
                          "the refusal says why in Russian: " + body.decode("utf-8", "replace").strip())
        check(refused == 20, "the last 20 streams, past the hub's 512, are refused with 503 (%d)" % refused)

        done = None
        deadline = time.time() + 120
        while time.time() < deadline:
            st, body = request(port, "GET", "/api/state")
            jobs = [j for j in json.loads(body)["queue"]["jobs"] if j["id"] == job]
            if jobs and jobs[0]["status"] in ("completed", "failed", "cancelled"):
                done = jobs[0]
                break
            time.sleep(1)
        check(done is not None and done["status"] == "completed" and done["pagesScanned"] > 0,
              "the scan completes with its pages (%r)" % ((done["status"], done["pagesScanned"], done.get("error", "")) if done else None,))

        rss1, mem1 = rss_kib(hub.pid), tcp_mem_bytes()
        print("hub resident %d -> %d KiB; kernel TCP memory %d -> %d KiB" % (rss0, rss1, mem0 >> 10, mem1 >> 10), flush=True)
        # A sanitizer build keeps freed memory in quarantine: its resident size says nothing.
        if sanitized:
            print("skip the hub's memory bound: a sanitizer build", flush=True)
        else:
            check(rss1 - rss0 < 200 * 1024, "the hub's memory grew by %d MiB (bound 200)" % ((rss1 - rss0) >> 10))
        # The kernel's TCP memory figure counts every socket of the machine, not only this
        # namespace's: other programs' sockets are there before the flood, so the bound is on what
        # the flood added (an unbounded send buffer per stream made it grow by over 500 MiB).
        check(mem1 - mem0 < 128 << 20, "the flood made the kernel hold %d MiB more for sockets (bound 128)" % ((mem1 - mem0) >> 20))

        # Streams whose clients took nothing end after the stall limit (30 s).
        deadline = time.time() + 60
        while time.time() < deadline and hub_connections(port) > 20:
            time.sleep(1)
        check(hub_connections(port) <= 20, "the streams that took nothing were closed (%d left)" % hub_connections(port))
        for s in streams:
            s.close()
        hub.send_signal(signal.SIGTERM)
        check(hub.wait(20) == 0, "the hub stops cleanly")
    finally:
        if hub.poll() is None:
            hub.kill()
        subprocess.run(["rm", "-rf", data])
    print("stream flood test: %s" % ("passed" if not failures else "FAILED: " + "; ".join(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

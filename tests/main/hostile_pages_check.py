#!/usr/bin/env python3
"""A hostile or broken scanner cannot exhaust the hub's memory: the real hub, limited to 512 MB
of memory by a control group of its own (hostile_pages.sh), scans from a simulated eSCL device
(pelorix-devsim --page-file) a 20000 x 20000 PNG of about half a megabyte and a progressive JPEG
that declares 19999 x 19999 pixels. Each job fails with a Russian reason, the hub lives, and a
job on an honest device after them stores its page.

Usage: hostile_pages_check.py HUB DEVSIM CGROUP_PROCS_FILE
"""
import json, os, re, signal, struct, subprocess, sys, tempfile, time, urllib.request, zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_check as hc  # noqa: E402

HUB, DEVSIM, PROCS = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def png_bomb(path):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    w = h = 20000
    z = zlib.compressobj(9)
    row = b"\0" * (w + 1)  # filter byte and grey samples
    idat = b"".join(z.compress(row) for _ in range(h)) + z.flush()
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
                chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def progressive_header_bomb(path):
    """A progressive JPEG's header for 19999 x 19999, three components, with a first scan."""
    def seg(marker, body):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body
    dqt = seg(0xDB, b"\x00" + bytes([1] * 64))
    sof2 = seg(0xC2, struct.pack(">BHHB", 8, 19999, 19999, 3) + b"\x01\x22\x00\x02\x11\x00\x03\x11\x00")
    dht = seg(0xC4, b"\x00" + bytes([0, 1] + [0] * 14) + b"\x00")  # one DC code for category 0
    sos = seg(0xDA, b"\x03\x01\x00\x02\x00\x03\x00\x00\x00\x00\x00")
    with open(path, "wb") as f:
        f.write(b"\xff\xd8" + dqt + sof2 + dht + sos + b"\x00" * 4096 + b"\xff\xd9")


def start_hub(data):
    return hc.start_hub(HUB, data, PROCS)


def api(base, method, path, body=None):
    return hc.api(base, method, path, body, timeout=30)


def wait_job(base, job_id, limit=120):
    return hc.wait_job(base, job_id, limit)


def main():
    tmp = tempfile.mkdtemp(prefix="pelorix-hostile-")
    png, jpg = os.path.join(tmp, "bomb.png"), os.path.join(tmp, "bomb.jpg")
    png_bomb(png)
    progressive_header_bomb(jpg)
    print("PNG bomb %d bytes, JPEG %d bytes" % (os.path.getsize(png), os.path.getsize(jpg)), flush=True)
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    hub, base = start_hub(data)
    devices = []
    try:
        def device(n, extra):
            addr = "127.0.77.%d" % (n + 1)
            dev = subprocess.Popen([DEVSIM, "--device", "escl", "--address", addr, "--port", "0", "--adf", "false"] + extra,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            devices.append(dev)
            escl = re.search(rb"(https?://\S+)", dev.stdout.readline()).group(1).decode().rstrip("/")
            prof = api(base, "POST", "/api/profiles", {"name": "Сканер %d" % n, "ip": addr, "hasEscl": True,
                                                        "esclBaseUrl": escl, "preferredProtocol": "escl"})
            return api(base, "POST", "/api/queue/enqueue", {"scannerId": prof["id"], "docTitle": "Скан %d" % n,
                                                             "settings": {"source": "platen", "dpi": 300, "protocol": "escl"}})

        for n, (page, ctype) in enumerate([(png, "image/png"), (jpg, "image/jpeg")]):
            job = device(n, ["--page-file", page, "--page-content-type", ctype])
            done = wait_job(base, job["id"])
            check(hub.poll() is None, "%s: the hub lives (exit %s)" % (os.path.basename(page), hub.poll()))
            if hub.poll() is not None:
                break
            err = (done or {}).get("error", "")
            check(done is not None and done["status"] == "failed" and "не сохранена" in err,
                  "%s: the job fails with a Russian reason: %s" % (os.path.basename(page), err))
        if hub.poll() is None:
            done = wait_job(base, device(2, [])["id"])
            check(done is not None and done["status"] == "completed" and done["pagesScanned"] == 1,
                  "the queue goes on: a page of an honest device is stored")
            with open("/proc/%d/status" % hub.pid) as f:
                peak = int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
            print("hub peak resident: %d MiB" % (peak >> 10))
            hub.send_signal(signal.SIGTERM)
            check(hub.wait(20) == 0, "the hub stops cleanly")
    finally:
        for d in devices:
            d.kill()
        if hub.poll() is None:
            hub.kill()
        subprocess.run(["rm", "-rf", tmp])
    print("hostile pages test: %s" % ("passed" if not failures else "FAILED: " + "; ".join(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

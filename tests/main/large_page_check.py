#!/usr/bin/env python3
"""A large page within the bounds is stored without the hub holding its raster: the real hub,
limited to 512 MB of memory by a control group of its own (hostile_pages.sh), scans from a
simulated eSCL device (pelorix-devsim --page-file) an RGB PNG of 9921 x 14031 pixels (A4 at
1200 dpi, 139 million pixels, 418 MB as a raster), made here and deflated to a few megabytes.
The page is stored as a JPEG of that size, and the hub's peak resident memory stays within a
small multiple of that JPEG: a whole decode would need the raster twice and be killed.

With "text", text recognition stays on (the hub's default) and the page is also read: the text
worker decodes it at the engine's resolution (300 dpi, 8.7 million pixels), not whole, so the
hub lives, the page's text is stored on the page's own pixels, and the peak stays within the
storing bound plus what one reading thread holds; a whole decode for the engine (418 MB, and
its grey copy) is killed.

Usage: large_page_check.py HUB DEVSIM CGROUP_PROCS_FILE [text]
"""
import json, os, re, signal, struct, subprocess, sys, tempfile, time, urllib.request, zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_check as hc  # noqa: E402

HUB, DEVSIM, PROCS = sys.argv[1], sys.argv[2], sys.argv[3]
READ_TEXT = sys.argv[4:] == ["text"]
# One reading thread: the reduced copy in colour and grey (35 MB), the engine's models
# (rus+eng, about 40 MB) and its working rasters of the 8.7 million pixel copy.
READING = 200 << 20
W, H = 9921, 14031
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def large_png(path):
    """Lines of coloured "text" on white: each band a run of varied rows, the white between
    them rows the Up filter turns into zeros, so the file is small and quick to make."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    white = b"\xff" * (3 * W)
    inked = []
    for k in range(8):
        row = bytearray(white)
        for x in range(0, W, 37):
            n = (x * 7 + k * 13) % 23
            n = min(n, W - x)
            row[3 * x:3 * (x + n)] = bytes([20 + k * 9, 40, 120 - k * 7]) * n
        inked.append(bytes(row))
    z = zlib.compressobj(6)
    parts, prev = [], None
    for y in range(H):
        row = inked[(y // 3) % 8] if (y % 120) < 48 else white
        parts.append(z.compress((b"\x02" + bytes(len(row))) if row is prev else (b"\x00" + row)))
        prev = row
    idat = b"".join(parts) + z.flush()
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def rss(pid, key):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(key + r":\s+(\d+)", f.read()).group(1)) << 10


def start_hub(data):
    return hc.start_hub(HUB, data, PROCS)


def api(base, method, path, body=None):
    return hc.api(base, method, path, body, timeout=60)


def wait_job(hub, base, job_id, limit=240):
    return hc.wait_job(base, job_id, limit, hub=hub)


def jpeg_size(path):
    """Width, height and components from the frame header."""
    with open(path, "rb") as f:
        d = f.read(1 << 16)
    i = 2
    while i + 9 < len(d):
        if d[i] != 0xFF:
            i += 1
            continue
        code, length = d[i + 1], struct.unpack(">H", d[i + 2:i + 4])[0]
        if code in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", d[i + 5:i + 9])
            return w, h, d[i + 9]
        i += 2 + length
    return None


def read_text(hub, data, orig, limit=240):
    """Waits for the page's text file; checks the hub lived through the reading and that the
    text's boxes are on the stored page's pixels."""
    name = os.path.basename(orig)[:-len("_orig.jpg")] + "_text.json"
    path = None
    t = time.time()
    while time.time() < t + limit and hub.poll() is None and path is None:
        found = [os.path.join(r, name) for r, _, fs in os.walk(data) if name in fs]
        path = found[0] if found else None
        time.sleep(0.5)
    check(hub.poll() is None, "the hub lives through the reading (exit %s)" % hub.poll())
    check(path is not None, "the page's text is stored (%s, %.1f s)" % (name, time.time() - t))
    if path:
        with open(path) as f:
            text = json.load(f)
        words = text.get("words") or []
        print("text read in %.1f s: %d words" % (time.time() - t, len(words)), flush=True)
        check((text.get("width"), text.get("height")) == (W, H),
              "the text is on the page's %d x %d pixels: %s" % (W, H, (text.get("width"), text.get("height"))))


def sanitized():
    with open(HUB, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def main():
    if READ_TEXT and sanitized():
        # A sanitizer's allocator pads and quarantines every block of the engine's too: a
        # resident size near the limit says nothing of the hub's own. The reduced read itself
        # runs under the sanitizers in the unit suite (FinerScans).
        print("SKIP: large page text test: a sanitizer build", flush=True)
        return 77
    tmp = tempfile.mkdtemp(prefix="pelorix-large-")
    png = os.path.join(tmp, "large.png")
    t = time.time()
    large_png(png)
    print("PNG %d x %d: %d bytes, made in %.1f s" % (W, H, os.path.getsize(png), time.time() - t), flush=True)
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    hub, base = start_hub(data)
    dev = None
    try:
        if not READ_TEXT:  # storing alone: nothing else may touch memory meanwhile
            api(base, "POST", "/api/settings/documents", {"textRecognition": False})
        addr = "127.0.78.1"
        dev = subprocess.Popen([DEVSIM, "--device", "escl", "--address", addr, "--port", "0", "--adf", "false",
                                "--page-file", png, "--page-content-type", "image/png"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        escl = re.search(rb"(https?://\S+)", dev.stdout.readline()).group(1).decode().rstrip("/")
        prof = api(base, "POST", "/api/profiles", {"name": "Сканер", "ip": addr, "hasEscl": True, "esclBaseUrl": escl,
                                                   "preferredProtocol": "escl"})
        idle = rss(hub.pid, "VmRSS")
        job = api(base, "POST", "/api/queue/enqueue", {"scannerId": prof["id"], "docTitle": "Большая страница",
                                                       "settings": {"source": "platen", "dpi": 1200, "protocol": "escl"}})
        done = wait_job(hub, base, job["id"])
        time.sleep(0.2)
        check(hub.poll() is None, "the hub lives (exit %s)" % hub.poll())
        if hub.poll() is not None:
            return 1
        check(done is not None and done["status"] == "completed" and done["pagesScanned"] == 1,
              "the page is stored: %s" % ((done or {}).get("status"), ))
        docs = api(base, "GET", "/api/state")["documents"]
        pages = [p for d in docs for p in d["pages"]]
        check(len(pages) == 1 and pages[0]["width"] == W and pages[0]["height"] == H,
              "the stored page is %d x %d: %s" % (W, H, [(p["width"], p["height"]) for p in pages]))
        origs = [os.path.join(r, f) for r, _, fs in os.walk(data) for f in fs if f.endswith("_orig.jpg")]
        check(len(origs) == 1, "one original on disk: %s" % origs)
        if origs:
            size = os.path.getsize(origs[0])
            check(jpeg_size(origs[0]) == (W, H, 3), "the original is a colour JPEG of the page's size: %s" %
                  (jpeg_size(origs[0]), ))
            if READ_TEXT:
                read_text(hub, data, origs[0])
                if hub.poll() is not None:
                    return 1
            peak = rss(hub.pid, "VmHWM")
            # The JPEG while it is written (its buffer doubles: up to three times its size for
            # a moment), the delivered PNG with its copies on the way, and slack for the
            # allocator; a whole decode holds 836 MB of rasters.
            bound = idle + 3 * size + 4 * os.path.getsize(png) + (64 << 20) + (READING if READ_TEXT else 0)
            print("hub resident before the scan %d MiB, peak %d MiB; stored JPEG %.1f MiB; bound %d MiB" %
                  (idle >> 20, peak >> 20, size / 1048576.0, bound >> 20), flush=True)
            check(peak <= bound, "the hub's peak stays within the bound (%d MiB <= %d MiB)" % (peak >> 20, bound >> 20))
        hub.send_signal(signal.SIGTERM)
        check(hub.wait(30) == 0, "the hub stops cleanly")
    finally:
        if dev:
            dev.kill()
        if hub.poll() is None:
            hub.kill()
        subprocess.run(["rm", "-rf", tmp])
    print("large page test: %s" % ("passed" if not failures else "FAILED: " + "; ".join(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

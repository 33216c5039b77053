#!/usr/bin/env python3
"""A hub stopped between the end of a job and its delivery delivers after its next start: the
real executable in demo mode, delivering searchable PDFs into a folder (so the delivery waits for
the pages' text and the stop lands in that window), stopped by SIGTERM and by SIGKILL right after
the job completed, then started again on the same data folder.

Usage: delivery_restart_check.py HUB_BINARY
"""
import json, os, re, signal, subprocess, sys, tempfile, time, urllib.request

HUB = sys.argv[1]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def start(data):
    hub = subprocess.Popen([HUB, "-headless", "-demo", "-data", data, "-listen", "127.0.0.1:0"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.time() + 30
    while time.time() < deadline:
        m = re.search(rb"listening on http://127\.0\.0\.1:(\d+)", hub.stdout.readline())
        if m:
            return hub, "http://127.0.0.1:" + m.group(1).decode()
    hub.kill()
    raise SystemExit("hub did not start")


def api(base, method, path, body=None):
    req = urllib.request.Request(base + path, method=method, data=json.dumps(body).encode() if body is not None else None,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=20) as r:
        return json.loads(r.read())


def run(stop_signal):
    data = tempfile.mkdtemp(prefix="pelorix-deliver-")
    out = tempfile.mkdtemp(prefix="pelorix-inbox-")
    hub, base = start(data)
    try:
        api(base, "POST", "/api/settings/documents", {"deliveryFolder": out, "deliveryFormat": "pdf-text"})
        job = api(base, "POST", "/api/queue/enqueue",
                  {"scannerId": "demo_brother_l2700dwr", "docTitle": "Акт сверки", "settings": {"source": "platen", "dpi": 100}})
        doc = None
        deadline = time.time() + 60
        while time.time() < deadline and doc is None:
            for j in api(base, "GET", "/api/state")["queue"]["jobs"]:
                if j["id"] == job["id"] and j["status"] == "completed":
                    doc = j["targetDocId"]
            time.sleep(0.05)
        check(doc is not None, "%s: the job completed" % stop_signal.name)
        hub.send_signal(stop_signal)
        hub.wait(30)
        before = os.listdir(out)
        check(before == [], "%s: stopped before the file was written (%s)" % (stop_signal.name, before))
        with open(os.path.join(data, "docs", doc, "meta.json"), encoding="utf-8") as f:
            check(json.load(f).get("deliveryDue") is True, "%s: the document is marked due on disk" % stop_signal.name)
        hub, base = start(data)
        delivered = None
        deadline = time.time() + 120
        while time.time() < deadline and not delivered:
            docs = [d for d in api(base, "GET", "/api/state")["documents"] if d["id"] == doc]
            delivered = docs and docs[0].get("deliveredFile")
            time.sleep(0.5)
        files = sorted(os.listdir(out))
        check(delivered and files == [delivered], "%s: delivered after the restart as %s (%s)" % (stop_signal.name, delivered, files))
        with open(os.path.join(data, "docs", doc, "meta.json"), encoding="utf-8") as f:
            check("deliveryDue" not in json.load(f), "%s: the mark is gone once delivered" % stop_signal.name)
        hub.send_signal(signal.SIGTERM)
        hub.wait(30)
    finally:
        if hub.poll() is None:
            hub.kill()
        subprocess.run(["rm", "-rf", data, out])


def main():
    for sig in (signal.SIGTERM, signal.SIGKILL):
        run(sig)
    print("delivery restart test: %s" % ("passed" if not failures else "FAILED: " + "; ".join(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

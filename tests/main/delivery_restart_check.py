#!/usr/bin/env python3
"""Delivery to a folder survives what stops it, with the real executable in demo mode:
- stops: a hub stopped between the end of a job and its delivery delivers after its next start;
  searchable PDFs (so the delivery waits for the pages' text and the stop lands in that window),
  stopped by SIGTERM and by SIGKILL right after the job completed, then started again on the same
  data folder; and a hub killed while the file of a large PDF is being written: never a half
  file under the final name, the document delivered whole after the restart.
- full-folder (root, a private mount namespace): the folder is a small tmpfs filled to the brim;
  the delivery fails with the reason shown on the document, and once space is freed it is tried
  again by itself and the file arrives.

Usage: delivery_restart_check.py HUB_BINARY [stops|full-folder]
"""
import json, os, re, signal, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hub_check as hc  # noqa: E402

HUB = sys.argv[1]
MODE = sys.argv[2] if len(sys.argv) > 2 else "stops"
TEMP_NAME = re.compile(r"^\..+\.tmp-[0-9a-f]{8}$")
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def start(data):
    return hc.start_hub(HUB, data, demo=True)


def api(base, method, path, body=None):
    return hc.api(base, method, path, body, timeout=20)


def wait_completed(base, job_id, limit=120):
    return hc.wait_job(base, job_id, limit, pause=0.05)


def document(base, doc):
    docs = [d for d in api(base, "GET", "/api/state")["documents"] if d["id"] == doc]
    return docs[0] if docs else {}


def whole_pdf(path, pages):
    """True when qpdf finds the file sound and it has all the pages."""
    if subprocess.run(["qpdf", "--check", path], capture_output=True).returncode != 0:
        return False
    out = subprocess.run(["qpdf", "--show-npages", path], capture_output=True, text=True).stdout.strip()
    return out == str(pages)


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


def large_scan(base):
    # Three colour pages at 600 dpi: a PDF of megabytes, whose write and sync take long enough
    # for a watcher of the folder to kill the hub in the middle of it.
    return api(base, "POST", "/api/queue/enqueue",
               {"scannerId": "demo_brother_l2700dwr", "docTitle": "Годовой отчёт",
                "settings": {"source": "adf", "dpi": 600, "colorMode": "color"}})


def kill_during_write():
    data = tempfile.mkdtemp(prefix="pelorix-deliver-")
    root = tempfile.mkdtemp(prefix="pelorix-inbox-")
    out = os.path.join(root, "Входящие")
    hub, base = start(data)
    try:
        # The folder is gone while the job runs: the document stays due, and its delivery begins
        # at the next start, once the folder is back and watched.
        os.mkdir(out)
        api(base, "POST", "/api/settings/documents", {"deliveryFolder": out})
        os.rmdir(out)
        job = large_scan(base)
        j = wait_completed(base, job["id"])
        check(j is not None and j["status"] == "completed", "kill during write: the job completed")
        doc = j["targetDocId"]
        pages = len(document(base, doc).get("pages", [])) or 3
        hub.send_signal(signal.SIGTERM)
        hub.wait(30)
        os.mkdir(out)
        caught = None
        for attempt in range(5):
            hub, base = start(data)
            deadline = time.time() + 120
            while time.time() < deadline and caught is None:
                # Killed at the first sight of anything in the folder, whatever its name: a writer
                # that wrote straight under the final name is caught with a half file there.
                names = os.listdir(out)
                if names:
                    hub.kill()
                    if any(TEMP_NAME.match(n) for n in names) or not all(whole_pdf(os.path.join(out, n), pages) for n in names):
                        caught = names
                    break  # else written and renamed before the watcher looked: try again
            hub.kill()
            hub.wait(30)
            if caught is not None:
                break
            for n in os.listdir(out):
                os.remove(os.path.join(out, n))
            # The document as it was before that try: due, nothing delivered.
            meta_path = os.path.join(data, "docs", doc, "meta.json")
            with open(meta_path, encoding="utf-8") as f:
                meta = json.load(f)
            meta.pop("deliveredFile", None)
            meta["deliveryDue"] = True
            with open(meta_path, "w", encoding="utf-8") as f:
                json.dump(meta, f, ensure_ascii=False)
        check(caught is not None, "kill during write: the hub was killed while the file was being written (%s)" %
              [(n, os.path.getsize(os.path.join(out, n))) for n in os.listdir(out)])
        after = os.listdir(out)
        finals = [n for n in after if not TEMP_NAME.match(n)]
        # The rename may come between the watcher's look and the kill; then the file is whole.
        check(all(whole_pdf(os.path.join(out, n), pages) for n in finals),
              "kill during write: nothing half written under a final name (%s)" % after)
        hub, base = start(data)
        delivered = None
        deadline = time.time() + 120
        while time.time() < deadline and not delivered:
            delivered = document(base, doc).get("deliveredFile")
            time.sleep(0.2)
        files = sorted(os.listdir(out))
        check(delivered and delivered in files and whole_pdf(os.path.join(out, delivered), pages),
              "kill during write: delivered whole after the restart as %s (%s)" % (delivered, files))
        check(not any(TEMP_NAME.match(n) for n in files), "kill during write: the half file is cleared (%s)" % files)
        if not finals:
            check(files == [delivered], "kill during write: one file, no second copy (%s)" % files)
        hub.send_signal(signal.SIGTERM)
        hub.wait(30)
    finally:
        if hub.poll() is None:
            hub.kill()
        subprocess.run(["rm", "-rf", data, root])


def full_folder():
    if os.geteuid() != 0:
        print("full folder: needs root for a private mount namespace; skipped")
        return 77
    if os.environ.get("PELORIX_PRIVATE_MOUNTS") != "1":
        if subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode != 0:
            print("full folder: no private mount namespace here; skipped")
            return 77
        env = dict(os.environ, PELORIX_PRIVATE_MOUNTS="1")
        return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env=env).returncode
    data = tempfile.mkdtemp(prefix="pelorix-deliver-")
    out = tempfile.mkdtemp(prefix="pelorix-full-")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", out]).returncode != 0:
        print("full folder: no tmpfs may be mounted here; skipped")
        subprocess.run(["rm", "-rf", data, out])
        return 77
    filler = os.path.join(out, "занято.bin")
    hub = None
    try:
        # Filled to the last block, then a little given back: the file opens and its writing fails.
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        os.truncate(filler, os.path.getsize(filler) - 65536)
        hub, base = start(data)
        api(base, "POST", "/api/settings/documents", {"deliveryFolder": out})
        job = large_scan(base)
        j = wait_completed(base, job["id"])
        check(j is not None and j["status"] == "completed", "full folder: the job completed")
        doc = j["targetDocId"]
        pages = len(document(base, doc).get("pages", [])) or 3
        err = ""
        deadline = time.time() + 60
        while time.time() < deadline and not err:
            err = document(base, doc).get("deliveryError", "")
            time.sleep(0.2)
        check("недостаточно места" in err, "full folder: the reason is shown on the document (%r)" % err)
        check(os.listdir(out) == ["занято.bin"], "full folder: nothing left in the folder (%s)" % os.listdir(out))
        time.sleep(2)
        d = document(base, doc)
        check(not d.get("deliveredFile") and d.get("deliveryError"), "full folder: still shown while the folder is full")
        os.remove(filler)
        delivered = None
        deadline = time.time() + 90
        while time.time() < deadline and not delivered:
            d = document(base, doc)
            delivered = d.get("deliveredFile")
            time.sleep(0.2)
        files = sorted(os.listdir(out))
        check(delivered and files == [delivered] and whole_pdf(os.path.join(out, delivered), pages),
              "full folder: delivered by itself once space was freed as %s (%s)" % (delivered, files))
        check(not d.get("deliveryError"), "full folder: the reason is gone once delivered (%r)" % d.get("deliveryError"))
        hub.send_signal(signal.SIGTERM)
        hub.wait(30)
    finally:
        if hub is not None and hub.poll() is None:
            hub.kill()
        subprocess.run(["umount", out])
        subprocess.run(["rm", "-rf", data, out])
    return 0


def main():
    if MODE == "full-folder":
        rc = full_folder()
        if rc != 0 or os.environ.get("PELORIX_PRIVATE_MOUNTS") != "1":
            return rc
    else:
        for sig in (signal.SIGTERM, signal.SIGKILL):
            run(sig)
        kill_during_write()
    print("delivery restart test: %s" % ("passed" if not failures else "FAILED: " + "; ".join(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""What the hub checks of this folder share: a hub of its own on a loopback port it picks, its
JSON API, and waiting for a job to end."""
import json, re, subprocess, time, urllib.request

ENDED = ("completed", "failed", "cancelled")


def start_hub(hub_bin, data, procs=None, demo=False):
    """The hub and its base address; with procs (a control group's cgroup.procs) the hub alone
    is put under that group's limits."""
    args = [hub_bin, "-headless"] + (["-demo"] if demo else []) + ["-data", data, "-listen", "127.0.0.1:0"]
    hub = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if procs:
        with open(procs, "w") as f:
            f.write(str(hub.pid))
    deadline = time.time() + 30
    while time.time() < deadline:
        m = re.search(rb"listening on http://127\.0\.0\.1:(\d+)", hub.stdout.readline())
        if m:
            return hub, "http://127.0.0.1:" + m.group(1).decode()
    hub.kill()
    raise SystemExit("hub did not start")


def api(base, method, path, body=None, timeout=30):
    req = urllib.request.Request(base + path, method=method, data=json.dumps(body).encode() if body is not None else None,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())


def wait_job(base, job_id, limit=120, hub=None, pause=0.3):
    """The job once it has ended; None after limit seconds, or as soon as the hub given has exited."""
    deadline = time.time() + limit
    while time.time() < deadline and (hub is None or hub.poll() is None):
        try:
            jobs = api(base, "GET", "/api/state")["queue"]["jobs"]
        except OSError:  # the hub went away meanwhile
            time.sleep(pause)
            continue
        for j in jobs:
            if j["id"] == job_id and j["status"] in ENDED:
                return j
        time.sleep(pause)
    return None

#!/usr/bin/env python3
"""LAN assist at scale (started by bench/assist-scale/run.sh; see there).

Layout, all in namespaces this script makes and deletes again:
  hub     bridge br0 10.33.0.1/16; the TLS registry on :5000, also reachable
          as 10.200.0.1 (on the hub's lo)
  target  10.33.0.2 on the bridge; reaches 10.200.0.1 through the hub;
          runs `pull IMAGE -listen 10.33.0.2:0 -c 0`
  node i  10.33.1.i on the bridge; 10.200.0.1 on its own lo is an nginx
          stream relay to the hub's registry with proxy_download_rate, so
          the registry address the target advertises is the node's own
          rate-limited route; runs `assist URL`
  lossy   a node whose link is vde_switch (tap in the node) - wirefilter -
          vde_switch (tap on the bridge) instead of a veth pair

The target's receive rate is read from its namespace's interface counters;
its CPU and peak RSS from wait4, threads and open files by sampling /proc.
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import hashlib

ROOT = os.getcwd()
BUILD_DIR = os.environ.get("BUILD_DIR", "build")
CLIENT = os.path.join(ROOT, BUILD_DIR, "src/cmd/calvane-client/calvane-client")
NODE_RATE = int(os.environ.get("NODE_RATE", "10000000"))  # bytes/s of one node's route
STREAMS = int(os.environ.get("STREAMS", "4"))  # streams of one node
PER_NODE_MIB = int(os.environ.get("PER_NODE_MIB", "160"))  # image size per node
MIN_MIB = int(os.environ.get("MIN_MIB", "256"))
LAYER_MIB = int(os.environ.get("LAYER_MIB", "64"))
SCENARIOS = os.environ.get("SCENARIOS", "clean,kill,vanish,lossy,lossy-kill").split(",")
LOSSY_DELAY = os.environ.get("LOSSY_DELAY", "25+5")  # ms each way: 50 +- 10 ms round trip
LOSSY_LOSS = os.environ.get("LOSSY_LOSS", "0.5")  # percent each way: about 1% of round trips
KILL_MODE = os.environ.get("KILL_MODE", "process")  # process: SIGKILL; link: cut the link, then SIGKILL
RUN_LIMIT = float(os.environ.get("RUN_LIMIT", "1200"))  # seconds one pull may take
OUT = os.environ.get("OUT", os.path.join(ROOT, "docs/assist-scale.md"))
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
REG_IP = "10.200.0.1"
HUB_IP = "10.33.0.1"
TARGET_IP = "10.33.0.2"
TAG = f"as{os.getpid() % 100000}"


def log(msg):
    sys.stderr.write(f"[{time.strftime('%H:%M:%S')}] {msg}\n")
    sys.stderr.flush()


class Stage:
    """Everything started, by PID, and every namespace made; stop() undoes it."""

    def __init__(self):
        self.children = []  # Popen, ours to wait for
        self.daemons = []  # PIDs read from pid files (vde)
        self.namespaces = []

    def popen(self, name, args, ns=None, **kw):
        if ns:
            args = ["ip", "netns", "exec", ns] + args  # ip execs the command: same PID
        p = subprocess.Popen(args, **kw)
        p.label = name
        self.children.append(p)
        return p

    def daemon_pid(self, pidfile):
        for _ in range(200):
            try:
                with open(pidfile) as f:
                    pid = int(f.read().strip())
                self.daemons.append(pid)
                return pid
            except (OSError, ValueError):
                time.sleep(0.02)
        raise RuntimeError(f"no pid in {pidfile}")

    def netns(self, name):
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])
        return name

    def stop_children(self, procs=None):
        procs = self.children if procs is None else procs
        for p in procs:
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 10
        for p in procs:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for p in procs:
            if p in self.children:
                self.children.remove(p)

    def stop_daemons(self):
        for pid in self.daemons:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for pid in self.daemons:
            for _ in range(250):
                if not os.path.exists(f"/proc/{pid}"):
                    break
                time.sleep(0.02)
            else:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.daemons = []

    def drop_namespaces(self, names=None):
        names = list(self.namespaces if names is None else names)
        for n in names:
            subprocess.run(["ip", "netns", "del", n], stderr=subprocess.DEVNULL)
            if n in self.namespaces:
                self.namespaces.remove(n)

    def stop(self):
        self.stop_children()
        self.stop_daemons()
        self.drop_namespaces()


def run(args, ns=None, **kw):
    if ns:
        args = ["ip", "netns", "exec", ns] + args
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def wait_for(cond, what, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


# ---- the hub: bridge and registry ----


def make_cert(work):
    key, cert = os.path.join(work, "reg.key"), os.path.join(work, "reg.crt")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
         "-subj", "/CN=assist-scale registry", "-addext", f"subjectAltName=IP:{REG_IP},IP:{HUB_IP}"])
    return key, cert


def start_hub(stage, work):
    hub = stage.netns(f"{TAG}h")
    run(["ip", "-n", hub, "link", "add", "br0", "type", "bridge"])
    run(["ip", "-n", hub, "addr", "add", f"{HUB_IP}/16", "dev", "br0"])
    run(["ip", "-n", hub, "link", "set", "br0", "up"])
    run(["ip", "-n", hub, "addr", "add", f"{REG_IP}/32", "dev", "lo"])
    key, cert = make_cert(work)
    cfg = os.path.join(work, "registry.yml")
    with open(cfg, "w") as f:
        f.write(f"""version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: {os.environ.get("REGISTRY_CACHE") or work + "/registry"}
http:
  addr: 0.0.0.0:5000
  tls:
    certificate: {cert}
    key: {key}
""")
    reglog = open(os.path.join(work, "registry.log"), "w")
    stage.popen("registry", ["docker-registry", "serve", cfg], ns=hub, stdout=reglog, stderr=subprocess.STDOUT)
    wait_for(lambda: subprocess.run(["ip", "netns", "exec", hub, "curl", "-fsS", "--cacert", cert,
                                     f"https://{REG_IP}:5000/v2/"], capture_output=True).returncode == 0,
             "the registry")
    return hub, cert


def curl(hub, cert, *args):
    return run(["curl", "-fsS", "--cacert", cert] + list(args), ns=hub)


def push_blob(hub, cert, repo, path, digest):
    base = f"https://{REG_IP}:5000"
    head = subprocess.run(["ip", "netns", "exec", hub, "curl", "-fsSI", "--cacert", cert,
                           f"{base}/v2/{repo}/blobs/sha256:{digest}"], capture_output=True)
    if head.returncode == 0:
        return
    hdrs = curl(hub, cert, "-X", "POST", "-D", "-", "-o", "/dev/null", f"{base}/v2/{repo}/blobs/uploads/")
    loc = re.search(r"^location:\s*(\S+)", hdrs, re.I | re.M).group(1)
    if loc.startswith("/"):
        loc = base + loc
    loc += ("&" if "?" in loc else "?") + f"digest=sha256:{digest}"
    curl(hub, cert, "-H", "Content-Type: application/octet-stream", "--upload-file", path, loc, "-o", "/dev/null")


def random_layer(path, mib, index):
    """A tar of one file of random bytes; returns (digest, size)."""
    h = hashlib.sha256()
    info = tarfile.TarInfo(f"blob{index:03d}.bin")
    info.size = mib * 1048576
    info.mtime = 0
    with open(path, "wb") as f:
        def put(b):
            h.update(b)
            f.write(b)
        put(info.tobuf(format=tarfile.USTAR_FORMAT))
        for _ in range(mib):
            put(os.urandom(1048576))
        put(b"\0" * 1024)  # end of archive; the size is a multiple of 512 already
    return h.hexdigest(), os.path.getsize(path)


def push_images(hub, cert, work, counts):
    """One image per node count, the first K layers of one shared set."""
    layers_for = {n: max(-(-MIN_MIB // LAYER_MIB), -(-n * PER_NODE_MIB // LAYER_MIB)) for n in counts}
    need = max(layers_for.values())
    tags = {n: f"n{n}-{LAYER_MIB}x{layers_for[n]}" for n in counts}
    images = {n: f"{REG_IP}:5000/bench/assist:{tags[n]}" for n in counts}
    if all(subprocess.run(["ip", "netns", "exec", hub, "curl", "-fsSI", "--cacert", cert, "-H",
                           "Accept: application/vnd.oci.image.manifest.v1+json",
                           f"https://{REG_IP}:5000/v2/bench/assist/manifests/{tags[n]}"],
                          capture_output=True).returncode == 0 for n in counts):
        log("images already in the registry's cache")
        return images
    log(f"building {need} layers of {LAYER_MIB} MiB and pushing them...")
    layers = []
    tmp = os.path.join(work, "layer.tar")
    for i in range(need):
        digest, size = random_layer(tmp, LAYER_MIB, i)
        push_blob(hub, cert, "bench/assist", tmp, digest)
        layers.append((digest, size))
    os.remove(tmp)
    for n in counts:
        use = layers[:layers_for[n]]
        config = json.dumps({"architecture": "amd64", "os": "linux", "config": {},
                             "rootfs": {"type": "layers", "diff_ids": [f"sha256:{d}" for d, _ in use]}}).encode()
        cpath = os.path.join(work, "config.json")
        with open(cpath, "wb") as f:
            f.write(config)
        cdigest = hashlib.sha256(config).hexdigest()
        push_blob(hub, cert, "bench/assist", cpath, cdigest)
        manifest = {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                    "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                               "digest": f"sha256:{cdigest}", "size": len(config)},
                    "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar", "digest": f"sha256:{d}",
                                "size": s} for d, s in use]}
        mpath = os.path.join(work, "manifest.json")
        with open(mpath, "w") as f:
            json.dump(manifest, f)
        curl(hub, cert, "-X", "PUT", "-H", "Content-Type: application/vnd.oci.image.manifest.v1+json",
             "--data-binary", f"@{mpath}", f"https://{REG_IP}:5000/v2/bench/assist/manifests/{tags[n]}", "-o", "/dev/null")
    return images


# ---- the target and the nodes ----


def client_env(work, cert):
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    return {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": home, "SSL_CERT_FILE": cert, "CALVANE_MIRRORS": "off",
            "CALVANE_CACHE": "off"}  # every pull fetches every byte


def veth(hub, ns, index, addr):
    peer = f"v{index}"
    run(["ip", "-n", hub, "link", "add", peer, "type", "veth", "peer", "name", "eth0", "netns", ns])
    run(["ip", "-n", hub, "link", "set", peer, "master", "br0", "up"])
    run(["ip", "-n", ns, "addr", "add", f"{addr}/16", "dev", "eth0"])
    run(["ip", "-n", ns, "link", "set", "eth0", "up"])
    return "eth0"


def vde_link(stage, hub, ns, index, addr, work):
    """tap0 in ns - vde_switch - wirefilter (delay, loss) - vde_switch - tap on the hub's bridge."""
    d = os.path.join(work, f"vde{index}")
    os.makedirs(d, exist_ok=True)
    hub_tap = f"t{index}"
    run(["vde_switch", "-t", "tap0", "-s", f"{d}/node.sw", "-d", "-p", f"{d}/node.pid"], ns=ns)
    stage.daemon_pid(f"{d}/node.pid")
    run(["vde_switch", "-t", hub_tap, "-s", f"{d}/hub.sw", "-d", "-p", f"{d}/hub.pid"], ns=hub)
    stage.daemon_pid(f"{d}/hub.pid")
    run(["wirefilter", "-v", f"{d}/node.sw:{d}/hub.sw", "-d", LOSSY_DELAY, "-l", LOSSY_LOSS, "--daemon",
         "--pidfile", f"{d}/wf.pid"])
    stage.daemon_pid(f"{d}/wf.pid")
    run(["ip", "-n", hub, "link", "set", hub_tap, "master", "br0", "up"])
    run(["ip", "-n", ns, "addr", "add", f"{addr}/16", "dev", "tap0"])
    run(["ip", "-n", ns, "link", "set", "tap0", "up"])
    return "tap0"


def unplug(hub):
    """Deletes the bridge's ports now: a deleted namespace lets go of its end only later."""
    for link in json.loads(run(["ip", "-j", "-n", hub, "link", "show", "master", "br0"])):
        subprocess.run(["ip", "-n", hub, "link", "del", link["ifname"]], stderr=subprocess.DEVNULL)


def node_addr(i):
    return f"10.33.{1 + i // 250}.{1 + i % 250}"


def start_relay(stage, ns, i, work):
    d = os.path.join(work, f"relay{i}")
    os.makedirs(d, exist_ok=True)
    rate = max(1, NODE_RATE // STREAMS)
    with open(f"{d}/nginx.conf", "w") as f:
        f.write(f"""load_module {STREAM_MODULE};
master_process off;
daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 256; }}
stream {{ server {{ listen {REG_IP}:5000; proxy_pass {HUB_IP}:5000; proxy_download_rate {rate}; }} }}
""")
    stage.popen(f"relay{i}", ["nginx", "-c", f"{d}/nginx.conf", "-p", d], ns=ns,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def proc_rx(pid, ifname):
    try:
        with open(f"/proc/{pid}/net/dev") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name.strip() == ifname:
                    return int(rest.split()[0])
    except OSError:
        pass
    return None


def proc_sample(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM", "Threads", "RssAnon", "RssFile"):
                    out[k] = int(v.split()[0])
        out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        out["cpu"] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None
    return out


def ensure_neighbour_room(nodes):
    """Every namespace's neighbours count against the kernel's global limits."""
    need = 4 * nodes + 64
    path = "/proc/sys/net/ipv4/neigh/default/gc_thresh3"
    with open(path) as f:
        have = int(f.read())
    if have >= need:
        return f"neighbour limit gc_thresh3 {have} >= {need} needed: left as it is"
    for name, value in (("gc_thresh1", need // 4), ("gc_thresh2", need // 2), ("gc_thresh3", need)):
        with open(f"/proc/sys/net/ipv4/neigh/default/{name}", "w") as f:
            f.write(str(value))
    return f"neighbour limits raised: gc_thresh3 {have} -> {need}"


def scenario_run(stage, hub, cert, work, image, total, n, scenario, ref):
    lossy = set(range(n // 4)) if scenario.startswith("lossy") else set()
    victims = set(range(n - n // 4, n)) if scenario.endswith("kill") or scenario == "vanish" else set()
    # vanish: the links go first, so the target hears nothing (no reset) from those nodes.
    cut_links = scenario == "vanish" or KILL_MODE == "link"
    env = client_env(work, cert)
    made = []
    try:
        tgt = stage.netns(f"{TAG}t")
        made.append(tgt)
        veth(hub, tgt, 0, TARGET_IP)
        run(["ip", "-n", tgt, "route", "add", f"{REG_IP}/32", "via", HUB_IP])
        node_ns = []
        for i in range(n):
            ns = stage.netns(f"{TAG}n{i}")
            made.append(ns)
            node_ns.append(ns)
            run(["ip", "-n", ns, "addr", "add", f"{REG_IP}/32", "dev", "lo"])
            if i in lossy:
                vde_link(stage, hub, ns, i + 1, node_addr(i), work)
            else:
                veth(hub, ns, i + 1, node_addr(i))
            start_relay(stage, ns, i, work)
        for i, ns in enumerate(node_ns):
            wait_for(lambda: subprocess.run(["ip", "netns", "exec", ns, "curl", "-fsS", "--cacert", cert, "-o",
                                             "/dev/null", f"https://{REG_IP}:5000/v2/"],
                                            capture_output=True).returncode == 0, f"node {i}'s relay", 60)

        lossy_rtt = None
        if lossy:
            # A TCP handshake across the lossy link takes one round trip.
            rtts = []
            for _ in range(10):
                r = subprocess.run(["ip", "netns", "exec", node_ns[min(lossy)], "curl", "-s", "-o", "/dev/null",
                                    "--cacert", cert, "-w", "%{time_connect}", f"https://{HUB_IP}:5000/v2/"],
                                   capture_output=True, text=True)
                if r.returncode == 0:
                    rtts.append(float(r.stdout) * 1000)
            lossy_rtt = statistics.median(rtts) if rtts else None

        out_tar = os.path.join(work, "out.tar")
        for p in (out_tar, out_tar + ".part", out_tar + ".part.state.json"):
            if os.path.exists(p):
                os.remove(p)
        target_log = []
        # TARGET_ENV="K=V ..." adds to the target's environment only (experiments).
        tenv = dict(env, **dict(kv.split("=", 1) for kv in os.environ.get("TARGET_ENV", "").split()))
        target = stage.popen("target", ["ip", "netns", "exec", tgt, CLIENT, "pull", image, "-listen",
                                        f"{TARGET_IP}:0", "-c", "0", "-o", out_tar] + os.environ.get("TARGET_ARGS", "").split(),
                             env=tenv, cwd=work,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        url_seen = threading.Event()
        saved_at = [None]

        def read_target():
            for line in target.stderr:
                target_log.append((time.monotonic(), line.rstrip("\n")))
                if "calvane-client assist http" in line:
                    url_seen.set()
                if line.startswith("saved "):
                    saved_at[0] = time.monotonic()
        reader = threading.Thread(target=read_target, daemon=True)
        reader.start()
        if not url_seen.wait(60):
            raise RuntimeError("the target printed no share URL:\n" + "\n".join(l for _, l in target_log))
        url = next(l for _, l in target_log if "calvane-client assist http" in l).split()[-1]

        perf = None
        if os.environ.get("PERF_OUT"):  # a profile of the target, for looking into its CPU time
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-e", os.environ.get("PERF_EVENT", "cpu-clock"),
                                     "-p", str(target.pid), "-o",
                                     os.environ["PERF_OUT"]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rx0 = proc_rx(target.pid, "eth0") or 0
        t0 = time.monotonic()
        nodes = []
        for i, ns in enumerate(node_ns):
            logf = open(os.path.join(work, f"node{i}.log"), "w")
            nodes.append(stage.popen(f"node{i}", [CLIENT, "assist", url, "-proxies", "direct", "-c", str(STREAMS),
                                                  "-node-id", f"n{i}"], ns=ns, env=env, cwd=work,
                                     stdout=subprocess.DEVNULL, stderr=logf))
        timeline = []  # (t, rx bytes)
        peak = {"Threads": 0, "fds": 0, "VmRSS": 0, "VmHWM": 0, "RssAnon": 0, "RssFile": 0}
        cpu_windows = []
        last_cpu = None
        killed_at = None
        rusage = None
        status = None
        while True:
            now = time.monotonic()
            if now - t0 > RUN_LIMIT:
                raise RuntimeError(f"the pull took longer than {RUN_LIMIT} s")
            pid, st, ru = os.wait4(target.pid, os.WNOHANG)
            if pid:
                rusage, status = ru, st
                target.returncode = os.waitstatus_to_exitcode(st)
                break
            rx = proc_rx(target.pid, "eth0")
            s = proc_sample(target.pid)
            if rx is not None:
                timeline.append((now - t0, rx - rx0))
            if s:
                for k in peak:
                    peak[k] = max(peak[k], s.get(k, 0))
                if last_cpu and now - last_cpu[0] >= 1.0:
                    cpu_windows.append((s["cpu"] - last_cpu[1]) / (now - last_cpu[0]))
                    last_cpu = (now, s["cpu"])
                elif not last_cpu:
                    last_cpu = (now, s["cpu"])
            if victims and killed_at is None and rx is not None and rx - rx0 >= total / 2:
                killed_at = now - t0
                log(f"killing {len(victims)} node(s) at {killed_at:.1f} s")
                for i in sorted(victims):
                    if cut_links:
                        run(["ip", "-n", node_ns[i], "link", "set", "tap0" if i in lossy else "eth0", "down"])
                    nodes[i].kill()
            time.sleep(0.2)
        t_end = time.monotonic()
        if perf:
            perf.wait(timeout=30)  # it ends with the process it follows
        reader.join(timeout=10)
        # Nodes hear 410 and end by themselves; a bounded wait, then they are stopped.
        deadline = time.monotonic() + 60
        codes = []
        for i, p in enumerate(nodes):
            try:
                codes.append(p.wait(timeout=max(0.1, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                codes.append("hung")
        stage.stop_children(nodes)
        node_logs = []
        for i in range(n):
            with open(os.path.join(work, f"node{i}.log")) as f:
                node_logs.append(f.read())
        if target.returncode != 0:
            raise RuntimeError(f"target exited {target.returncode}:\n" +
                               "\n".join(l for _, l in target_log[-30:]))
        same = subprocess.run(["cmp", "-s", out_tar, ref]).returncode == 0
        os.remove(out_tar)

        def crossing(frac):
            for t, b in timeline:
                if b >= frac * total:
                    return t, b
            return None
        # Interface bytes carry TCP/IP and TLS framing: scaled to archive bytes.
        wire = timeline[-1][1] if timeline else 0
        scale = total / wire if wire > total else 1.0
        timeline = [(t, b * scale) for t, b in timeline]
        a, b = crossing(0.1), crossing(0.9)
        steady = (b[1] - a[1]) / (b[0] - a[0]) if a and b and b[0] > a[0] else 0.0
        phases = {f: (crossing(f) or (None,))[0] for f in (0.01, 0.5, 0.99)}
        lease = None
        for _, line in target_log:
            m = re.search(r"(\d+) lease answers?, median ([\d.]+) ms, p99 ([\d.]+) ms", line)
            if m:
                lease = (int(m.group(1)), float(m.group(2)), float(m.group(3)))
        wall = (saved_at[0] or t_end) - t0
        # Download over: the target starts its last digest checks.
        verifying = next((t - t0 for t, line in target_log if line.startswith("verifying ")), None)
        cpu = rusage.ru_utime + rusage.ru_stime
        bad_nodes = [f"n{i}:{c}" for i, c in enumerate(codes) if c != 0 and i not in victims]
        return {
            "n": n, "scenario": scenario, "total": total, "wall": wall, "steady": steady,
            "avg": total / wall if wall > 0 else 0, "cpu": cpu, "user": rusage.ru_utime, "sys": rusage.ru_stime, "cpu_share": cpu / max(t_end - t0, 1e-9),
            "cpu_peak": max(cpu_windows) if cpu_windows else 0.0, "rss_mib": peak["VmHWM"] / 1024, "anon_mib": peak["RssAnon"] / 1024,
            "threads": peak["Threads"], "fds": peak["fds"], "lease": lease, "same": same,
            "killed_at": killed_at, "lossy_rtt": lossy_rtt, "phases": phases, "verifying": verifying, "victims": len(victims), "lossy": len(lossy), "bad_nodes": bad_nodes,
            "node_tail": [l.strip().splitlines()[-1] if l.strip() else "" for l in node_logs],
        }
    finally:
        stage.stop_children([p for p in stage.children if p.label != "registry"])
        stage.stop_daemons()
        unplug(hub)
        stage.drop_namespaces(made)


def plain_pull(stage, hub, cert, work, image, path):
    """The reference archive: a plain pull from the target's namespace."""
    env = client_env(work, cert)
    tgt = stage.netns(f"{TAG}t")
    try:
        veth(hub, tgt, 0, TARGET_IP)
        run(["ip", "-n", tgt, "route", "add", f"{REG_IP}/32", "via", HUB_IP])
        start = time.monotonic()
        r = subprocess.run(["ip", "netns", "exec", tgt, CLIENT, "pull", image, "-o", path], env=env, cwd=work,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"plain pull failed: {r.stderr[-2000:]}")
        return time.monotonic() - start
    finally:
        unplug(hub)
        stage.drop_namespaces([tgt])


def own_limits(work, ref):
    """What the target's machine does alone: one SHA-256 thread over cached bytes, and writes with a sync."""
    with open(ref, "rb") as f:
        data = f.read(1 << 30)
    start = time.monotonic()
    hashlib.sha256(data).digest()
    hash_rate = len(data) / (time.monotonic() - start)
    path = os.path.join(work, "disk.bin")
    start = time.monotonic()
    with open(path, "wb") as f:
        for off in range(0, len(data), 8 << 20):
            f.write(data[off:off + (8 << 20)])
        f.flush()
        os.fsync(f.fileno())
    write_rate = len(data) / (time.monotonic() - start)
    os.remove(path)
    return hash_rate, write_rate


def mb(x):
    return x / 1e6


def report(results, limits, notes):
    hash_rate, write_rate, plain = limits
    lines = []
    extra = os.environ.get("TARGET_ARGS", "")
    lines.append(f"Node route {mb(NODE_RATE):.0f} MB/s ({STREAMS} streams of {mb(NODE_RATE / STREAMS):.1f} MB/s), "
                 f"lossy links (a quarter of the nodes) {LOSSY_DELAY} ms and {LOSSY_LOSS}% loss each way, "
                 f"target `-listen -c 0{' ' + extra if extra else ''}`.")
    lines.append(f"Machine: {os.cpu_count()} cores, load average at the end {os.getloadavg()[0]:.1f}. "
                 f"Target alone: SHA-256 {mb(hash_rate):.0f} MB/s on one thread (several layers hash at once), "
                 f"writes {mb(write_rate):.0f} MB/s with a sync; plain pulls from the bridge: " +
                 ", ".join(f"N={n} image {mb(v[1]):.0f} MB/s" for n, v in sorted(plain.items())) + ".")
    lines += notes
    lines.append("")
    head = ("| N | run | image MiB | finish s | MB/s | of routes | 10-90% MB/s | of routes | first 1% s | "
            "last 1% s | checks s | target CPU s | CPU/wall | peak CPU | peak RSS MiB | threads | open files | "
            "lease answers | lease median ms | lease p99 ms | vs clean | cmp |")
    lines.append(head)
    lines.append("|" + "---|" * (head.count("|") - 1))
    clean = {r["n"]: r for r in results if r["scenario"] == "clean"}
    lossy = {r["n"]: r for r in results if r["scenario"] == "lossy"}
    for r in results:
        routes = r["n"] * NODE_RATE
        base = lossy.get(r["n"]) if r["scenario"] == "lossy-kill" else clean.get(r["n"])
        vs = ""
        if base and r is not base:
            vs = f"{r['wall'] / base['wall']:.2f}"
            if r["victims"]:
                # Losing a quarter at half way: the rest goes at three quarters of the rate.
                q = r["victims"] / r["n"]
                vs += f" (share {0.5 + 0.5 / (1 - q):.2f})"
        lease = r["lease"] or (0, 0.0, 0.0)
        ph = r["phases"]
        first = f"{ph[0.01]:.1f}" if ph.get(0.01) is not None else "-"
        last = f"{r['wall'] - ph[0.99]:.1f}" if ph.get(0.99) is not None else "-"
        checks = f"{r['wall'] - r['verifying']:.1f}" if r.get("verifying") is not None else "-"
        lines.append(f"| {r['n']} | {r['scenario']} | {r['total'] / 1048576:.0f} | {r['wall']:.1f} | "
                     f"{mb(r['avg']):.1f} | {100 * r['avg'] / routes:.0f}% | {mb(r['steady']):.1f} | "
                     f"{100 * r['steady'] / routes:.0f}% | {first} | {last} | {checks} | "
                     f"{r['cpu']:.1f} | {r['cpu_share']:.2f} | {r['cpu_peak']:.2f} | {r['rss_mib']:.1f} | "
                     f"{r['threads']} | {r['fds']} | {lease[0]} | {lease[1]:.2f} | {lease[2]:.2f} | {vs} | "
                     f"{'same' if r['same'] else 'DIFFERENT'} |")
    rtts = [r["lossy_rtt"] for r in results if r.get("lossy_rtt")]
    if rtts:
        lines.append("")
        lines.append(f"Round trip across a lossy link (TCP handshake, median of 10 per run): "
                     f"{min(rtts):.0f} to {max(rtts):.0f} ms.")
    problems = [f"N={r['n']} {r['scenario']}: nodes ended badly: {' '.join(r['bad_nodes'])}"
                for r in results if r["bad_nodes"]]
    if problems:
        lines.append("")
        lines += problems
    return "\n".join(lines)


def write_doc(table):
    if not OUT:
        return
    begin, end = "<!-- results: written by bench/assist-scale/run.sh -->", "<!-- end of results -->"
    text = open(OUT).read() if os.path.exists(OUT) else f"# LAN assist at scale\n\n{begin}\n{end}\n"
    if begin not in text or end not in text:
        text += f"\n{begin}\n{end}\n"
    pre, rest = text.split(begin, 1)
    _, post = rest.split(end, 1)
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    with open(OUT, "w") as f:
        f.write(f"{pre}{begin}\nRun of {stamp}.\n\n{table}\n{end}{post}")


def main():
    counts = [int(a) for a in sys.argv[1:]] or [1, 4, 16, 32]
    for tool in ("docker-registry", "nginx", "vde_switch", "wirefilter", "openssl", "curl", "ip", "cmp"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/install-deps.sh --test)")
    if not os.path.exists(STREAM_MODULE):
        sys.exit(f"no {STREAM_MODULE} (libnginx-mod-stream)")
    if not os.access(CLIENT, os.X_OK):
        sys.exit(f"build first: scripts/build.sh (no {CLIENT})")
    stage = Stage()
    work = tempfile.mkdtemp(prefix="assist-scale-", dir=os.environ.get("BENCH_TMP", "/tmp"))

    def on_signal(sig, _frame):
        raise KeyboardInterrupt(f"signal {sig}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    results, notes, plain = [], [], {}
    try:
        notes.append(ensure_neighbour_room(max(counts)))
        hub, cert = start_hub(stage, work)
        images = push_images(hub, cert, work, counts)
        hash_rate = write_rate = 0.0
        for n in counts:
            ref = os.path.join(work, f"ref-{n}.tar")
            secs = plain_pull(stage, hub, cert, work, images[n], ref)
            total = os.path.getsize(ref)
            plain[n] = (secs, total / secs)
            if not hash_rate:
                hash_rate, write_rate = own_limits(work, ref)
            for sc in SCENARIOS:
                if (sc.endswith("kill") or sc == "vanish") and n < 4:
                    continue
                log(f"N={n} {sc}: {total / 1048576:.0f} MiB...")
                try:
                    r = scenario_run(stage, hub, cert, work, images[n], total, n, sc, ref)
                except RuntimeError as e:
                    log(f"  failed: {e}")
                    notes.append(f"N={n} {sc} failed: {str(e).splitlines()[0]}")
                    continue
                results.append(r)
                log(f"  {r['wall']:.1f} s, {mb(r['steady']):.1f} MB/s steady, cmp {'same' if r['same'] else 'DIFFERENT'}, "
                    f"rss {r['rss_mib']:.1f} MiB (anon {r['anon_mib']:.1f}), 1%/50%/99% at {r['phases']}, cpu {r['cpu']:.1f} s (user {r['user']:.1f}), lease {r['lease']}")
            os.remove(ref)
    except KeyboardInterrupt as e:
        log(f"interrupted ({e})")
    finally:
        stage.stop()
        shutil.rmtree(work, ignore_errors=True)
    if results:
        table = report(results, (hash_rate, write_rate, plain), notes)
        print(table)
        write_doc(table)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Session benchmark of cpe_agent against the bundled ACS simulator.

Runs the real agent (a Release build) on the simulated gateway, drives it with
tools/acs_sim.py, and reads the agent's own costs from /proc:

  startup   time from exec to the first Inform on the wire, and VmHWM then,
            for the compact and the full models at log levels 1 and 4
  session   agent CPU (utime+stime of every thread, dead ones included) per
            ordinary session: Inform, GetParameterValues of 19 values,
            SetParameterValues of 1 (a value that alternates between two, so
            that every session changes it), GetParameterNames of the TR-098 tree,
            empty POST; each session is started by a value change sent over
            the local command queue, whose latency to the Inform is measured
  tree      agent CPU and answer size of GetParameterNames and
            GetParameterValues of "Device." (log level 1; the mean of
            TREE_REPEATS sessions each, a session being Inform, the answer
            and the empty POST)
  names     agent CPU of GetParameterValues naming every TR-181 parameter
            explicitly in one request (as an ACS discovering a device asks),
            at the run's log level: sessions of GetParameterNames "Device."
            followed by that request, less sessions of the GetParameterNames
            alone (NAMES_REPEATS each: the difference is a few clock ticks),
            and the minor page faults the request adds
  memory    VmHWM, VmRSS and the private and shared parts (smaps_rollup) at
            the first Inform and after the sessions
  idle      voluntary and involuntary context switches of every thread and CPU
            over an idle period with periodic inform off
  callgrind instructions per session under valgrind --tool=callgrind
            (counters zeroed after the boot session, dumped after the last)

Usage: tools/bench_session.py --build DIR [--sessions N] [--idle SECONDS]
                              [--callgrind-sessions N] [--starts N] [--json OUT]
Prints one table; --json also writes the figures as JSON.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")
SERVED_VALUE = "Device.DeviceInfo.ProvisioningCode"

GPV_NAMES = [f"Device.DeviceInfo.{n}" for n in (
    "Manufacturer", "ManufacturerOUI", "ModelName", "Description", "ProductClass",
    "SerialNumber", "HardwareVersion", "SoftwareVersion", "ProvisioningCode", "UpTime")] + [
    f"Device.ManagementServer.{n}" for n in (
        "URL", "Username", "PeriodicInformEnable", "PeriodicInformInterval",
        "PeriodicInformTime", "ParameterKey", "ConnectionRequestURL",
        "ConnectionRequestUsername", "UpgradesManaged")]
assert len(GPV_NAMES) == 19


def gpv(names):
    items = "".join(f"<string>{n}</string>" for n in names)
    return {"type": "rpc", "body": '<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType='
            f'"xsd:string[{len(names)}]">{items}</ParameterNames></cwmp:GetParameterValues>'}


def gpn(path):
    return {"type": "rpc", "body": f"<cwmp:GetParameterNames><ParameterPath>{path}</ParameterPath>"
            "<NextLevel>false</NextLevel></cwmp:GetParameterNames>"}


def spv(value):
    return {"type": "rpc", "body": (
        '<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType="cwmp:ParameterValueStruct[1]">'
        '<ParameterValueStruct><Name>Device.DeviceInfo.HostName</Name>'
        f'<Value xsi:type="xsd:string">{value}</Value></ParameterValueStruct></ParameterList>'
        '<ParameterKey>bench</ParameterKey></cwmp:SetParameterValues>')}


SPV = spv("bench-gw")
SPA = {"type": "rpc", "body": (
    '<cwmp:SetParameterAttributes><ParameterList SOAP-ENC:arrayType='
    '"cwmp:SetParameterAttributesStruct[1]"><SetParameterAttributesStruct>'
    f'<Name>{SERVED_VALUE}</Name><NotificationChange>true</NotificationChange>'
    '<Notification>2</Notification><AccessListChange>false</AccessListChange>'
    '<AccessList SOAP-ENC:arrayType="xsd:string[0]"></AccessList>'
    '</SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>')}


def ordinary(k):
    """Session k of the ordinary script: its value alternates between two, so
    that every session really changes it (and the device writes it)."""
    return [{"type": "inform_response"}, gpv(GPV_NAMES), spv("bench-gw" if k % 2 else "bench-gw2"),
            gpn("InternetGatewayDevice."), {"type": "empty"}]


ORDINARY = ordinary(1)
BOOT = [{"type": "inform_response"}, SPA, {"type": "empty"}]
WHOLE_TREE = [[{"type": "inform_response"}, gpn("Device."), {"type": "empty"}],
              [{"type": "inform_response"}, gpv(["Device."]), {"type": "empty"}]]
# GetParameterNames of the tree alone, then followed by one GetParameterValues
# of every name it listed: the difference is the explicit-names request.
EXPLICIT_NAMES = [[{"type": "inform_response"}, gpn("Device."), {"type": "empty"}],
                  [{"type": "inform_response"}, gpn("Device."), {"type": "discover", "batch": 1000000},
                   {"type": "empty"}]]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_cpu_split(pid):
    """(utime, stime) in seconds of the whole process: live threads and those that ended."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICK, int(fields[12]) / TICK


def proc_minor_faults(pid):
    """Minor page faults of the whole process (threads that ended included)."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])


def proc_cpu_seconds(pid):
    return sum(proc_cpu_split(pid))


def proc_runtime_seconds(pid):
    """On-CPU time of the live threads (schedstat, nanoseconds): finer than the
    clock ticks of /proc/PID/stat, but threads that ended are not counted."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


def proc_memory(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmHWM", "VmRSS"):
                out[k] = int(v.split()[0])
    private = shared = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Private_Clean", "Private_Dirty"):
                private += int(v.split()[0])
            elif k in ("Shared_Clean", "Shared_Dirty"):
                shared += int(v.split()[0])
    out["private"] = private
    out["shared"] = shared
    return out  # KiB


def thread_switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


class Record:
    """Follows the simulator's JSON-lines record as it grows."""

    def __init__(self, path):
        self.path = path
        self.pos = 0
        self.rows = []
        self.partial = ""

    def poll(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                f.seek(self.pos)
                data = f.read()
                self.pos = f.tell()
        except FileNotFoundError:
            return
        data = self.partial + data
        lines = data.split("\n")
        self.partial = lines.pop()
        for line in lines:
            if line.strip():
                r = json.loads(line)
                self.rows.append({k: r.get(k) for k in ("session", "kind", "time", "answered_with")}
                                 | {"size": len(r.get("body") or "")})

    def wait(self, pred, timeout, proc=None):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.poll()
            hit = next((r for r in self.rows if pred(r)), None)
            if hit is not None:
                return hit
            if proc is not None and proc.poll() is not None:
                raise RuntimeError("agent exited")
            time.sleep(0.002)
        raise TimeoutError("no such request within %.0f s" % timeout)


class Bench:
    def __init__(self, build, keep):
        self.build = os.path.abspath(build)
        self.keep = keep
        self.dirs = []

    def sandbox(self, full):
        d = tempfile.mkdtemp(prefix="cpe-bench.")
        self.dirs.append(d)
        for sub in ("conf", "gw", "diag"):
            os.makedirs(os.path.join(d, sub))
        src = os.path.join(ROOT, "examples", "full" if full else "")
        for name in ("param.xml", "param_tr181.xml"):
            shutil.copy(os.path.join(src, name), os.path.join(d, "conf", name))
        with open(os.path.join(d, "conf", "stun.conf"), "w") as f:
            f.write("\n10\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n")
        env = dict(os.environ, VALMER_STORE=f"{d}/valmer.db", SIMGW_STATE_DIR=f"{d}/gw/",
                   CPE_DIAG_DIR=f"{d}/diag/", CPE_LIBDEV_PATH=f"{self.build}/libdev.so",
                   CPE_CLI_KEY_PATH=f"{d}/conf/param.xml", CPE_CLI_PORT="0")
        return d, env

    def store(self, env, item, value, kind=None):
        args = [f"{self.build}/valmer_tool", "set", item, value] + ([kind] if kind else [])
        subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL)

    def start(self, full, level, sessions, wrap=()):
        d, env = self.sandbox(full)
        port = free_port()
        script = os.path.join(d, "script.json")
        with open(script, "w") as f:
            json.dump({"sessions": sessions}, f)
        acs = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "acs_sim.py"),
                                "--port", str(port), "--script", script,
                                "--record", f"{d}/record.jsonl", "--ready-file", f"{d}/ready",
                                "--idle-timeout", "600"],
                               stdout=subprocess.DEVNULL, stderr=open(f"{d}/acs.err", "w"))
        end = time.monotonic() + 20
        while not os.path.exists(f"{d}/ready"):
            if time.monotonic() > end or acs.poll() is not None:
                raise RuntimeError("ACS simulator did not start")
            time.sleep(0.01)
        self.store(env, "0x300005", f"http://127.0.0.1:{port}/acs")
        self.store(env, "0x30000a", "1")            # TR-181 served
        self.store(env, "0x300020", "0", "short")   # periodic inform off
        self.store(env, "0x300021", "0", "int")
        t0 = time.monotonic()
        agent = subprocess.Popen(list(wrap) + [f"{self.build}/cpe_agent", "-F", f"{d}/conf/",
                                               "-L", str(level), "-M", "1"],
                                 env=env, stdout=subprocess.DEVNULL, stderr=open(f"{d}/agent.err", "w"))
        return Run(self, d, env, acs, agent, t0)

    def cleanup(self):
        for d in self.dirs:
            if self.keep:
                print("kept", d, file=sys.stderr)
            else:
                shutil.rmtree(d, ignore_errors=True)


class Run:
    def __init__(self, bench, d, env, acs, agent, t0):
        self.bench, self.dir, self.env, self.acs, self.agent, self.t0 = bench, d, env, acs, agent, t0
        self.rec = Record(f"{d}/record.jsonl")

    def first_inform(self, timeout=120):
        r = self.rec.wait(lambda r: r["kind"] == "Inform", timeout, self.agent)
        return r

    def session_done(self, k, count, timeout=120):
        """Waits until session k's `count` requests are answered."""
        self.rec.wait(lambda r: r["session"] == k and
                      sum(1 for x in self.rec.rows if x["session"] == k) >= count, timeout, self.agent)
        return [r for r in self.rec.rows if r["session"] == k]

    def cmd(self, *words):
        subprocess.run([f"{self.bench.build}/tools/cpe_cmd", *words], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)

    def stop(self):
        for p in (self.agent, self.acs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        try:
            # The command queue outlives the agent on purpose; the bench's own goes.
            subprocess.run(["ipcrm", "-Q", hex(ftok(f"{self.dir}/conf/param.xml"))],
                           stderr=subprocess.DEVNULL, check=False)
        except OSError:
            pass


def ftok(path, proj=0xff):
    st = os.stat(path)
    return ((proj & 0xff) << 24) | ((st.st_dev & 0xff) << 16) | (st.st_ino & 0xffff)


TREE_REPEATS = 5  # sessions per whole-tree answer; the mean is reported
NAMES_REPEATS = 20  # sessions of each kind for the explicit-names figure
STARTS = 5  # start-ups measured per model and level; the median is reported


def startup(bench, full, level):
    """The median start-up of STARTS runs (one run is at the mercy of the
    machine's other work); memory of the run that gave it."""
    runs = sorted((startup_once(bench, full, level) for _ in range(STARTS)), key=lambda r: r["startup_ms"])
    return runs[len(runs) // 2]


def startup_once(bench, full, level):
    run = bench.start(full, level, [BOOT])
    try:
        inf = run.first_inform()
        mem = proc_memory(run.agent.pid)
        # The record's time is wall-clock; the start was taken on the same clock below.
        return {"startup_ms": (inf["time"] - (time.time() - (time.monotonic() - run.t0))) * 1000,
                "hwm_kib": mem["VmHWM"], "private_kib": mem["private"], "shared_kib": mem["shared"]}
    finally:
        run.stop()


def sessions(bench, level, n, idle):
    out = {}
    run = bench.start(True, level, [BOOT] + [ordinary(k) for k in range(1, n + 1)]
                      + [script for script in EXPLICIT_NAMES for _ in range(NAMES_REPEATS)]
                      + [script for script in WHOLE_TREE for _ in range(TREE_REPEATS)])
    try:
        run.first_inform()
        out["first_inform"] = proc_memory(run.agent.pid)
        run.session_done(0, 3)
        time.sleep(0.2)  # the boot session's closing
        split0 = proc_cpu_split(run.agent.pid)
        cpu0 = sum(split0)
        latencies = []
        for k in range(1, n + 1):
            t = time.time()
            run.cmd("2", SERVED_VALUE)
            inf = run.rec.wait(lambda r, k=k: r["session"] == k and r["kind"] == "Inform", 60, run.agent)
            latencies.append((inf["time"] - t) * 1000)
            rows = run.session_done(k, 5)
            kinds = [r["kind"] for r in rows]
            if kinds[2:] != ["GetParameterValuesResponse", "SetParameterValuesResponse",
                             "GetParameterNamesResponse"]:
                raise RuntimeError(f"session {k} went {kinds}")
        time.sleep(0.2)
        split1 = proc_cpu_split(run.agent.pid)
        cpu1 = sum(split1)
        out["session_cpu_ms"] = (cpu1 - cpu0) * 1000 / n
        out["session_user_ms"] = (split1[0] - split0[0]) * 1000 / n
        out["session_system_ms"] = (split1[1] - split0[1]) * 1000 / n
        latencies.sort()
        out["latency_ms_median"] = latencies[len(latencies) // 2]
        out["latency_ms_max"] = latencies[-1]
        out["latency_ms_p99"] = latencies[min(len(latencies) - 1, (len(latencies) * 99) // 100)]
        out["after_sessions"] = proc_memory(run.agent.pid)
        out["sessions"] = n
        k = n
        # Explicit names at the run's level.
        names_cpu = {}
        names_runtime = {}
        names_faults = {}
        for name, count in (("gpn", 3), ("gpn_gpv", 4)):
            c0, r0 = proc_cpu_seconds(run.agent.pid), proc_runtime_seconds(run.agent.pid)
            f0 = proc_minor_faults(run.agent.pid)
            for _ in range(NAMES_REPEATS):
                k += 1
                run.cmd("2", SERVED_VALUE)
                rows = run.session_done(k, count, timeout=300)
            time.sleep(0.2)
            names_cpu[name] = (proc_cpu_seconds(run.agent.pid) - c0) * 1000 / NAMES_REPEATS
            names_runtime[name] = (proc_runtime_seconds(run.agent.pid) - r0) * 1000 / NAMES_REPEATS
            names_faults[name] = (proc_minor_faults(run.agent.pid) - f0) / NAMES_REPEATS
        if rows[3]["kind"] != "GetParameterValuesResponse":
            raise RuntimeError(f"explicit names answered by {rows[3]['kind']}")
        out["gpv_names"] = {"cpu_ms": names_cpu["gpn_gpv"] - names_cpu["gpn"],
                            "runtime_ms": names_runtime["gpn_gpv"] - names_runtime["gpn"], "bytes": rows[3]["size"],
                            "minor_faults": names_faults["gpn_gpv"] - names_faults["gpn"]}
        # Whole-tree answers at level 1 whatever the run's level.
        run.cmd("3", "1", "1", "0", "0")
        # Each is repeated: one answer is a few clock ticks of CPU.
        for name in ("gpn_device", "gpv_device"):
            c0, r0 = proc_cpu_seconds(run.agent.pid), proc_runtime_seconds(run.agent.pid)
            for _ in range(TREE_REPEATS):
                k += 1
                run.cmd("2", SERVED_VALUE)
                rows = run.session_done(k, 3, timeout=300)
            time.sleep(0.2)
            out[name] = {"cpu_ms": (proc_cpu_seconds(run.agent.pid) - c0) * 1000 / TREE_REPEATS,
                         "runtime_ms": (proc_runtime_seconds(run.agent.pid) - r0) * 1000 / TREE_REPEATS,
                         "bytes": rows[2]["size"], "kind": rows[2]["kind"]}
        out["after_whole_tree"] = proc_memory(run.agent.pid)
        if idle > 0:
            time.sleep(1)
            s0, c0 = thread_switches(run.agent.pid), proc_cpu_seconds(run.agent.pid)
            time.sleep(idle)
            out["idle"] = {"seconds": idle, "wakeups": thread_switches(run.agent.pid) - s0,
                           "cpu_ms": (proc_cpu_seconds(run.agent.pid) - c0) * 1000}
    finally:
        run.stop()
    return out


def callgrind(bench, level, n):
    if shutil.which("valgrind") is None:
        return None
    d = tempfile.mkdtemp(prefix="cpe-callgrind.")
    bench.dirs.append(d)
    out_file = f"{d}/callgrind.out"
    run = bench.start(True, level, [BOOT] + [ordinary(k) for k in range(1, n + 1)],
                      wrap=("valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
                            "--dump-instr=no", "--collect-atstart=yes"))
    try:
        run.first_inform(timeout=600)
        run.session_done(0, 3, timeout=600)
        time.sleep(1)
        subprocess.run(["callgrind_control", "-z", str(run.agent.pid)], check=True,
                       stdout=subprocess.DEVNULL)
        for k in range(1, n + 1):
            run.cmd("2", SERVED_VALUE)
            run.session_done(k, 5, timeout=600)
        time.sleep(1)
        subprocess.run(["callgrind_control", "-d", str(run.agent.pid)], check=True,
                       stdout=subprocess.DEVNULL)
    finally:
        run.stop()
    total = 0
    for name in os.listdir(d):
        if name.startswith("callgrind.out") and name != "callgrind.out":
            # Only the dump taken after the sessions (the zeroing dropped the rest).
            with open(os.path.join(d, name)) as f:
                for line in f:
                    if line.startswith("summary:") or line.startswith("totals:"):
                        total = max(total, int(line.split()[1]))
    return total / n if total else None


def main():
    global STARTS
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", required=True, help="build directory of a Release build")
    p.add_argument("--sessions", type=int, default=200)
    p.add_argument("--idle", type=float, default=60)
    p.add_argument("--callgrind-sessions", type=int, default=0)
    p.add_argument("--starts", type=int, default=STARTS, help="start-ups per model and level (median)")
    p.add_argument("--json")
    p.add_argument("--keep", action="store_true", help="keep the sandboxes")
    a = p.parse_args()
    STARTS = max(1, a.starts)
    bench = Bench(a.build, a.keep)
    res = {}
    try:
        for full in (False, True):
            for level in (1, 4):
                res[f"startup_{'full' if full else 'compact'}_L{level}"] = startup(bench, full, level)
        res["L4"] = sessions(bench, 4, a.sessions, a.idle)
        res["L1"] = sessions(bench, 1, a.sessions, 0)
        if a.callgrind_sessions > 0:
            for level in (1, 4):
                res[f"callgrind_L{level}"] = callgrind(bench, level, a.callgrind_sessions)
    finally:
        bench.cleanup()
    if a.json:
        with open(a.json, "w") as f:
            json.dump(res, f, indent=1)
    print_table(res)


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def print_table(r):
    rows = []
    for lv in ("L1", "L4"):
        rows.append((f"session CPU, log level {lv[1]} (user / system)",
                     f"{r[lv]['session_cpu_ms']:.2f} ms ({r[lv]['session_user_ms']:.2f} / "
                     f"{r[lv]['session_system_ms']:.2f})", "<= 0.5 ms" if lv == "L1" else "<= 1.0 ms"))
    for lv in (1, 4):
        c = r.get(f"callgrind_L{lv}")
        if c:
            rows.append((f"instructions per session, level {lv}", f"{c / 1e6:.1f} M", ""))
    for model in ("compact", "full"):
        s1, s4 = r[f"startup_{model}_L1"], r[f"startup_{model}_L4"]
        rows.append((f"start-up to first Inform, {model}, level 1 / 4 (median of {STARTS})",
                     f"{s1['startup_ms']:.0f} / {s4['startup_ms']:.0f} ms", "level 4 <= 1.2x level 1"))
        aim = "< 3 MiB" if model == "compact" else "< 8 MiB"
        rows.append((f"VmHWM at first Inform, {model} (private / shared)",
                     f"{mib(s4['hwm_kib'])} ({mib(s4['private_kib'])} / {mib(s4['shared_kib'])})", aim))
    for name, label in (("gpn_device", "GetParameterNames Device."), ("gpv_device", "GetParameterValues Device.")):
        w = r["L4"][name]
        rows.append((f"{label} answer (level 1)", f"{w['cpu_ms']:.1f} ms CPU ({w['runtime_ms']:.2f} ms on-CPU), "
                     f"{w['bytes']} bytes ({w['kind']})", "< 30 ms"))
    for lv in ("L4", "L1"):
        w = r[lv]["gpv_names"]
        rows.append((f"GetParameterValues of every TR-181 name, explicit, level {lv[1]}",
                     f"{w['cpu_ms']:.1f} ms CPU ({w['runtime_ms']:.2f} ms on-CPU, {w['minor_faults']:.0f} page faults), "
                     f"answer {w['bytes']} bytes",
                     "<= 4 ms at level 4 (peer: 23 ms)"))
    a = r["L4"]["after_sessions"]
    rows.append((f"after {r['L4']['sessions']} sessions: VmHWM / RSS (private / shared)",
                 f"{mib(a['VmHWM'])} / {mib(a['VmRSS'])} ({mib(a['private'])} / {mib(a['shared'])})", "< 8 MiB"))
    w = r["L4"]["after_whole_tree"]
    rows.append(("after the whole-tree answers: VmHWM / RSS", f"{mib(w['VmHWM'])} / {mib(w['VmRSS'])}", ""))
    rows.append(("value change to Inform on the wire (median / 99th percentile / max)",
                 f"{r['L4']['latency_ms_median']:.1f} / {r['L4']['latency_ms_p99']:.1f} / "
                 f"{r['L4']['latency_ms_max']:.1f} ms", "< 50 ms"))
    if "idle" in r["L4"]:
        i = r["L4"]["idle"]
        rows.append((f"idle, periodic inform off, {i['seconds']:.0f} s: wake-ups / CPU",
                     f"{i['wakeups']} / {i['cpu_ms']:.0f} ms", "0"))
    width = max(len(x[0]) for x in rows)
    print(f"| {'Figure'.ljust(width)} | Result | Goal |")
    print(f"|{'-' * (width + 2)}|---|---|")
    for name, val, goal in rows:
        print(f"| {name.ljust(width)} | {val} | {goal} |")


if __name__ == "__main__":
    main()

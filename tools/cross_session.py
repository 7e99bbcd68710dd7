#!/usr/bin/env python3
"""One real CWMP session of a cross-built agent, run under qemu-user.

    tools/cross_session.py --build DIR --emulator "qemu-s390x -L SYSROOT"
    tools/cross_session.py --build build            (a native build, no emulator)

A cross build's ctest runs it as the test "cross_session".

Provisions a simulated gateway in a temporary folder, starts the ACS simulator
on a free loopback port (Digest, strict framing and schema checks) and the
agent of DIR under the emulator, and checks the course of the sessions:
boot Inform, GetParameterValues, SetParameterValues, AddObject,
SetParameterAttributes and a Download answered at once with Status 1; the
firmware is fetched when the session ends, written, and the device reboots in
place (the same PID, through the emulator again); the next session's Inform
carries "1 BOOT", "7 TRANSFER COMPLETE" and "M Download" and its
TransferComplete reports success. The agent's binary state written on the way
(attri.conf, tasklist_conf.conf, the saved transfer record) is read back by
the same build after the restart. Exit status 0 when all of it held.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SESSION_BOUND = 240.0  # seconds for the whole run; qemu makes the agent slow


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def firmware_image(version, payload):
    """The simulated gateway's firmware format (platform/simgw/simgw_image.h)."""
    head = b"SGFW" + struct.pack("<II", len(payload), zlib.crc32(payload) & 0xFFFFFFFF)
    return head + version.encode().ljust(32, b"\0") + payload


def rpc(body):
    return {"type": "rpc", "body": body}


def script(fw_url, fw_size):
    lan = "InternetGatewayDevice.LANDevice."
    boot = [
        {"type": "inform_response"},
        rpc("<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[2]\">"
            "<string>InternetGatewayDevice.DeviceInfo.SoftwareVersion</string>"
            "<string>InternetGatewayDevice.ManagementServer.PeriodicInformInterval</string>"
            "</ParameterNames></cwmp:GetParameterValues>"),
        rpc("<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[1]\">"
            "<ParameterValueStruct><Name>InternetGatewayDevice.DeviceInfo.ProvisioningCode</Name>"
            "<Value xsi:type=\"xsd:string\">cross-1</Value></ParameterValueStruct></ParameterList>"
            "<ParameterKey>k1</ParameterKey></cwmp:SetParameterValues>"),
        rpc(f"<cwmp:AddObject><ObjectName>{lan}</ObjectName><ParameterKey>k2</ParameterKey></cwmp:AddObject>"),
        rpc("<cwmp:SetParameterAttributes><ParameterList SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[1]\">"
            "<SetParameterAttributesStruct><Name>InternetGatewayDevice.ManagementServer.PeriodicInformInterval</Name>"
            "<NotificationChange>1</NotificationChange><Notification>2</Notification>"
            "<AccessListChange>0</AccessListChange><AccessList/></SetParameterAttributesStruct>"
            "</ParameterList></cwmp:SetParameterAttributes>"),
        rpc("<cwmp:Download><CommandKey>cross-fw</CommandKey><FileType>1 Firmware Upgrade Image</FileType>"
            f"<URL>{fw_url}</URL><Username></Username><Password></Password><FileSize>{fw_size}</FileSize>"
            "<TargetFileName></TargetFileName><DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL>"
            "<FailureURL></FailureURL></cwmp:Download>"),
    ]
    return {"sessions": [boot]}


def records(path):
    out = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    out.append(json.loads(line))
    except FileNotFoundError:
        pass
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="build folder holding cpe_agent, libdev.so, valmer_tool")
    p.add_argument("--emulator", default="",
                   help="the emulator command, words without spaces, e.g. \"qemu-s390x -L SYSROOT\" (empty: native)")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    emu = args.emulator.split()
    if emu:
        emu[0] = shutil.which(emu[0]) or emu[0]

    work = tempfile.mkdtemp(prefix="cpe-cross-session.")
    conf, gw, diag, files = (os.path.join(work, d) + "/" for d in ("conf", "gw", "diag", "files"))
    for d in (conf, gw, diag, files):
        os.makedirs(d)
    for m in ("param.xml", "param_tr181.xml"):
        shutil.copy(os.path.join(ROOT, "examples", m), conf)
    with open(conf + "stun.conf", "w") as f:  # STUN off: no server on loopback here
        f.write("\n10\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n")
    fw = firmware_image("cross-2.0", b"F" * 3000)
    with open(files + "fw.bin", "wb") as f:
        f.write(fw)

    acs_port, cr_port = free_port(), free_port()
    env = dict(os.environ)
    env.update({
        "VALMER_STORE": work + "/valmer.db", "SIMGW_STATE_DIR": gw, "CPE_DIAG_DIR": diag,
        "CPE_LIBDEV_PATH": build + "/libdev.so", "CPE_CLI_KEY_PATH": conf + "param.xml",
        "CPE_CLI_PORT": "0", "SIMGW_REBOOT": "exec", "CPE_TIME_SCALE": "1",
    })
    if emu:
        env["SIMGW_REBOOT_EMULATOR"] = " ".join(emu)
    settings = [("0x300005", f"http://127.0.0.1:{acs_port}/acs"), ("0x300006", "cross-cpe"),
                ("0x300007", "cross-secret"), ("0x300020", "0"), ("0x300021", "3600"),
                ("0x300011", str(cr_port)), ("0x300012", "acs"), ("0x300013", "acs-secret"),
                ("0x30000a", "0")]
    for item, value in settings:
        subprocess.run(emu + [build + "/valmer_tool", "set", item, value], env=env, check=True,
                       stdout=subprocess.DEVNULL)

    with open(work + "/script.json", "w") as f:
        json.dump(script(f"http://127.0.0.1:{acs_port}/files/fw.bin", len(fw)), f)
    record = work + "/acs.jsonl"
    ready = work + "/acs_ready"
    acs = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "acs_sim.py"), "--port", str(acs_port),
                            "--auth", "digest", "--user", "cross-cpe", "--password", "cross-secret",
                            "--cookies", "set-cookie", "--script", work + "/script.json", "--record", record,
                            "--files-dir", files, "--strict", "--schema",
                            os.path.join(ROOT, "tests", "schema", "cwmp-1-0.xsd"), "--ready-file", ready],
                           stdout=subprocess.DEVNULL, stderr=open(work + "/acs.err", "w"))
    agent = None
    failures = []
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(ready) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not os.path.exists(ready):
            raise SystemExit("ACS simulator did not start: " + open(work + "/acs.err").read())
        agent = subprocess.Popen(emu + [build + "/cpe_agent", "-F", conf, "-P", work + "/", "-M", "1"],
                                 env=env, stdout=open(work + "/agent.out", "w"), stderr=subprocess.STDOUT)
        started = time.monotonic()

        def cwmp():
            return [r for r in records(record) if r.get("session") is not None and r.get("auth_ok")]

        def transfer_complete_answered():
            rs = cwmp()
            return any(r.get("kind") == "TransferComplete" for r in rs) and \
                any(r.get("kind") == "empty" and r["session"] >= 1 for r in rs)

        while time.monotonic() - started < SESSION_BOUND and agent.poll() is None:
            if transfer_complete_answered():
                break
            time.sleep(0.2)
        elapsed = time.monotonic() - started
        rs = cwmp()

        def first(kind, session=None):
            for r in rs:
                if r.get("kind") == kind and (session is None or r["session"] == session):
                    return r
            return None

        def expect(cond, what):
            if not cond:
                failures.append(what)

        boot = first("Inform", 0)
        expect(boot and "1 BOOT" in boot.get("events", []) and "0 BOOTSTRAP" in boot.get("events", []),
               "boot Inform with 0 BOOTSTRAP and 1 BOOT")
        for kind, text in (("GetParameterValuesResponse", "<Name>InternetGatewayDevice.ManagementServer."
                            "PeriodicInformInterval</Name>"),
                           ("SetParameterValuesResponse", "<Status>"),
                           ("AddObjectResponse", "<InstanceNumber>"),
                           ("SetParameterAttributesResponse", "SetParameterAttributesResponse"),
                           ("DownloadResponse", "<Status>1</Status>")):
            r = first(kind, 0)
            expect(r and text in r.get("body", ""), f"{kind} holding {text}")
        after = first("Inform", 1)
        events = after.get("events", []) if after else []
        expect(all(e in events for e in ("1 BOOT", "7 TRANSFER COMPLETE", "M Download")),
               f"Inform after the restart with 1 BOOT, 7 TRANSFER COMPLETE, M Download (got {events})")
        tc = first("TransferComplete")
        expect(tc and "<CommandKey>cross-fw</CommandKey>" in tc.get("body", "")
               and "<FaultCode>0</FaultCode>" in tc.get("body", ""), "TransferComplete cross-fw with FaultCode 0")
        for r in rs:
            if r.get("violations"):
                failures.append(f"{r.get('kind')}: {r['violations']}")
        expect(agent.poll() is None, "agent still running after the restart")
        pids = open(gw + "pids").read().split() if os.path.exists(gw + "pids") else []
        expect(len(pids) < 2 or len(set(pids)) == 1, f"one PID across the restart ({pids})")
        try:
            with open(gw + "firmware.version") as f:
                expect(f.read().strip() == "cross-2.0", "firmware written")
        except FileNotFoundError:
            failures.append("firmware written")
        # attri.conf as written by this build: one record, the interval at notification 2.
        with open(conf + "attri.conf", "rb") as f:
            attri = f.read()
        expect(len(attri) >= 4 + 332 and struct.unpack("<i", attri[:4])[0] == 1
               and attri[4:4 + 260].rstrip(b"\0") == b"InternetGatewayDevice.ManagementServer.PeriodicInformInterval"
               and struct.unpack("<i", attri[264:268])[0] == 2,
               "attri.conf: little-endian count 1 and the record read back after the restart")
        print(f"session course: {len(rs)} requests in {elapsed:.1f} s, "
              f"{'all checks passed' if not failures else str(len(failures)) + ' checks failed'}")
    finally:
        for proc in (agent, acs):
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    if failures:
        for f in failures:
            print("FAILED:", f)
        print("work folder kept:", work)
        log = work + "/cpe.log"
        if os.path.exists(log):
            print("".join(open(log, errors="replace").readlines()[-40:]))
        return 1
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("work folder:", work)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Self-test of the scripted ACS simulator (tools/acs_sim.py).

Each test starts the simulator as a process on a free loopback port and talks to
it over raw sockets the way the agent does: "Name:value" headers without a space,
one TCP connection per session, the closing empty POST in text/plain.
"""
import base64
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIM = os.path.join(ROOT, "tools", "acs_sim.py")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import acs_sim  # noqa: E402

IO_TIMEOUT = 5.0

ENV_OPEN = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
            'xmlns:cwmp="urn:dslforum-org:cwmp-1-0">')


def cpe_envelope(cwmp_id, method_xml):
    head = ""
    if cwmp_id is not None:
        head = ('<SOAP-ENV:Header><cwmp:ID SOAP-ENV:mustUnderstand="1">'
                f"{cwmp_id}</cwmp:ID></SOAP-ENV:Header>")
    return (ENV_OPEN + head + '<SOAP-ENV:Body SOAP-ENV:encodingStyle='
            '"http://schemas.xmlsoap.org/soap/encoding/">' + method_xml
            + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n")


def inform(events=("0 BOOTSTRAP", "1 BOOT"), retry=0):
    ev = "".join(f"<EventStruct><EventCode>{e}</EventCode><CommandKey></CommandKey></EventStruct>"
                 for e in events)
    return cpe_envelope("inform", (
        "<cwmp:Inform><DeviceId><Manufacturer>Acme</Manufacturer><OUI>00AABB</OUI>"
        "<ProductClass>GW</ProductClass><SerialNumber>SN1</SerialNumber></DeviceId>"
        f'<Event xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="cwmp:EventStruct[{len(events)}]">'
        f"{ev}</Event><MaxEnvelopes>1</MaxEnvelopes><CurrentTime>2024-05-01T10:00:00</CurrentTime>"
        f"<RetryCount>{retry}</RetryCount>"
        '<ParameterList xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="cwmp:ParameterValueStruct[1]">'
        "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.ConnectionRequestURL"
        '</Name><Value xsi:type="xsd:string">http://127.0.0.1:7547/</Value></ParameterValueStruct>'
        "</ParameterList></cwmp:Inform>"))


def find(pattern, text):
    m = re.search(pattern, text, re.S)
    return m.group(1) if m else None


class HttpResponse:
    def __init__(self, status, headers, body, raw):
        self.status, self.headers, self.body, self.raw = status, headers, body, raw

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    @property
    def text(self):
        return self.body.decode("utf-8")


class Cpe:
    """One CWMP session of a CPE: one TCP connection."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send_post(self, body="", authorization=None, cookie=None, path="/acs"):
        data = body.encode("utf-8")
        head = (f"POST {path} HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:TR069_AGENT/1.0\r\n"
                f"Content-Length:{len(data)}\r\nConnection:keep-alive\r\n"
                "Content-Type:text/xml; charset=utf-8\r\nSOAPAction:\r\n")
        if cookie:
            head += f"Cookie: {cookie}\r\n"
        if authorization:
            head += authorization + "\r\n"
        self.sock.sendall(head.encode("ascii") + b"\r\n" + data)

    def send_closing_post(self):
        self.sock.sendall(b"POST /acs HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:TR069_AGENT/1.0\r\n"
                          b"Content-Length:0\r\nConnection:keep-alive\r\n"
                          b"Content-Type: text/plain; charset=utf-8\r\n\r\n")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def read_response(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = [tuple(x.strip() for x in ln.split(":", 1)) for ln in lines[1:]]
        length = int(dict((k.lower(), v) for k, v in headers).get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return HttpResponse(status, headers, body, head + b"\r\n\r\n" + body)

    def post(self, body="", **kw):
        self.send_post(body, **kw)
        return self.read_response()

    def read_until_closed(self):
        """Everything up to the end of the connection, with the arrival time of each piece."""
        pieces = []
        if self.buf:
            pieces.append((time.monotonic(), self.buf))
            self.buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            pieces.append((time.monotonic(), chunk))
        return pieces


def digest_authorization(challenge, user, password, uri="/acs", nc=1, qop=True,
                         response=None, nonce=None):
    p = acs_sim.parse_auth_params(challenge.partition(" ")[2])
    nonce = nonce or p["nonce"]
    cnonce = "0a4f113b0a4f113b0a4f113b0a4f113b"
    ncs = f"{nc:08x}"
    q = "auth" if qop else ""
    resp = response or acs_sim.digest_response(user, p["realm"], password, "POST", uri, nonce,
                                               ncs, cnonce, q)
    return (f'Authorization: Digest username="{user}", realm="{p["realm"]}", qop="{q}", '
            f'algorithm="MD5", uri="{uri}", nonce="{nonce}", nc={ncs}, cnonce="{cnonce}", '
            f'response="{resp}", opaque="{p.get("opaque", "")}"')


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.proc = None

    def start(self, *args, script=None, expect_ready=True):
        self.starts = getattr(self, "starts", 0) + 1
        self.record = os.path.join(self.tmp.name, f"record{self.starts}.jsonl")
        cmd = [sys.executable, SIM, "--port", "0", "--record", self.record, *args]
        if script is not None:
            path = os.path.join(self.tmp.name, f"script{self.starts}.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(script, f)
            cmd += ["--script", path]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, self.proc)
        if not expect_ready:
            return
        ready, _, _ = select.select([self.proc.stdout], [], [], IO_TIMEOUT)
        self.assertTrue(ready, "no ready line")
        line = self.proc.stdout.readline().decode()
        m = re.fullmatch(r"ACS simulator listening on 127\.0\.0\.1:(\d+)\n", line)
        self.assertIsNotNone(m, line)
        self.port = int(m.group(1))
        self.assertNotEqual(self.port, 0)
        return line

    def stop(self, proc=None):
        proc = proc or self.proc
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(IO_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(IO_TIMEOUT)
        proc.stdout.close()
        proc.stderr.close()

    def cpe(self):
        c = Cpe(self.port)
        self.addCleanup(c.close)
        return c

    def records(self, count):
        """Waits until at least `count` records are in the file."""
        deadline = time.monotonic() + IO_TIMEOUT
        while True:
            recs = acs_sim.load_records(self.record)
            if len(recs) >= count or time.monotonic() > deadline:
                return recs
            time.sleep(0.02)

    def assert_closed(self, cpe):
        self.assertEqual(b"".join(p for _, p in cpe.read_until_closed()), b"")


class PlainCourseTest(SimTestCase):
    def test_boot_session_inform_then_empty_posts_recorded(self):
        self.start()
        cpe = self.cpe()
        r = cpe.post(inform())
        self.assertEqual(r.status, 200)
        self.assertIn("text/xml", r.header("Content-Type"))
        self.assertEqual(find(r"<cwmp:ID[^>]*>([^<]*)</cwmp:ID>", r.text), "inform")
        self.assertEqual(find(r"<cwmp:InformResponse><MaxEnvelopes>(\d+)</MaxEnvelopes>", r.text), "1")
        self.assertIsNone(r.header("Set-Cookie"))

        r = cpe.post("")  # the empty POST after the InformResponse
        self.assertEqual((r.status, r.header("Content-Length"), r.body), (204, "0", b""))
        cpe.send_closing_post()
        r = cpe.read_response()
        self.assertEqual((r.status, r.body), (204, b""))

        recs = self.records(3)
        self.assertEqual([x["seq"] for x in recs], [0, 1, 2])
        self.assertEqual([x["kind"] for x in recs], ["Inform", "empty", "empty"])
        self.assertEqual([x["answered_with"] for x in recs], ["inform_response", "empty", "empty"])
        self.assertEqual({x["session"] for x in recs}, {0})
        self.assertEqual(len({x["conn"] for x in recs}), 1)
        first = recs[0]
        self.assertEqual(first["events"], ["0 BOOTSTRAP", "1 BOOT"])
        self.assertEqual(first["retry_count"], 0)
        self.assertEqual(first["cwmp_id"], "inform")
        self.assertEqual(first["device_id"]["SerialNumber"], "SN1")
        self.assertEqual(first["parameters"],
                         {"InternetGatewayDevice.ManagementServer.ConnectionRequestURL":
                          "http://127.0.0.1:7547/"})
        self.assertEqual((first["method"], first["path"]), ("POST", "/acs"))
        self.assertEqual(first["body"], inform())
        self.assertIsNone(first["auth_ok"])
        self.assertIsNone(first["cookie"])
        # Header names and order as sent, values without the missing space.
        self.assertEqual([k for k, _ in first["header_list"]],
                         ["Host", "User-Agent", "Content-Length", "Connection", "Content-Type",
                          "SOAPAction"])
        self.assertEqual(first["headers"]["SOAPAction"], "")
        self.assertEqual(recs[2]["headers"]["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(recs[2]["headers"]["Content-Length"], "0")

    def test_max_envelopes_option_and_transfer_complete(self):
        self.start("--max-envelopes", "4")
        cpe = self.cpe()
        r = cpe.post(inform(events=("7 TRANSFER COMPLETE",)))
        self.assertEqual(find(r"<MaxEnvelopes>(\d+)</MaxEnvelopes>", r.text), "4")
        tc = cpe_envelope("transfercomplete", (
            "<cwmp:TransferComplete><CommandKey>dl1</CommandKey><FaultStruct><FaultCode>9010"
            "</FaultCode><FaultString>Download failure</FaultString></FaultStruct>"
            "<StartTime>2024-05-01T10:00:00</StartTime><CompleteTime>2024-05-01T10:00:05"
            "</CompleteTime></cwmp:TransferComplete>"))
        r = cpe.post(tc)
        self.assertEqual(r.status, 200)
        self.assertIn("<cwmp:TransferCompleteResponse/>", r.text)
        self.assertEqual(find(r"<cwmp:ID[^>]*>([^<]*)</cwmp:ID>", r.text), "transfercomplete")
        rec = self.records(2)[1]
        self.assertEqual((rec["kind"], rec["command_key"], rec["fault_code"]),
                         ("TransferComplete", "dl1", 9010))
        self.assertEqual(rec["answered_with"], "transfer_complete_response")

    def test_each_connection_is_a_new_session(self):
        self.start()
        for _ in range(3):
            cpe = self.cpe()
            self.assertEqual(cpe.post(inform(("2 PERIODIC",))).status, 200)
            cpe.close()
        recs = self.records(3)
        self.assertEqual([x["session"] for x in recs], [0, 1, 2])
        self.assertEqual(len({x["conn"] for x in recs}), 3)

    def test_garbage_request_gets_400_and_server_lives_on(self):
        self.start()
        for junk in (b"\x00\x01\x02 hello\r\n\r\n", b"POST /acs HTTP/1.1\r\nContent-Length:x\r\n\r\n",
                     b"POST /acs HTTP/1.1\r\nno colon here\r\n\r\n"):
            cpe = self.cpe()
            cpe.sock.sendall(junk)
            r = cpe.read_response()
            self.assertEqual(r.status, 400)
            self.assert_closed(cpe)
        # A body cut short by the end of the connection is garbage too.
        cpe = self.cpe()
        cpe.sock.sendall(b"POST /acs HTTP/1.1\r\nContent-Length:100\r\n\r\n<a>")
        cpe.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(cpe.read_response().status, 400)
        recs = self.records(4)
        self.assertEqual([x["kind"] for x in recs], ["bad_request"] * 4)
        self.assertEqual({x["session"] for x in recs}, {-1})
        self.assertEqual(self.cpe().post(inform()).status, 200)

    def test_chunked_body_and_agent_with_a_broken_envelope(self):
        self.start()
        cpe = self.cpe()
        body = inform().encode()
        cpe.sock.sendall(b"POST /acs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                         + b"%x\r\n" % 10 + body[:10] + b"\r\n"
                         + b"%x\r\n" % (len(body) - 10) + body[10:] + b"\r\n0\r\n\r\n")
        self.assertEqual(cpe.read_response().status, 200)
        # Not well-formed XML, but the method can still be told.
        r = cpe.post(ENV_OPEN + "<SOAP-ENV:Body><cwmp:GetRPCMethodsResponse><x></SOAP-ENV:Body>")
        self.assertEqual(r.status, 204)
        recs = self.records(2)
        self.assertEqual([x["kind"] for x in recs], ["Inform", "GetRPCMethodsResponse"])


class DigestAuthTest(SimTestCase):
    def setUp(self):
        super().setUp()
        self.start("--auth", "digest", "--user", "cpe", "--password", "s3cret", "--realm", "test",
                   "--challenge-close", "always")

    def challenge(self):
        cpe = self.cpe()
        r = cpe.post(inform())
        self.assertEqual(r.status, 401)
        self.assertEqual(r.header("Connection"), "close")
        self.assert_closed(cpe)
        return r.header("WWW-Authenticate")

    def test_rfc2617_example_response(self):
        self.assertEqual(acs_sim.digest_response(
            "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
            "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth"),
            "6629fae49393a05397450978507c4ef1")

    def test_challenge_then_authenticated_session(self):
        www = self.challenge()
        self.assertRegex(www, r'^Digest realm="test", nonce="[0-9a-f]{16,}", qop="auth", '
                              r'algorithm=MD5, opaque="[^"]+"$')
        cpe = self.cpe()
        r = cpe.post(inform(retry=1), authorization=digest_authorization(www, "cpe", "s3cret"))
        self.assertEqual(r.status, 200)
        r = cpe.post("", authorization=digest_authorization(www, "cpe", "s3cret", nc=2))
        self.assertEqual(r.status, 204)
        # The agent's closing empty POST carries no Authorization: the connection is trusted.
        cpe.send_closing_post()
        self.assertEqual(cpe.read_response().status, 204)
        recs = self.records(4)
        self.assertEqual([(x["session"], x["auth_ok"], x["answered_with"]) for x in recs],
                         [(-1, None, "auth_challenge"), (0, True, "inform_response"),
                          (0, True, "empty"), (0, None, "empty")])

    def test_wrong_responses_are_refused(self):
        www = self.challenge()
        nonce = acs_sim.parse_auth_params(www)["nonce"]
        bad = {
            "wrong password": digest_authorization(www, "cpe", "nope"),
            "wrong user": digest_authorization(www, "eve", "s3cret"),
            "unknown nonce": digest_authorization(www, "cpe", "s3cret", nonce="00" * 16),
            "wrong uri hashed": digest_authorization(www, "cpe", "s3cret", response=acs_sim.digest_response(
                "cpe", "test", "s3cret", "POST", "/other", nonce, "00000001",
                "0a4f113b0a4f113b0a4f113b0a4f113b", "auth")),
            "basic where digest is asked": "Authorization: Basic " + base64.b64encode(
                b"cpe:s3cret").decode(),
        }
        for why, header in bad.items():
            with self.subTest(why):
                cpe = self.cpe()
                r = cpe.post(inform(), authorization=header)
                self.assertEqual(r.status, 401)
                self.assertTrue(r.header("WWW-Authenticate").startswith("Digest "))
                self.assert_closed(cpe)
        recs = self.records(1 + len(bad))
        self.assertEqual([x["auth_ok"] for x in recs[1:]], [False] * len(bad))
        self.assertEqual({x["session"] for x in recs}, {-1})
        # Refused attempts do not use up a session of the script.
        cpe = self.cpe()
        cpe.post(inform(), authorization=digest_authorization(www, "cpe", "s3cret"))
        self.assertEqual(self.records(len(bad) + 2)[-1]["session"], 0)

    def test_wrong_response_later_in_an_authenticated_session(self):
        www = self.challenge()
        cpe = self.cpe()
        self.assertEqual(cpe.post(inform(), authorization=digest_authorization(www, "cpe", "s3cret"))
                         .status, 200)
        r = cpe.post("", authorization=digest_authorization(www, "cpe", "bad", nc=2))
        self.assertEqual(r.status, 401)
        self.assert_closed(cpe)

    def test_nonce_lasts_across_connections_and_short_form_accepted(self):
        www = self.challenge()
        for qop in (True, False, True):
            cpe = self.cpe()
            r = cpe.post(inform(), authorization=digest_authorization(www, "cpe", "s3cret", qop=qop))
            self.assertEqual(r.status, 200)
            cpe.close()
        self.assertEqual([x["session"] for x in self.records(4)[1:]], [0, 1, 2])


class StrictModesTest(SimTestCase):
    """Nonces bound to the connection, 401 on a kept connection, strict framing."""

    def test_nonce_bound_to_its_connection_and_challenge_keeps_the_connection(self):
        self.start("--auth", "digest", "--user", "cpe", "--password", "s3cret", "--realm", "test",
                   "--nonce-scope", "connection")
        cpe = self.cpe()
        r = cpe.post(inform())
        self.assertEqual(r.status, 401)
        self.assertNotEqual(r.header("Connection"), "close")
        www = r.header("WWW-Authenticate")
        # Answered on the same connection: accepted.
        self.assertEqual(cpe.post(inform(), authorization=digest_authorization(www, "cpe", "s3cret"))
                         .status, 200)
        cpe.close()
        # The same nonce on a new connection: refused.
        other = self.cpe()
        r = other.post(inform(), authorization=digest_authorization(www, "cpe", "s3cret", nc=2))
        self.assertEqual(r.status, 401)
        recs = self.records(3)
        self.assertEqual([x["auth_ok"] for x in recs], [None, True, False])
        self.assertEqual(recs[2]["auth_detail"], "nonce of another connection")

    def test_challenge_close_first_closes_once(self):
        self.start("--auth", "basic", "--challenge-close", "first")
        cpe = self.cpe()
        self.assertEqual(cpe.post(inform()).status, 401)
        self.assert_closed(cpe)
        cpe = self.cpe()
        r = cpe.post(inform())
        self.assertEqual(r.status, 401)
        self.assertNotEqual(r.header("Connection"), "close")

    def test_strict_framing_host_and_schema(self):
        schema = os.path.join(os.path.dirname(__file__), "..", "schema", "cwmp-1-0.xsd")
        self.start("--strict", "--schema", schema)
        cpe = self.cpe()
        host = "127.0.0.1:%d" % self.port
        good_empty = ("POST /acs HTTP/1.1\r\nHost:%s\r\nContent-Length:0\r\n\r\n" % host).encode()
        body = b"<not-cwmp/>"
        bad_body = (b"POST /acs HTTP/1.1\r\nHost:%s\r\nContent-Length:%d\r\n"
                    b"Content-Type:text/xml\r\nSOAPAction:\r\n\r\n" % (host.encode(), len(body)) + body)
        cpe.sock.sendall(good_empty)
        cpe.read_response()
        cpe.sock.sendall(bad_body)
        cpe.read_response()
        cpe.send_closing_post()  # the old framing: Content-Type on an empty POST, Host without port
        cpe.read_response()
        recs = self.records(3)
        self.assertEqual(recs[0]["violations"], [])
        self.assertTrue(recs[1]["violations"] and
                        all(v.startswith("schema: ") for v in recs[1]["violations"]), recs[1])
        self.assertEqual(recs[2]["violations"],
                         ["empty POST with Content-Type", "Host '127.0.0.1' without port %d" % self.port])


class BasicAuthTest(SimTestCase):
    def test_basic_challenge_and_credentials(self):
        self.start("--auth", "basic", "--user", "u1", "--password", "p:1", "--realm", "R",
                   "--challenge-close", "always")
        cpe = self.cpe()
        r = cpe.post(inform())
        self.assertEqual((r.status, r.header("WWW-Authenticate")), (401, 'Basic realm="R"'))
        self.assert_closed(cpe)
        for creds, status in ((b"u1:p:1", 200), (b"u1:p:2", 401)):
            cpe = self.cpe()
            r = cpe.post(inform(), authorization="Authorization: Basic "
                         + base64.b64encode(creds).decode())
            self.assertEqual(r.status, status)
        self.assertEqual([x["auth_ok"] for x in self.records(3)], [None, True, False])


class CookieTest(SimTestCase):
    def test_cookie_styles(self):
        styles = {
            "set-cookie": ("Set-Cookie", r"session=([0-9a-f]+); Path=/"),
            "bare": ("Set-Cookie", r"session=([0-9a-f]+)"),
            "set-cookie2": ("Set-Cookie2", r'session=([0-9a-f]+); Version="1"; Path="/"'),
        }
        for style, (header, pattern) in styles.items():
            with self.subTest(style):
                self.start("--cookies", style)
                cpe = self.cpe()
                r = cpe.post(inform())
                value = r.header(header)
                m = re.fullmatch(pattern, value or "")
                self.assertIsNotNone(m, value)
                other = "Set-Cookie2" if header == "Set-Cookie" else "Set-Cookie"
                self.assertIsNone(r.header(other))
                cpe.post("", cookie=f"session={m.group(1)}")
                cpe.post("", cookie="session=other")
                cpe.send_closing_post()
                cpe.read_response()
                recs = self.records(4)
                self.assertEqual([x["cookie_returned"] for x in recs], [None, True, False, False])
                self.assertEqual(recs[1]["cookie"], f"session={m.group(1)}")
                self.assertIsNone(recs[3]["cookie"])
                self.stop()


GPV = ("<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[1]\">"
       "<string>InternetGatewayDevice.DeviceInfo.SoftwareVersion</string></ParameterNames>"
       "</cwmp:GetParameterValues>")
GPV_RESPONSE = cpe_envelope("gpv-1", (
    "<cwmp:GetParameterValuesResponse><ParameterList><ParameterValueStruct><Name>"
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion</Name><Value>1.0</Value>"
    "</ParameterValueStruct></ParameterList></cwmp:GetParameterValuesResponse>"))


class ScriptTest(SimTestCase):
    def test_scripted_sessions_then_default(self):
        reboot_file = os.path.join(self.tmp.name, "reboot.xml")
        with open(reboot_file, "w", encoding="utf-8") as f:
            f.write("<cwmp:Reboot><CommandKey>rb</CommandKey></cwmp:Reboot>")
        script = {
            "sessions": [
                [{"type": "inform_response", "max_envelopes": 5, "hold_requests": 1},
                 {"type": "rpc", "body": GPV, "id": "gpv-1"},
                 {"type": "rpc", "body_file": "reboot.xml"}],
                [{"type": "fault", "code": 8005},
                 {"type": "fault", "code": 9002, "string": "Internal error", "id": "x"}],
            ],
            "default": [{"type": "empty200"}],
        }
        self.start(script=script)
        cpe = self.cpe()
        r = cpe.post(inform())
        self.assertEqual(find(r"<MaxEnvelopes>(\d+)</MaxEnvelopes>", r.text), "5")
        self.assertEqual(find(r"<cwmp:ID[^>]*>([^<]*)</cwmp:ID>", r.text), "inform")
        self.assertEqual(find(r"<cwmp:HoldRequests[^>]*>(\d)</cwmp:HoldRequests>", r.text), "1")
        r = cpe.post("")
        self.assertEqual(r.status, 200)
        self.assertEqual(find(r"<cwmp:ID[^>]*>([^<]*)</cwmp:ID>", r.text), "gpv-1")
        self.assertIn(GPV, r.text)
        self.assertIsNotNone(acs_sim.ET.fromstring(r.body))  # well-formed, namespaces declared
        r = cpe.post(GPV_RESPONSE)
        self.assertIn("<cwmp:Reboot><CommandKey>rb</CommandKey></cwmp:Reboot>", r.text)
        reboot_id = find(r"<cwmp:ID[^>]*>([^<]*)</cwmp:ID>", r.text)
        self.assertRegex(reboot_id, r"^\d+$")
        r = cpe.post(cpe_envelope(reboot_id, "<cwmp:RebootResponse/>"))
        self.assertEqual(r.status, 204)  # steps used up: plain course
        cpe.close()

        cpe = self.cpe()
        r = cpe.post(inform())
        self.assertEqual(r.status, 200)
        self.assertIn("text/xml", r.header("Content-Type"))
        self.assertEqual(find(r"<FaultCode>(\d+)</FaultCode>", r.text), "8005")
        self.assertEqual(find(r"<FaultString>([^<]*)</FaultString>", r.text), "Retry request")
        self.assertEqual(find(r"<cwmp:ID[^>]*>([^<]*)</cwmp:ID>", r.text), "inform")
        r = cpe.post(inform(retry=1))
        self.assertEqual(find(r"<FaultCode>(\d+)</FaultCode>", r.text), "9002")
        self.assertEqual(find(r"<cwmp:ID[^>]*>([^<]*)</cwmp:ID>", r.text), "x")
        r = cpe.post(inform(retry=2))
        self.assertIn("<cwmp:InformResponse>", r.text)
        cpe.close()

        for _ in range(2):
            cpe = self.cpe()
            r = cpe.post(inform(("2 PERIODIC",)))
            self.assertEqual((r.status, r.header("Content-Length")), (200, "0"))
            cpe.close()

        recs = self.records(10)
        self.assertEqual([(x["session"], x["kind"], x["answered_with"]) for x in recs], [
            (0, "Inform", "inform_response"), (0, "empty", "rpc"),
            (0, "GetParameterValuesResponse", "rpc"), (0, "RebootResponse", "empty"),
            (1, "Inform", "fault"), (1, "Inform", "fault"), (1, "Inform", "inform_response"),
            (2, "Inform", "empty200"), (3, "Inform", "empty200")])
        self.assertEqual([x.get("retry_count") for x in recs[4:7]], [0, 1, 2])
        self.assertEqual(recs[2]["cwmp_id"], "gpv-1")
        self.assertEqual(recs[1]["step"]["id"], "gpv-1")
        self.assertNotIn("step", recs[3])

    def test_raw_body_and_cpe_fault_recorded(self):
        raw = "<not-even-soap/>"
        self.start(script={"sessions": [[{"type": "inform_response", "id": None},
                                         {"type": "rpc", "raw": raw}]]})
        cpe = self.cpe()
        r = cpe.post(inform())
        self.assertNotIn("cwmp:ID", r.text)
        self.assertNotIn("SOAP-ENV:Header", r.text)
        self.assertEqual(cpe.post("").body.decode(), raw)
        fault = cpe_envelope("1", (
            "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring>"
            "<detail><cwmp:Fault><FaultCode>9000</FaultCode><FaultString>Foo Method not supported"
            "</FaultString></cwmp:Fault></detail></SOAP-ENV:Fault>"))
        self.assertEqual(cpe.post(fault).status, 204)
        rec = self.records(3)[2]
        self.assertEqual((rec["kind"], rec["fault_code"]), ("Fault", 9000))

    def test_invalid_scripts_refused_at_start(self):
        for script in ({"sessions": [[{"type": "bogus"}]]},
                       {"sessions": [[{"type": "rpc"}]]},
                       {"sessions": [[{"type": "rpc", "body_file": "missing.xml"}]]},
                       {"sessions": [[{"type": "split", "then": {"type": "close"}}]]},
                       {"default": [{"type": "delay", "seconds": -1, "then": {"type": "empty"}}]},
                       {"default": [{"type": "wait_file", "then": {"type": "empty"}}]}):
            with self.subTest(script):
                self.start(script=script, expect_ready=False)
                out, err = self.proc.communicate(timeout=IO_TIMEOUT)
                self.assertEqual(self.proc.returncode, 2)
                self.assertEqual(out, b"")
                self.assertIn(b"script", err)


class WireStepTest(SimTestCase):
    def run_step(self, step, *args):
        self.start(*args, script={"sessions": [[step]]})
        cpe = self.cpe()
        cpe.send_post(inform())
        return cpe

    def test_split_keeps_headers_whole_and_body_in_pieces(self):
        cpe = self.run_step({"type": "split", "pieces": 3, "pause_ms": 150,
                             "then": {"type": "inform_response"}}, "--cookies", "set-cookie")
        pieces = []
        deadline = time.monotonic() + IO_TIMEOUT
        data = b""
        while time.monotonic() < deadline:
            chunk = cpe.sock.recv(65536)
            pieces.append((time.monotonic(), chunk))
            data += chunk
            head, sep, body = data.partition(b"\r\n\r\n")
            if sep and len(body) >= int(find(rb"Content-Length: (\d+)", head)):
                break
        self.assertEqual(len(pieces), 3, [p for _, p in pieces])
        self.assertTrue(pieces[0][1].partition(b"\r\n\r\n")[1], "header block not whole")
        self.assertGreater(len(pieces[0][1].partition(b"\r\n\r\n")[2]), 0)
        self.assertGreaterEqual(pieces[2][0] - pieces[0][0], 0.25)
        self.assertIn(b"session=", data)
        self.assertTrue(data.endswith(b"</SOAP-ENV:Envelope>\n"))
        # The connection stays usable after a split answer.
        self.assertEqual(cpe.post("").status, 204)

    def test_split_at_given_offsets(self):
        cpe = self.run_step({"type": "split", "cuts": [10, 30], "pause_ms": 150,
                             "then": {"type": "empty"}})
        first = cpe.sock.recv(65536)
        self.assertEqual(first, b"HTTP/1.1 2")
        second = cpe.sock.recv(65536)
        self.assertEqual(len(second), 20)
        cpe.buf = first + second
        self.assertEqual(cpe.read_response().status, 204)

    def test_close_without_answer(self):
        cpe = self.run_step({"type": "close"})
        self.assert_closed(cpe)
        self.assertEqual(self.records(1)[0]["answered_with"], "close")

    def test_redirects(self):
        for status in (302, 307):
            with self.subTest(status):
                loc = "http://127.0.0.1:9/newacs"
                cpe = self.run_step({"type": "redirect", "status": status, "location": loc})
                r = cpe.read_response()
                self.assertEqual((r.status, r.header("Location")), (status, loc))
                self.assert_closed(cpe)
                self.stop()

    def test_garbage_answer(self):
        cpe = self.run_step({"type": "garbage", "data": "HTTP/1.1 200\r\nX"})
        self.assertEqual(b"".join(p for _, p in cpe.read_until_closed()), b"HTTP/1.1 200\r\nX")

    def test_delay_then_answer(self):
        cpe = self.run_step({"type": "delay", "seconds": 1.0, "then": {"type": "empty"}})
        t0, wall0 = time.monotonic(), time.time()
        # Recorded before the wait, so a test sees the request at once.
        rec = self.records(1)[0]
        self.assertEqual(rec["answered_with"], "delay")
        self.assertLess(time.time() - wall0, 0.9)
        self.assertEqual(cpe.read_response().status, 204)
        self.assertGreaterEqual(time.monotonic() - t0, 0.5)

    def test_wait_file_holds_the_answer_until_the_file_exists(self):
        go = os.path.join(self.tmp.name, "go")
        cpe = self.run_step({"type": "wait_file", "path": go, "then": {"type": "empty"}})
        self.assertEqual(self.records(1)[0]["answered_with"], "wait_file")
        cpe.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            cpe.sock.recv(1)
        cpe.sock.settimeout(IO_TIMEOUT)
        open(go, "w").close()
        self.assertEqual(cpe.read_response().status, 204)

    def test_status_any_response(self):
        cpe = self.run_step({"type": "status", "code": 500, "headers": {"X-Test": "1"},
                             "body": "oops"})
        r = cpe.read_response()
        self.assertEqual((r.status, r.header("X-Test"), r.body), (500, "1", b"oops"))

    def test_scripted_challenge_without_auth_option(self):
        cpe = self.run_step({"type": "auth_challenge", "scheme": "digest"})
        r = cpe.read_response()
        self.assertEqual(r.status, 401)
        www = r.header("WWW-Authenticate")
        self.assert_closed(cpe)
        cpe = self.cpe()
        self.assertEqual(cpe.post(inform(), authorization=digest_authorization(www, "cpe", "cpe"))
                         .status, 200)
        cpe = self.cpe()
        self.assertEqual(cpe.post(inform(), authorization=digest_authorization(www, "cpe", "x"))
                         .status, 401)
        recs = self.records(3)
        self.assertEqual([(x["session"], x["auth_ok"]) for x in recs],
                         [(0, None), (1, True), (-1, False)])


class ProcessTest(SimTestCase):
    def test_ready_file_show_and_clean_stop(self):
        ready_file = os.path.join(self.tmp.name, "ready")
        line = self.start("--show", "--ready-file", ready_file)
        with open(ready_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), line)
        cpe = self.cpe()
        cpe.post(inform())
        cpe.post("")
        cpe.close()
        self.records(2)
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=IO_TIMEOUT)
        self.assertEqual(self.proc.returncode, 0)
        out = out.decode()
        self.assertRegex(out, r"==> CPE POST /acs HTTP/1\.1 +\(Inform: 0 BOOTSTRAP, 1 BOOT\)")
        self.assertIn("<== ACS HTTP/1.1 200 OK", out)
        self.assertIn("<== ACS HTTP/1.1 204 No Content", out)
        self.assertRegex(out, r"\n +<cwmp:InformResponse>\n +<MaxEnvelopes>1</MaxEnvelopes>")

    def test_record_file_readable_while_running(self):
        self.start()
        cpe = self.cpe()
        cpe.post(inform())
        self.assertEqual(len(self.records(1)), 1)
        cpe.post("")
        self.assertEqual(len(self.records(2)), 2)
        # A line still being written is not returned.
        with open(self.record, "a", encoding="utf-8") as f:
            f.write('{"seq": 99, "kind"')
        self.assertEqual([x["seq"] for x in acs_sim.load_records(self.record)], [0, 1])

    def test_file_server(self):
        files = os.path.join(self.tmp.name, "files")
        os.mkdir(files)
        with open(os.path.join(files, "fw.bin"), "wb") as f:
            f.write(b"\x00firmware\xff")
        self.start("--files-dir", files, "--auth", "digest")
        cpe = self.cpe()
        cpe.sock.sendall(b"GET /files/fw.bin HTTP/1.1\r\nHost:127.0.0.1\r\n\r\n")
        r = cpe.read_response()
        self.assertEqual((r.status, r.body), (200, b"\x00firmware\xff"))
        cpe.sock.sendall(b"PUT /files/up.log HTTP/1.1\r\nContent-Length:3\r\n\r\nlog")
        self.assertEqual(cpe.read_response().status, 200)
        with open(os.path.join(files, "up.log"), "rb") as f:
            self.assertEqual(f.read(), b"log")
        cpe.sock.sendall(b"GET /files/none HTTP/1.1\r\n\r\n")
        self.assertEqual(cpe.read_response().status, 404)
        self.assertEqual([x["session"] for x in self.records(3)], [None] * 3)

    def test_only_loopback(self):
        self.start("--host", "0.0.0.0", expect_ready=False)
        _, err = self.proc.communicate(timeout=IO_TIMEOUT)
        self.assertEqual(self.proc.returncode, 2)
        self.assertIn(b"loopback", err)


if __name__ == "__main__":
    unittest.main()

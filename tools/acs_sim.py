#!/usr/bin/env python3
"""Scripted ACS simulator: the CWMP peer of the agent's integration tests and demo.

An HTTP/1.1 server on loopback. Each TCP connection is one CWMP session. Requests
are answered from a JSON script (one list of steps per session) and, once the
steps run out, by the plain course:

    Inform            -> InformResponse (cwmp:ID echoed, MaxEnvelopes)
    TransferComplete  -> TransferCompleteResponse (cwmp:ID echoed)
    anything else     -> 204 No Content (empty POSTs, RPC responses, faults)

Every request is appended to a JSON-lines record file (flushed per request),
so a test can poll it while the run goes on.

Script file:
    {"sessions": [[STEP, ...], [STEP, ...]], "default": [STEP, ...]}
Session k of the run (k counts connections whose first request got past
authentication) uses sessions[k]; later sessions use "default", or the plain
course when there is none. Each STEP answers one request of the CPE, in order.

Step types (JSON objects with a "type" key):
    inform_response  max_envelopes?, hold_requests?, id?
    transfer_complete_response  hold_requests?, id?
    autonomous_transfer_complete_response  hold_requests?, id?
    rpc              body | body_file | raw, id?, hold_requests?, content_type?
                     ("{self}" in a body stands for this simulator's URL
                     root, "{port}" for its port)
    fault            code, string?, id?, http_status? (default 200: the agent
                     treats any status but 200/204/302/307/401 as a failed
                     session, so a CWMP fault travels in a 200 text/xml body)
    empty            204, Content-Length 0
    empty200         200, Content-Length 0
    redirect         status (302|307), location ("{self}" stands for this
                     simulator's own http://127.0.0.1:PORT, http://[ADDR]:PORT on IPv6); the connection is closed after it
    close            closes without answering (reset: true sends a TCP RST)
    garbage          data: raw text written as is, then the connection is closed
    delay            seconds, then: STEP
    wait_file        path, seconds? (MAX_DELAY_SECONDS), then: STEP: holds the
                     answer until the file exists (a test's signal) or the
                     seconds pass
    split            pieces? (2), pause_ms? (200), cuts?, split_headers?, then: STEP
                     By default the header block stays whole in the first piece
                     and the body is cut into `pieces` parts; "cuts" gives exact
                     byte offsets into the whole response instead, and
                     "split_headers": true cuts the whole response evenly.
    status           code, reason?, headers?, body?, close?
    auth_challenge   scheme (digest|basic); 401 whatever --auth says, then close
    discover         batch? (100): as an ACS discovering the device, asks
                     GetParameterValues of the parameter names that the CPE's
                     last GetParameterNamesResponse on this connection listed,
                     `batch` names per request, one request per CPE answer

Any step that answers may carry "reason" (the status line's reason phrase).
"id" set to null leaves cwmp:ID out; without "id" the answers to the CPE's own
requests echo its cwmp:ID and rpc steps number theirs 1, 2, 3... across the run.
A session index is taken by every connection whose first request passed
authentication, whatever that request was and however the connection ended.

Authentication (--auth basic|digest) is per connection: the first request must
carry a valid Authorization or it gets a 401; later requests of the connection
may go without one, but one that carries a wrong Authorization is refused the
same way. The connection stays open after a 401 (the client answers on it),
unless --challenge-close says otherwise: "always" closes after every 401,
"first" after the first 401 of the run only. Digest nonces stay valid for the
whole run, or with --nonce-scope connection only on the connection that got
them (as servers that bind the nonce to the TCP connection do).

CWMP versions: the simulator answers in the namespace the session's Inform
came in (as a widely used ACS does) and sends no UseCWMPVersion, unless
--use-cwmp-version (or "use_cwmp_version" on an inform_response step) names
one; --known-versions lists the versions it knows (default all): an Inform in
the namespace of another gets the fault "Unrecognized CWMP version". Records
carry "namespace", "supported_versions" and "schema_version" (the version a
message is validated against: the highest offered for an Inform, the
session's negotiated one after its InformResponse).

Strict checks (--strict): an empty POST must carry neither Content-Type nor
SOAPAction, a request with a body must carry both, and Host must name the
port the simulator listens on when it is not 80; every CWMP message received
is validated against the schema of its version (xmllint): --schema names the
1.0 file, and the files of the other versions are its siblings
(cwmp-1-1.xsd ... cwmp-1-4.xsd). Violations are recorded in the
request's "violations" list.

Paths beginning with /files/ are a plain file server for Download and Upload
tests (GET from --files-dir, PUT or POST stored there); they use no step, need
no authentication and are recorded with "session": null.
"""
import argparse
import base64
import hashlib
import ipaddress
import json
import os
import re
import secrets
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import xml.dom.minidom
import xml.etree.ElementTree as ET

NS_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
NS_ENC = "http://schemas.xmlsoap.org/soap/encoding/"
NS_XSD = "http://www.w3.org/2001/XMLSchema"
NS_XSI = "http://www.w3.org/2001/XMLSchema-instance"
NS_CWMP = "urn:dslforum-org:cwmp-1-0"
# 1.2, 1.3 and 1.4 share one namespace; only the version headers tell them apart.
NS_OF_VERSION = {"1.0": NS_CWMP, "1.1": "urn:dslforum-org:cwmp-1-1",
                 "1.2": "urn:dslforum-org:cwmp-1-2", "1.3": "urn:dslforum-org:cwmp-1-2",
                 "1.4": "urn:dslforum-org:cwmp-1-2"}
VERSION_OF_NS = {NS_CWMP: "1.0", "urn:dslforum-org:cwmp-1-1": "1.1",
                 "urn:dslforum-org:cwmp-1-2": "1.2"}

MAX_HEADER_BYTES = 512 * 1024  # fifty 4096-byte cookies come back in one request
MAX_BODY_BYTES = 16 * 1024 * 1024
MAX_DELAY_SECONDS = 600

REASONS = {
    200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
    307: "Temporary Redirect", 400: "Bad Request", 401: "Unauthorized",
    403: "Forbidden", 404: "Not Found", 500: "Internal Server Error",
    503: "Service Unavailable",
}

ACS_FAULT_STRINGS = {
    8000: "Method not supported", 8001: "Request denied", 8002: "Internal error",
    8003: "Invalid arguments", 8004: "Resources exceeded", 8005: "Retry request",
    8006: "ACS version incompatible", 9002: "Internal error",
}

RESPONSE_STEPS = {"inform_response", "transfer_complete_response", "autonomous_transfer_complete_response",
                  "rpc", "fault",                  "empty", "empty200", "redirect", "status", "auth_challenge"}
ACTION_STEPS = {"close", "garbage", "delay", "wait_file", "split", "discover"}


class ScriptError(Exception):
    pass


# ---------------------------------------------------------------- script


def _check_step(step, where, base_dir):
    if not isinstance(step, dict) or "type" not in step:
        raise ScriptError(f"{where}: a step is an object with a \"type\"")
    kind = step["type"]
    if kind not in RESPONSE_STEPS | ACTION_STEPS:
        raise ScriptError(f"{where}: unknown step type {kind!r}")
    if kind == "rpc":
        sources = [k for k in ("body", "body_file", "raw") if k in step]
        if len(sources) != 1:
            raise ScriptError(f"{where}: rpc needs exactly one of body, body_file, raw")
        if "body_file" in step:
            path = step["body_file"]
            if not os.path.isabs(path):
                path = os.path.join(base_dir, path)
            try:
                with open(path, encoding="utf-8") as f:
                    step["body"] = f.read()
            except OSError as e:
                raise ScriptError(f"{where}: body_file: {e}") from e
    elif kind == "fault":
        if not isinstance(step.get("code"), int):
            raise ScriptError(f"{where}: fault needs an integer code")
    elif kind == "redirect":
        if step.get("status") not in (301, 302, 303, 307, 308) or "location" not in step:
            raise ScriptError(f"{where}: redirect needs status 302|307 and location")
    elif kind == "status":
        if not isinstance(step.get("code"), int):
            raise ScriptError(f"{where}: status needs an integer code")
    elif kind == "auth_challenge":
        if step.get("scheme", "digest") not in ("digest", "basic"):
            raise ScriptError(f"{where}: scheme is digest or basic")
    elif kind == "garbage":
        if not isinstance(step.get("data"), str):
            raise ScriptError(f"{where}: garbage needs data text")
    elif kind == "wait_file":
        secs = step.get("seconds", MAX_DELAY_SECONDS)
        if not isinstance(step.get("path"), str) or not isinstance(secs, (int, float)) \
                or not 0 <= secs <= MAX_DELAY_SECONDS:
            raise ScriptError(f"{where}: wait_file needs a path and seconds in 0..{MAX_DELAY_SECONDS}")
        _check_step(step.get("then"), where + ".then", base_dir)
    elif kind == "delay":
        secs = step.get("seconds")
        if not isinstance(secs, (int, float)) or not 0 <= secs <= MAX_DELAY_SECONDS:
            raise ScriptError(f"{where}: delay needs seconds in 0..{MAX_DELAY_SECONDS}")
        _check_step(step.get("then"), where + ".then", base_dir)
    if "trickle_ms" in step and not (isinstance(step["trickle_ms"], (int, float))
                                     and 0 < step["trickle_ms"] <= 10000):
        raise ScriptError(f"{where}: trickle_ms is 1..10000")
    if "extra_headers" in step and not all(
            isinstance(h, list) and len(h) == 2 and all(isinstance(x, str) for x in h)
            for h in step["extra_headers"]):
        raise ScriptError(f"{where}: extra_headers is a list of [name, value]")
    if kind == "split":
        inner = step.get("then")
        _check_step(inner, where + ".then", base_dir)
        if inner["type"] not in RESPONSE_STEPS:
            raise ScriptError(f"{where}: split wraps a step that answers")
        if not isinstance(step.get("pieces", 2), int) or step.get("pieces", 2) < 1:
            raise ScriptError(f"{where}: pieces is a positive integer")


def load_script(path):
    """Reads and checks a script file; body_file contents are read here."""
    if path is None:
        return {"sessions": [], "default": None}
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        raise ScriptError(f"{path}: {e}") from e
    if not isinstance(data, dict):
        raise ScriptError(f"{path}: the script is a JSON object")
    base_dir = os.path.dirname(os.path.abspath(path))
    sessions = data.get("sessions", [])
    if not isinstance(sessions, list):
        raise ScriptError("sessions is a list of step lists")
    for i, session in enumerate(sessions):
        if not isinstance(session, list):
            raise ScriptError(f"sessions[{i}] is a list of steps")
        for j, step in enumerate(session):
            _check_step(step, f"sessions[{i}][{j}]", base_dir)
    default = data.get("default")
    if default is not None:
        if not isinstance(default, list):
            raise ScriptError("default is a list of steps")
        for j, step in enumerate(default):
            _check_step(step, f"default[{j}]", base_dir)
    return {"sessions": sessions, "default": default}


# ---------------------------------------------------------------- records


def load_records(path):
    """All complete records of a record file, in order (a line still being written is skipped)."""
    records = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if not line.endswith("\n"):
                    break
                try:
                    records.append(json.loads(line))
                except ValueError:
                    continue
    except FileNotFoundError:
        pass
    return records


class Recorder:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._seq = 0
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, record):
        with self._lock:
            record = {"seq": self._seq, **record}
            self._seq += 1
            if self._file:
                self._file.write(json.dumps(record, ensure_ascii=False) + "\n")
                self._file.flush()
            return record["seq"]

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None


# ---------------------------------------------------------------- SOAP


def _local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def _text(elem):
    return elem.text if elem is not None and elem.text is not None else ""


def gpv_body(names):
    items = "".join(f"<string>{n}</string>" for n in names)
    return ('<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType='
            f'"xsd:string[{len(names)}]">{items}</ParameterNames></cwmp:GetParameterValues>')


def analyse_body(body):
    """What a CPE message is: kind, cwmp:ID and the details tests assert on."""
    info = {"kind": "empty", "cwmp_id": None}
    text = body.decode("utf-8", errors="replace")
    if not text.strip():
        return info
    start = text.find("<")
    root = None
    if start >= 0:
        try:
            root = ET.fromstring(text[start:].encode("utf-8"))
        except ET.ParseError:
            root = None
    if root is None:
        # Still tell the method when the XML is broken, the way the agent finds it.
        m = re.search(r"<(?:[\w.-]+:)?Body\b[^>]*>\s*<[\w.-]+:([\w.-]+)", text)
        info["kind"] = m.group(1) if m else "invalid"
        m = re.search(r"<[\w.-]+:ID\b[^>]*>([^<]*)<", text)
        if m:
            info["cwmp_id"] = m.group(1)
        return info
    envelope = root if _local(root.tag) == "Envelope" else None
    if envelope is None:
        envelope = next((e for e in root.iter() if _local(e.tag) == "Envelope"), None)
    if envelope is None:
        info["kind"] = "invalid"
        return info
    header = next((c for c in envelope if _local(c.tag) == "Header"), None)
    if header is not None:
        for child in header:
            name = _local(child.tag)
            if name == "ID":
                info["cwmp_id"] = _text(child)
            elif name == "SupportedCWMPVersions":
                info["supported_versions"] = _text(child)
            elif name in ("HoldRequests", "NoMoreRequests"):
                info[name[0].lower() + name[1:]] = _text(child)
    body_elem = next((c for c in envelope if _local(c.tag) == "Body"), None)
    method = next(iter(body_elem), None) if body_elem is not None else None
    if method is None:
        info["kind"] = "invalid"
        return info
    kind = _local(method.tag)
    info["kind"] = kind
    if isinstance(method.tag, str) and method.tag.startswith("{"):
        info["namespace"] = method.tag[1:].split("}", 1)[0]
    for elem in method.iter():
        if _local(elem.tag) == "FaultCode":
            info["fault_code"] = _int_or_text(_text(elem))
            break
    if kind == "Inform":
        info["events"] = [_text(next((c for c in es if _local(c.tag) == "EventCode"), None))
                          for es in method.iter() if _local(es.tag) == "EventStruct"]
        for child in method:
            name = _local(child.tag)
            if name == "RetryCount":
                info["retry_count"] = _int_or_text(_text(child))
            elif name == "MaxEnvelopes":
                info["max_envelopes"] = _int_or_text(_text(child))
            elif name == "DeviceId":
                info["device_id"] = {_local(c.tag): _text(c) for c in child}
            elif name == "ParameterList":
                params = {}
                for pvs in child:
                    n = next((c for c in pvs if _local(c.tag) == "Name"), None)
                    v = next((c for c in pvs if _local(c.tag) == "Value"), None)
                    if n is not None:
                        params[_text(n)] = _text(v)
                info["parameters"] = params
    elif kind == "TransferComplete":
        ck = next((c for c in method if _local(c.tag) == "CommandKey"), None)
        info["command_key"] = _text(ck)
    return info


def _int_or_text(s):
    try:
        return int(s.strip())
    except ValueError:
        return s


def _xml_escape(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def envelope(method_xml, cwmp_id=None, hold_requests=None, ns=NS_CWMP, extra_header=""):
    header = extra_header
    if cwmp_id is not None:
        header += f'<cwmp:ID SOAP-ENV:mustUnderstand="1">{_xml_escape(str(cwmp_id))}</cwmp:ID>'
    if hold_requests is not None:
        header += (f'<cwmp:HoldRequests SOAP-ENV:mustUnderstand="1">{int(hold_requests)}'
                   "</cwmp:HoldRequests>")
    if header:
        header = f"<SOAP-ENV:Header>{header}</SOAP-ENV:Header>"
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<SOAP-ENV:Envelope xmlns:SOAP-ENV="{NS_ENV}" xmlns:SOAP-ENC="{NS_ENC}" '
            f'xmlns:xsd="{NS_XSD}" xmlns:xsi="{NS_XSI}" xmlns:cwmp="{ns}">'
            f"{header}<SOAP-ENV:Body>{method_xml}</SOAP-ENV:Body></SOAP-ENV:Envelope>\n")


def fault_xml(code, string, faultcode="Client"):
    return ("<SOAP-ENV:Fault>"
            f"<faultcode>{_xml_escape(faultcode)}</faultcode><faultstring>CWMP fault</faultstring>"
            f"<detail><cwmp:Fault><FaultCode>{int(code)}</FaultCode>"
            f"<FaultString>{_xml_escape(string)}</FaultString></cwmp:Fault></detail>"
            "</SOAP-ENV:Fault>")


# ---------------------------------------------------------------- authentication


def md5_hex(s):
    return hashlib.md5(s.encode("utf-8")).hexdigest()


def parse_auth_params(text):
    params = {}
    for m in re.finditer(r'([\w-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]*))', text):
        key = m.group(1).lower()
        if key not in params:
            params[key] = m.group(2) if m.group(2) is not None else m.group(3)
    return params


def digest_response(user, realm, password, method, uri, nonce, nc="", cnonce="", qop=""):
    """RFC 2617 request-digest; the short RFC 2069 form when qop is empty."""
    ha1 = md5_hex(f"{user}:{realm}:{password}")
    ha2 = md5_hex(f"{method}:{uri}")
    if qop:
        return md5_hex(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}")
    return md5_hex(f"{ha1}:{nonce}:{ha2}")


class Authenticator:
    def __init__(self, user, password, realm, per_connection=False):
        self.user, self.password, self.realm = user, password, realm
        self.per_connection = per_connection
        self.opaque = secrets.token_hex(8)
        self._nonces = {}  # nonce -> connection id it was issued on
        self._lock = threading.Lock()

    def challenge(self, scheme, conn_id=None):
        if scheme == "basic":
            return f'Basic realm="{self.realm}"'
        nonce = secrets.token_hex(16)
        with self._lock:
            self._nonces[nonce] = conn_id
        return (f'Digest realm="{self.realm}", nonce="{nonce}", qop="auth", '
                f'algorithm=MD5, opaque="{self.opaque}"')

    def verify(self, header, method, conn_id=None):
        """(scheme, ok, reason) for an Authorization value."""
        scheme, _, rest = header.strip().partition(" ")
        scheme = scheme.lower()
        if scheme == "basic":
            try:
                decoded = base64.b64decode(rest.strip(), validate=True).decode("utf-8")
            except (ValueError, UnicodeDecodeError):
                return scheme, False, "bad base64"
            ok = decoded == f"{self.user}:{self.password}"
            return scheme, ok, "" if ok else "wrong user or password"
        if scheme != "digest":
            return scheme, False, "unknown scheme"
        p = parse_auth_params(rest)
        if p.get("username") != self.user:
            return scheme, False, "wrong username"
        if p.get("realm") != self.realm:
            return scheme, False, "wrong realm"
        with self._lock:
            known = p.get("nonce") in self._nonces
            owner = self._nonces.get(p.get("nonce"))
        if not known:
            return scheme, False, "unknown nonce"
        if self.per_connection and owner != conn_id:
            return scheme, False, "nonce of another connection"
        if p.get("algorithm", "MD5").upper() not in ("MD5", ""):
            return scheme, False, "unsupported algorithm"
        qop = p.get("qop", "")
        if qop not in ("", "auth"):
            return scheme, False, "unsupported qop"
        if qop and (not p.get("nc") or not p.get("cnonce")):
            return scheme, False, "qop without nc or cnonce"
        expected = digest_response(self.user, self.realm, self.password, method,
                                   p.get("uri", ""), p["nonce"], p.get("nc", ""),
                                   p.get("cnonce", ""), qop)
        ok = p.get("response", "").lower() == expected
        return scheme, ok, "" if ok else "wrong response"


# ---------------------------------------------------------------- HTTP


class BadRequest(Exception):
    pass


class Request:
    def __init__(self, method, path, version, header_list, body, raw_head):
        self.method, self.path, self.version = method, path, version
        self.header_list, self.body, self.raw_head = header_list, body, raw_head

    def header(self, name):
        name = name.lower()
        for k, v in self.header_list:
            if k.lower() == name:
                return v
        return None


class Reader:
    """Reads HTTP requests from a socket, keeping what was read past the last one."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def read_request(self):
        """A Request, None on a clean end of the connection; BadRequest on garbage."""
        while True:
            self.buf = self.buf.lstrip(b"\r\n")
            m = re.search(rb"\r?\n\r?\n", self.buf)
            if m:
                break
            if len(self.buf) > MAX_HEADER_BYTES:
                raise BadRequest("header block too long")
            try:
                self._fill()
            except EOFError:
                if self.buf.strip():
                    raise BadRequest("connection ended inside the header block")
                return None
        head, self.buf = self.buf[:m.start()], self.buf[m.end():]
        lines = re.split(rb"\r?\n", head)
        try:
            first = lines[0].decode("ascii")
        except (IndexError, UnicodeDecodeError) as e:
            raise BadRequest("unreadable request line") from e
        parts = first.split()
        if len(parts) != 3 or not parts[2].startswith("HTTP/") or not parts[0].isalpha():
            raise BadRequest(f"bad request line {first[:80]!r}")
        header_list = []
        for line in lines[1:]:
            name, sep, value = line.decode("latin-1").partition(":")
            if not sep or not name.strip() or name != name.strip():
                raise BadRequest(f"bad header line {line[:80]!r}")
            header_list.append([name, value.strip()])
        req = Request(parts[0], parts[1], parts[2], header_list, b"", head)
        te = req.header("Transfer-Encoding")
        if te and "chunked" in te.lower():
            req.body = self._read_chunked()
        else:
            cl = req.header("Content-Length")
            length = 0
            if cl is not None:
                if not cl.isdigit():
                    raise BadRequest(f"bad Content-Length {cl!r}")
                length = int(cl)
            if length > MAX_BODY_BYTES:
                raise BadRequest("body too large")
            req.body = self._read_exact(length)
        return req

    def _read_exact(self, n):
        while len(self.buf) < n:
            try:
                self._fill()
            except EOFError as e:
                raise BadRequest("connection ended inside the body") from e
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _read_line(self):
        while b"\n" not in self.buf:
            if len(self.buf) > MAX_HEADER_BYTES:
                raise BadRequest("chunk line too long")
            try:
                self._fill()
            except EOFError as e:
                raise BadRequest("connection ended inside a chunk") from e
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r")

    def _read_chunked(self):
        body = b""
        while True:
            size_text = self._read_line().split(b";")[0].strip()
            try:
                size = int(size_text, 16)
            except ValueError as e:
                raise BadRequest("bad chunk size") from e
            if size == 0:
                while self._read_line():
                    pass
                return body
            if len(body) + size > MAX_BODY_BYTES:
                raise BadRequest("body too large")
            body += self._read_exact(size)
            self._read_line()


# Step keys that change how a response travels (any answering step may carry them):
#   chunked: true (chunk_size? 7) -> Transfer-Encoding chunked, no Content-Length
#   no_length: true               -> no Content-Length, the body ends at the close
#   extra_headers: [[name, value], ...] added to the header fields
#   trailing: text                -> bytes after the body (not part of the message)
#   trickle_ms: N (trickle_max_s? 10) -> one byte every N ms, for a bounded time
WIRE_KEYS = ("chunked", "no_length", "extra_headers", "trailing", "trickle_ms")


def hostile_bytes(resp, step):
    """(bytes, close) of `resp` sent as `step` asks."""
    body = resp.body
    headers = [(k, v) for k, v in resp.headers if k.lower() != "content-length"]
    headers += [tuple(h) for h in step.get("extra_headers", [])]
    close = resp.close
    if step.get("chunked"):
        size = max(1, int(step.get("chunk_size", 7)))
        headers.append(("Transfer-Encoding", "chunked"))
        payload = b"".join(b"%x\r\n" % len(body[i:i + size]) + body[i:i + size] + b"\r\n"
                           for i in range(0, len(body), size)) + b"0\r\n\r\n"
    elif step.get("no_length"):
        payload = body
        close = True
    else:
        headers.append(("Content-Length", str(len(body))))
        payload = body
    if close:
        headers.append(("Connection", "close"))
    head = f"HTTP/1.1 {resp.status} {REASONS.get(resp.status, 'Status')}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    return head.encode("latin-1") + payload + step.get("trailing", "").encode("latin-1"), close


class Response:
    def __init__(self, status, headers=None, body=b"", close=False):
        self.status = status
        self.headers = list(headers or [])
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.close = close

    def has_header(self, name):
        return any(k.lower() == name.lower() for k, _ in self.headers)

    def to_bytes(self, reason=None):
        reason = reason or REASONS.get(self.status, "Status")
        headers = list(self.headers)
        if not self.has_header("Content-Length"):
            headers.append(("Content-Length", str(len(self.body))))
        if not self.has_header("Connection"):
            headers.append(("Connection", "close" if self.close else "keep-alive"))
        head = f"HTTP/1.1 {self.status} {reason}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        return head.encode("latin-1") + self.body


# ---------------------------------------------------------------- display


class Display:
    """The terminal view of --show: every message in both directions."""

    def __init__(self, enabled):
        self.enabled = enabled
        self.lock = threading.Lock()
        self.shown_headers = ("authorization", "cookie", "cookie2", "set-cookie",
                              "set-cookie2", "www-authenticate", "location")

    def _body(self, body):
        text = body.decode("utf-8", errors="replace").strip()
        if not text:
            return ""
        try:
            pretty = xml.dom.minidom.parseString(text[text.find("<"):].encode("utf-8")) \
                .toprettyxml(indent="  ")
            lines = [ln for ln in pretty.splitlines() if ln.strip()][1:]
        except Exception:  # anything not XML is shown as it came
            lines = text.splitlines()
        return "\n".join("      " + ln for ln in lines)

    def message(self, arrow, conn, session, first_line, headers, body, note=""):
        if not self.enabled:
            return
        stamp = time.strftime("%H:%M:%S") + f".{int(time.time() * 1000) % 1000:03d}"
        out = [f"[{stamp}] conn {conn} session {session} {arrow} {first_line}"
               + (f"   ({note})" if note else "")]
        for k, v in headers:
            if k.lower() in self.shown_headers:
                out.append(f"      {k}: {v}")
        b = self._body(body)
        if b:
            out.append(b)
        self.line("\n".join(out))

    def line(self, text):
        if not self.enabled:
            return
        with self.lock:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()


# ---------------------------------------------------------------- server


def schema_errors(body, schema):
    """xmllint's complaints about a CWMP message, or [] when it validates."""
    import subprocess
    import tempfile
    # The same view as the test support's: the customary xsi:type="SOAP-ENC:Array"
    # on arrays is not validly derived for a validator, and xsd:base64 is the
    # customary spelling of xsd:base64Binary.
    body = body.replace(b' xsi:type="SOAP-ENC:Array"', b"").replace(b'xsi:type="SOAP-ENC:Array"', b"")
    body = body.replace(b'xsi:type="xsd:base64"', b'xsi:type="xsd:base64Binary"')
    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        f.write(body)
        f.flush()
        try:
            r = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", schema, f.name],
                               capture_output=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            return [f"xmllint: {e}"]
    if r.returncode == 0:
        return []
    lines = r.stderr.decode("utf-8", errors="replace").splitlines()
    return [ln for ln in lines if "validates" not in ln][:5] or ["schema"]


def schema_for(schema, version):
    """The schema file of `version`: the sibling of the 1.0 file named by --schema."""
    if not version or version == "1.0":
        return schema
    sibling = os.path.join(os.path.dirname(schema), "cwmp-" + version.replace(".", "-") + ".xsd")
    return sibling if os.path.exists(sibling) else schema


def offered_version(info):
    """The highest version an Inform offers: its SupportedCWMPVersions, else its namespace's."""
    listed = [v.strip() for v in info.get("supported_versions", "").split(",") if v.strip() in NS_OF_VERSION]
    if listed:
        return max(listed)
    return VERSION_OF_NS.get(info.get("namespace"), "1.0")


def strict_violations(req, state, version="1.0"):
    """What a strict ACS would refuse in this request."""
    out = []
    has_body = len(req.body) > 0
    ctype = req.header("Content-Type")
    action = req.header("SOAPAction")
    if not has_body:
        if ctype is not None:
            out.append("empty POST with Content-Type")
        if action is not None:
            out.append("empty POST with SOAPAction")
    else:
        if ctype is None or "xml" not in ctype:
            out.append("body without text/xml Content-Type")
        if action is None:
            out.append("body without SOAPAction")
    host = req.header("Host") or ""
    port = state.port
    if port != 80 and not host.endswith(f":{port}"):
        out.append(f"Host {host!r} without port {port}")
    if has_body and state.args.schema:
        out.extend("schema: " + e for e in schema_errors(req.body, schema_for(state.args.schema, version)))
    return out


class SimState:
    def __init__(self, args, script):
        self.args = args
        self.script = script
        self.lock = threading.Lock()
        self.next_conn = 0
        self.next_session = 0
        self.next_rpc_id = 1
        self.recorder = Recorder(args.record)
        self.auth = Authenticator(args.user, args.password, args.realm,
                                  args.nonce_scope == "connection")
        self.challenges_sent = 0
        self.port = args.port
        self.host = args.host
        self.display = Display(args.show)

    def self_url(self):
        """This simulator's own scheme://host:port ("{self}" in a script)."""
        scheme = "https" if self.tls_ctx else "http"
        host = f"[{self.host}]" if ":" in self.host else "127.0.0.1"
        return f"{scheme}://{host}:{self.port}"

    def new_conn(self):
        with self.lock:
            c = self.next_conn
            self.next_conn += 1
            return c

    def new_session(self):
        """The session index and its own copy of the steps."""
        with self.lock:
            k = self.next_session
            self.next_session += 1
        sessions = self.script["sessions"]
        if k < len(sessions):
            steps = sessions[k]
        else:
            steps = self.script["default"] or []
        return k, [json.loads(json.dumps(s)) for s in steps]

    def close_after_challenge(self):
        mode = self.args.challenge_close
        with self.lock:
            self.challenges_sent += 1
            first = self.challenges_sent == 1
        return mode == "always" or (mode == "first" and first)

    def rpc_id(self):
        with self.lock:
            n = self.next_rpc_id
            self.next_rpc_id += 1
            return str(n)


class Connection:
    """One CWMP session: the state kept between the requests of one TCP connection."""

    def __init__(self, state, sock, conn_id):
        self.state = state
        self.sock = sock
        self.id = conn_id
        self.session = None
        self.steps = []
        self.authenticated = state.args.auth == "none"
        self.cookie = None
        self.closed = False
        self.discovered = []  # parameter names of the last GetParameterNamesResponse
        self.tls = None  # {"version", "resumed", "client_cert"} on an --tls-cert server
        self.ns = NS_CWMP     # the namespace answers are written in: the Inform's
        self.version = None   # the session's version once its InformResponse went out

    # -- answering

    def plain_step(self, info):
        kind = info["kind"]
        if kind == "Inform":
            return {"type": "inform_response"}
        if kind == "TransferComplete":
            return {"type": "transfer_complete_response"}
        if kind == "AutonomousTransferComplete":
            return {"type": "autonomous_transfer_complete_response"}
        return {"type": "empty"}

    def build(self, step, req, info):
        kind = step["type"]
        args = self.state.args
        id_default = info.get("cwmp_id")
        cwmp_id = step["id"] if "id" in step else id_default
        xml_headers = [("Content-Type", step.get("content_type", "text/xml; charset=utf-8"))]
        if kind == "inform_response":
            n = step.get("max_envelopes", args.max_envelopes)
            use = step.get("use_cwmp_version", args.use_cwmp_version)
            extra = ""
            if use:
                extra = f'<cwmp:UseCWMPVersion SOAP-ENV:mustUnderstand="1">{_xml_escape(use)}</cwmp:UseCWMPVersion>'
            self.version = use or VERSION_OF_NS.get(self.ns, "1.0")
            body = envelope(f"<cwmp:InformResponse><MaxEnvelopes>{n}</MaxEnvelopes>"
                            "</cwmp:InformResponse>", cwmp_id, step.get("hold_requests"), self.ns, extra)
            headers = xml_headers + self.cookie_headers()
            return Response(200, headers, body)
        if kind == "autonomous_transfer_complete_response":
            body = envelope("<cwmp:AutonomousTransferCompleteResponse/>", cwmp_id,
                            step.get("hold_requests"), self.ns)
            return Response(200, xml_headers, body)
        if kind == "transfer_complete_response":
            body = envelope("<cwmp:TransferCompleteResponse/>", cwmp_id,
                            step.get("hold_requests"), self.ns)
            return Response(200, xml_headers, body)
        if kind == "rpc":
            if "raw" in step:
                body = step["raw"]
            else:
                rid = step["id"] if "id" in step else self.state.rpc_id()
                body = envelope(step["body"].replace("{self}", self.state.self_url())
                                .replace("{port}", str(self.state.port)), rid,
                                step.get("hold_requests"), self.ns)
            return Response(200, xml_headers, body)
        if kind == "fault":
            code = step["code"]
            string = step.get("string", ACS_FAULT_STRINGS.get(code, "Fault"))
            body = envelope(fault_xml(code, string, step.get("faultcode", "Client")), cwmp_id,
                            step.get("hold_requests"), self.ns)
            return Response(step.get("http_status", 200), xml_headers, body)
        if kind == "empty":
            return Response(204)
        if kind == "empty200":
            return Response(200)
        if kind == "redirect":
            # "{self}" names this simulator, so a test need not guess a port.
            location = step["location"].replace("{self}", self.state.self_url())
            return Response(step["status"], [("Location", location)], close=True)
        if kind == "status":
            headers = list((step.get("headers") or {}).items())
            return Response(step["code"], headers, step.get("body", ""),
                            close=bool(step.get("close", False)))
        if kind == "auth_challenge":
            value = self.state.auth.challenge(step.get("scheme", "digest"), self.id)
            return Response(401, [("WWW-Authenticate", value)], close=True)
        raise ValueError(kind)

    def challenge(self, scheme):
        value = self.state.auth.challenge(scheme, self.id)
        return Response(401, [("WWW-Authenticate", value)], close=self.state.close_after_challenge())

    def cookie_headers(self):
        style = self.state.args.cookies
        if style == "none":
            return []
        if self.cookie is None:
            self.cookie = secrets.token_hex(8)
        if style == "set-cookie":
            return [("Set-Cookie", f"session={self.cookie}; Path=/")]
        if style == "bare":
            return [("Set-Cookie", f"session={self.cookie}")]
        return [("Set-Cookie2", f'session={self.cookie}; Version="1"; Path="/"')]

    # -- sending

    def send(self, data):
        self.sock.sendall(data)

    def send_response(self, resp, reason=None):
        self.show_response(resp)
        self.send(resp.to_bytes(reason))
        if resp.close:
            self.close()

    def show_response(self, resp, note=""):
        d = self.state.display
        if d.enabled:
            d.message("<== ACS", self.id, self.session,
                      f"HTTP/1.1 {resp.status} {REASONS.get(resp.status, '')}".rstrip(),
                      resp.headers, resp.body, note)

    def close(self, reset=False):
        if self.closed:
            return
        self.closed = True
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def perform(self, step, req, info):
        kind = step["type"]
        if kind == "delay":
            time.sleep(step["seconds"])
            return self.perform(step["then"], req, info)
        if kind == "wait_file":
            end = time.monotonic() + step.get("seconds", MAX_DELAY_SECONDS)
            while not os.path.exists(step["path"]) and time.monotonic() < end:
                time.sleep(0.01)
            return self.perform(step["then"], req, info)
        if kind == "close":
            self.state.display.line(f"    conn {self.id}: closed by the ACS without an answer")
            self.close(reset=bool(step.get("reset")))
            return
        if kind == "garbage":
            self.state.display.line(f"    conn {self.id}: <== ACS garbage {step['data'][:60]!r}")
            self.send(step["data"].encode("utf-8"))
            self.close()
            return
        if kind == "split":
            resp = self.build(step["then"], req, info)
            self.show_response(resp, "split")
            self.send_split(resp.to_bytes(step["then"].get("reason")), step)
            if resp.close:
                self.close()
            return
        resp = self.build(step, req, info)
        if any(k in step for k in WIRE_KEYS):
            self.send_hostile(resp, step)
            return
        self.send_response(resp, step.get("reason"))

    def send_hostile(self, resp, step):
        """The response framed or paced the way a hostile or odd server does."""
        self.show_response(resp, "wire")
        data, close = hostile_bytes(resp, step)
        pause = step.get("trickle_ms", 0) / 1000.0
        try:
            if pause > 0:
                end = time.time() + min(float(step.get("trickle_max_s", 10)), MAX_DELAY_SECONDS)
                for i in range(len(data)):
                    if time.time() > end:
                        break
                    self.send(data[i:i + 1])
                    time.sleep(pause)
            else:
                self.send(data)
        except OSError:
            close = True
        if close:
            self.close()

    def send_split(self, data, step):
        pause = step.get("pause_ms", 200) / 1000.0
        if "cuts" in step:
            cuts = [c for c in step["cuts"] if isinstance(c, int)]
        else:
            n = max(1, step.get("pieces", 2))
            start = 0
            if not step.get("split_headers"):
                # The agent reads the header block at once; only the body goes in pieces.
                start = data.find(b"\r\n\r\n") + 4
            span = len(data) - start
            cuts = [start + span * i // n for i in range(1, n)]
            if start and n > 1:
                cuts[0] = max(cuts[0], start + 1)
        bounds = [0] + sorted({c for c in cuts if 0 < c < len(data)}) + [len(data)]
        for i in range(len(bounds) - 1):
            if i:
                time.sleep(pause)
            self.send(data[bounds[i]:bounds[i + 1]])

    # -- the request loop

    def record(self, req, info, session, auth_ok, auth_detail, answered, step=None):
        cookie = req.header("Cookie") if req else None
        headers = {}
        for k, v in (req.header_list if req else []):
            headers.setdefault(k, v)
        rec = {
            "session": session, "conn": self.id, "time": time.time(),
            "method": req.method if req else None, "path": req.path if req else None,
            "headers": headers,
            "header_list": req.header_list if req else [],
            "body": req.body.decode("utf-8", errors="replace") if req else "",
            "kind": info.get("kind"), "cwmp_id": info.get("cwmp_id"),
            "auth_ok": auth_ok, "cookie": cookie,
            "cookie_returned": (None if self.cookie is None
                                else bool(cookie and f"session={self.cookie}" in cookie)),
            "answered_with": answered,
        }
        if auth_detail:
            rec["auth_detail"] = auth_detail
        if self.tls is not None:
            rec["tls"] = self.tls
        for key in ("events", "retry_count", "max_envelopes", "device_id", "parameters",
                    "fault_code", "command_key", "holdRequests", "noMoreRequests", "error",
                    "namespace", "supported_versions"):
            if key in info:
                rec[key] = info[key]
        if step is not None:
            rec["step"] = step
        version = offered_version(info) if info.get("kind") == "Inform" else (self.version or "1.0")
        if info.get("kind") not in (None, "empty"):
            rec["schema_version"] = version
        if self.state.args.strict and req is not None:
            rec["violations"] = strict_violations(req, self.state, version)
        self.state.recorder.write(rec)

    def serve(self):
        reader = Reader(self.sock)
        self.sock.settimeout(self.state.args.idle_timeout)
        while not self.closed:
            try:
                req = reader.read_request()
            except BadRequest as e:
                self.record(None, {"kind": "bad_request", "error": str(e)},
                            self.session if self.session is not None else -1,
                            None, None, "400")
                self.state.display.line(f"    conn {self.id}: bad request ({e}), 400 and close")
                try:
                    self.send_response(Response(400, close=True))
                except OSError:
                    self.close()
                return
            except (socket.timeout, OSError):
                return
            if req is None:
                return
            self.handle(req)

    def handle(self, req):
        st = self.state
        if req.path.startswith("/files/"):
            self.handle_file(req)
            return
        info = analyse_body(req.body)
        auth_ok, auth_detail = None, None
        authz = req.header("Authorization")
        if authz is not None:
            scheme, auth_ok, auth_detail = st.auth.verify(authz, req.method, self.id)
            if auth_ok and scheme != st.args.auth and st.args.auth != "none":
                auth_ok, auth_detail = False, f"{scheme} where {st.args.auth} is asked"
        required = st.args.auth != "none"
        # A wrong Authorization is refused even on a connection already authenticated.
        if auth_ok is False or (required and not self.authenticated and not auth_ok):
            scheme = st.args.auth if required else (
                "basic" if authz.lower().startswith("basic") else "digest")
            self.show_request(req, info, -1)
            self.record(req, info, -1, auth_ok, auth_detail, "auth_challenge")
            self.send_response(self.challenge(scheme))
            return
        if auth_ok:
            self.authenticated = True
        if self.session is None:
            self.session, self.steps = st.new_session()
        if info["kind"] == "GetParameterNamesResponse":
            text = req.body.decode("utf-8", errors="replace")
            self.discovered = [n for n in re.findall(r"<Name>([^<]*)</Name>", text)
                               if not n.endswith(".")]
        if self.steps and self.steps[0]["type"] == "discover":
            n = max(1, int(self.steps.pop(0).get("batch", 100)))
            names = self.discovered
            self.steps[0:0] = [{"type": "rpc", "body": gpv_body(names[i:i + n])}
                               for i in range(0, len(names), n)]
        if info["kind"] == "Inform":
            ns = info.get("namespace", NS_CWMP)
            known = [v.strip() for v in st.args.known_versions.split(",")]
            if VERSION_OF_NS.get(ns) not in known:
                # As an ACS that does not know the namespace: a SOAP fault, in its own.
                self.show_request(req, info, self.session)
                self.record(req, info, self.session, auth_ok, auth_detail, "fault")
                self.ns = NS_OF_VERSION[max(known)]
                self.perform({"type": "fault", "code": 8006, "string": "Unrecognized CWMP version"}, req, info)
                return
            self.ns = NS_OF_VERSION.get(st.args.cwmp_version_ns, ns) if st.args.cwmp_version_ns else ns
            self.version = None
        scripted = bool(self.steps)
        step = self.steps.pop(0) if scripted else self.plain_step(info)
        self.show_request(req, info, self.session)
        self.record(req, info, self.session, auth_ok, auth_detail, step["type"],
                    step if scripted else None)
        self.perform(step, req, info)

    def show_request(self, req, info, session):
        d = self.state.display
        if not d.enabled:
            return
        note = info["kind"]
        if info.get("events"):
            note += ": " + ", ".join(info["events"])
        d.message("==> CPE", self.id, session, f"{req.method} {req.path} {req.version}",
                  req.header_list, req.body, note)

    def handle_file(self, req):
        files_dir = self.state.args.files_dir
        name = os.path.basename(req.path[len("/files/"):].split("?")[0])
        path = os.path.join(files_dir, name) if files_dir and name else None
        info = {"kind": "file_" + req.method.lower()}
        if req.method in ("GET", "HEAD"):
            try:
                with open(path, "rb") as f:
                    data = f.read()
                resp = Response(200, [("Content-Type", "application/octet-stream")],
                                data if req.method == "GET" else b"")
                if req.method == "HEAD":
                    resp.headers.append(("Content-Length", str(len(data))))
            except (OSError, TypeError):
                resp = Response(404)
        elif req.method in ("PUT", "POST") and path:
            try:
                with open(path, "wb") as f:
                    f.write(req.body)
                resp = Response(200)
            except OSError:
                resp = Response(500)
        else:
            resp = Response(405 if path else 404)
        self.show_request(req, info, None)
        self.record(req, info, None, None, None, f"file {resp.status}")
        self.send_response(resp)


def tls_context(args):
    """The server side of --tls-cert: certificate, optional client CA, versions."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.tls_cert, args.tls_key)
    if args.tls_client_ca:
        ctx.load_verify_locations(args.tls_client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    if args.tls_max_version:
        version = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                   "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[args.tls_max_version]
        if version < ssl.TLSVersion.TLSv1_2:
            # An old server as old servers are: old versions and ciphers allowed.
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = version
    return ctx


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        st = self.server.state
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn_id = st.new_conn()
        tls = None
        if st.tls_ctx is not None:
            sock.settimeout(10)
            try:
                sock = st.tls_ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                # A refused handshake is a record of its own: no request came.
                st.recorder.write({"session": None, "conn": conn_id, "time": time.time(),
                                   "kind": "tls_failure", "error": str(e)})
                st.display.line(f"--- conn {conn_id}: TLS handshake failed: {e}")
                return
            peer = sock.getpeercert()
            tls = {"version": sock.version(), "resumed": bool(sock.session_reused),
                   "client_cert": dict(x[0] for x in peer["subject"]).get("commonName") if peer else None}
        conn = Connection(st, sock, conn_id)
        conn.tls = tls
        st.display.line(f"--- conn {conn.id} opened from {self.client_address[0]}:"
                        f"{self.client_address[1]}")
        try:
            conn.serve()
        except (OSError, socket.timeout):
            pass
        except Exception as e:  # a bug here must not take the server down
            print(f"acs_sim: conn {conn.id}: {type(e).__name__}: {e}", file=sys.stderr)
        finally:
            conn.close()
            st.display.line(f"--- conn {conn.id} closed")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


class Server6(Server):
    address_family = socket.AF_INET6


def is_loopback(host):
    """Loopback, or an IPv6 unique-local address (fc00::/7, never routed on
    the Internet; the tests give them only to interfaces of a namespace of
    their own)."""
    try:
        infos = socket.getaddrinfo(host, None)
    except socket.gaierror:
        return False

    def private(a):
        return a.startswith("127.") or a == "::1" or a[:2].lower() in ("fc", "fd")
    return all(private(i[4][0]) for i in infos)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Scripted ACS simulator (loopback only).")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--script")
    p.add_argument("--record")
    p.add_argument("--auth", choices=("none", "basic", "digest"), default="none")
    p.add_argument("--user", default="cpe")
    p.add_argument("--password", default="cpe")
    p.add_argument("--realm", default="acs")
    p.add_argument("--cookies", choices=("none", "set-cookie", "set-cookie2", "bare"),
                   default="none")
    p.add_argument("--challenge-close", choices=("never", "first", "always"), default="never",
                   help="close the connection after a 401")
    p.add_argument("--nonce-scope", choices=("run", "connection"), default="run")
    p.add_argument("--strict", action="store_true",
                   help="check empty-POST framing, Host and the schema of every message")
    p.add_argument("--schema", help="cwmp-1-0.xsd for --strict schema checks")
    p.add_argument("--max-envelopes", type=int, default=1)
    p.add_argument("--use-cwmp-version", choices=sorted(NS_OF_VERSION),
                   help="UseCWMPVersion header of every InformResponse")
    p.add_argument("--known-versions", default="1.0,1.1,1.2,1.3,1.4",
                   help="CWMP versions this ACS knows; an Inform in another namespace is refused")
    p.add_argument("--cwmp-version-ns", choices=sorted(NS_OF_VERSION),
                   help="answer in the namespace of this version whatever the Inform's")
    p.add_argument("--show", action="store_true")
    p.add_argument("--ready-file")
    p.add_argument("--files-dir", help="directory served under /files/")
    p.add_argument("--idle-timeout", type=float, default=120.0,
                   help="seconds a connection may stay silent")
    p.add_argument("--tls-cert", help="serve HTTPS with this PEM certificate (chain)")
    p.add_argument("--tls-key", help="its PEM key")
    p.add_argument("--tls-client-ca", help="require a client certificate from this CA bundle")
    p.add_argument("--tls-max-version", choices=("1.0", "1.1", "1.2", "1.3"))
    p.add_argument("--in-namespace", action="store_true",
                   help="--host may be a private address: the simulator runs inside a network "
                        "namespace the test made (ip netns exec), where nothing leaves the machine")
    p.add_argument("--run-time", type=float, default=0.0,
                   help="stop by itself after this many seconds (0: never)")
    return p.parse_args(argv)


def is_private(host):
    try:
        return ipaddress.ip_address(host).is_private
    except ValueError:
        return False


def main(argv=None):
    args = parse_args(argv)
    if not is_loopback(args.host) and not (args.in_namespace and is_private(args.host)):
        print("acs_sim: only loopback addresses are served", file=sys.stderr)
        return 2
    try:
        script = load_script(args.script)
    except ScriptError as e:
        print(f"acs_sim: script: {e}", file=sys.stderr)
        return 2
    state = SimState(args, script)
    state.tls_ctx = tls_context(args) if args.tls_cert else None
    try:
        server = (Server6 if ":" in args.host else Server)((args.host, args.port), Handler)
    except OSError as e:
        print(f"acs_sim: cannot listen on {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1
    server.state = state
    host, port = server.server_address[:2]
    state.port = port
    ready = f"ACS simulator listening on {f'[{host}]' if ':' in host else host}:{port}"

    stopping = threading.Event()

    def stop(*_):
        if not stopping.is_set():
            stopping.set()
            # shutdown() waits for serve_forever, which runs on this very thread.
            threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.run_time > 0:
        timer = threading.Timer(args.run_time, stop)
        timer.daemon = True
        timer.start()

    # The file first: whoever saw the stdout line may read the file at once.
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(ready + "\n")
        os.replace(tmp, args.ready_file)
    sys.stdout.write(ready + "\n")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.05)
    finally:
        server.server_close()
        state.recorder.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A small scripted camera stand-in for tests.

Listens on 127.0.0.1 only, on ports chosen by the system, and prints one JSON line on stdout:
    {"http": PORT, "https": PORT or 0, "control": PORT}
then serves until stdin closes (the test process went away) or the control port gets POST /quit.

Device ports (plain and TLS) answer by scripted rules; the control port (plain HTTP, JSON) changes the
script and reads the request log:
    POST /config   {"auth": "none"|"basic"|"digest"|"any", "user": .., "password": .., "realm": ..,
                    "stale_after": N (a Digest nonce is good for N requests, then answered stale=true)}
    POST /rules    [rule, ...]   replaces the rules
    POST /rules/add rule         appends one rule
    POST /reset                  clears rules, log and config
    GET  /log                    one line per device request, tab separated:
                                 seq method path scheme conn auth_scheme auth_ok status body_hex
    POST /quit
A rule: {"method": "GET"|"*", "path": "/x" (exact) or "prefix": "/x", "status": 200, "body": "...",
         "headers": {"Name": "value"}, "delay_ms": 0, "times": N (rule used N times, then skipped),
         "action": "reply"|"drop"|"close"|"redirect", "location": "..."}
"action" "drop" closes the connection without an answer; "close" answers and then closes the
connection without announcing it (a kept-alive connection that dies); "redirect" answers "status"
(default 302) with Location = "location", in which {http} and {https} become the ports; "large"
answers 200 with a body of "size" bytes (spaces) announced by its Content-Length, sent until the
client stops reading (a device whose reply never ends); "hold" answers 200 with the rule's headers and
no length and then sends nothing until the client closes (an alert stream with no events, at no cost
to the simulator while it waits, for benchmarks with many devices).
--ports N opens N plain HTTP device ports (listed as "http_ports" in the first line), all answering by
the same rules and state: many devices told apart by port, in one process.
Requests that match no rule get 404 with a small XML body. New actions are added to ACTIONS.
devicesim_streams.py adds the actions "stream" (a multipart alert stream fed through the control port)
and "sink" (a raw upload recorder), with their control paths; devicesim_documents.py the actions
"document" (a settings document a PUT replaces) and "regions" (a DELETE of its regions); see those
modules.

--make-certs DIR writes a test CA and certificates made with openssl: ca.pem, server.pem/.key
(127.0.0.1 and localhost), wronghost.pem/.key (another name, same CA), selfsigned.pem/.key.
"""

import argparse
import hashlib
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()
        self.ports = {"http": 0, "https": 0}
        self.next_conn = 0

    def reset(self):
        self.rules = []
        self.log = []
        self.config = {"auth": "none", "user": "admin", "password": "secret", "realm": "device",
                       "stale_after": 0}
        self.nonces = {}

    def connection_id(self):
        with self.lock:
            self.next_conn += 1
            return self.next_conn


STATE = State()


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def parse_auth_params(text):
    params = {}
    i = 0
    n = len(text)
    while i < n:
        while i < n and text[i] in " ,":
            i += 1
        eq = text.find("=", i)
        if eq < 0:
            break
        name = text[i:eq].strip().lower()
        i = eq + 1
        if i < n and text[i] == '"':
            end = text.find('"', i + 1)
            if end < 0:
                end = n
            params[name] = text[i + 1:end]
            i = end + 1
        else:
            end = text.find(",", i)
            if end < 0:
                end = n
            params[name] = text[i:end].strip()
            i = end
    return params


def check_auth(handler, config):
    """Returns (scheme used, ok, stale)."""
    header = handler.headers.get("Authorization", "")
    if not header:
        return "none", False, False
    scheme, _, rest = header.partition(" ")
    scheme = scheme.lower()
    mode = config["auth"]
    if scheme == "basic" and mode in ("basic", "any"):
        import base64
        try:
            user, _, password = base64.b64decode(rest.strip()).decode("utf-8").partition(":")
        except Exception:
            return "basic", False, False
        return "basic", user == config["user"] and password == config["password"], False
    if scheme == "digest" and mode in ("digest", "any"):
        p = parse_auth_params(rest)
        nonce = p.get("nonce", "")
        with STATE.lock:
            uses = STATE.nonces.get(nonce)
            if uses is None:
                return "digest", False, False
            limit = config.get("stale_after", 0)
            if limit and uses >= limit:
                return "digest", False, True
            STATE.nonces[nonce] = uses + 1
        ha1 = md5("%s:%s:%s" % (config["user"], config["realm"], config["password"]))
        ha2 = md5("%s:%s" % (handler.command, p.get("uri", "")))
        if p.get("qop") == "auth":
            expected = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, p.get("nc", ""), p.get("cnonce", ""), ha2))
        else:
            expected = md5("%s:%s:%s" % (ha1, nonce, ha2))
        ok = (p.get("username") == config["user"] and p.get("realm") == config["realm"]
              and p.get("uri") == handler.path and p.get("response") == expected)
        return "digest", ok, False
    return scheme, False, False


def challenges(config, stale):
    out = []
    mode = config["auth"]
    if mode in ("digest", "any"):
        nonce = secrets.token_hex(16)
        with STATE.lock:
            STATE.nonces[nonce] = 0
        out.append('Digest realm="%s", qop="auth", nonce="%s", opaque="%s", algorithm=MD5%s'
                   % (config["realm"], nonce, secrets.token_hex(8), ", stale=true" if stale else ""))
    if mode in ("basic", "any"):
        out.append('Basic realm="%s"' % config["realm"])
    return out


def find_rule(method, path):
    with STATE.lock:
        for rule in STATE.rules:
            if rule.get("method", "*") not in ("*", method):
                continue
            if "path" in rule and rule["path"] != path:
                continue
            if "prefix" in rule and not path.startswith(rule["prefix"]):
                continue
            times = rule.get("times")
            if times is not None:
                if times <= 0:
                    continue
                rule["times"] = times - 1
            return dict(rule)
    return None


def send_reply(handler, status, body, headers, close=False):
    data = body.encode("utf-8") if isinstance(body, str) else body
    handler.send_response(status)
    for name, value in headers.items():
        handler.send_header(name, value)
    if status != 204 and status >= 200:
        if not any(k.lower() == "content-type" for k in headers):
            handler.send_header("Content-Type", "application/xml")
        handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    if status != 204 and handler.command != "HEAD":
        handler.wfile.write(data)
    handler.wfile.flush()
    if close:
        handler.close_connection = True
        try:
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def action_reply(handler, rule):
    send_reply(handler, int(rule.get("status", 200)), rule.get("body", ""), rule.get("headers", {}))


def action_drop(handler, rule):
    handler.close_connection = True
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def action_close(handler, rule):
    send_reply(handler, int(rule.get("status", 200)), rule.get("body", ""), rule.get("headers", {}), close=True)


def action_redirect(handler, rule):
    location = rule.get("location", "/").replace("{http}", str(STATE.ports["http"])).replace(
        "{https}", str(STATE.ports["https"]))
    headers = dict(rule.get("headers", {}))
    headers["Location"] = location
    send_reply(handler, int(rule.get("status", 302)), rule.get("body", ""), headers)


def action_large(handler, rule):
    size = int(rule.get("size", 0))
    handler.send_response(int(rule.get("status", 200)))
    handler.send_header("Content-Type", "application/xml")
    handler.send_header("Content-Length", str(size))
    handler.end_headers()
    filler = b" " * 65536
    try:
        while size > 0:
            n = min(size, len(filler))
            handler.wfile.write(filler[:n])
            size -= n
        handler.wfile.flush()
    except OSError:
        handler.close_connection = True


def action_hold(handler, rule):
    handler.send_response(int(rule.get("status", 200)))
    for name, value in rule.get("headers", {}).items():
        handler.send_header(name, value)
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.wfile.flush()
    handler.close_connection = True
    try:
        while handler.connection.recv(4096):
            pass
    except OSError:
        pass


ACTIONS = {"reply": action_reply, "hold": action_hold, "drop": action_drop, "close": action_close, "redirect": action_redirect,
           "large": action_large}

# Control paths that extension modules add: path -> function(parsed JSON body, or the query text for
# GET) -> (status, text); and functions that POST /reset also calls.
CONTROL_GET = {}
CONTROL_POST = {}
RESET_HOOKS = []

import devicesim_streams  # noqa: E402  (the stream and sink actions, see that module)
devicesim_streams.register(ACTIONS, CONTROL_GET, CONTROL_POST, RESET_HOOKS, send_reply)
import devicesim_documents  # noqa: E402  (settings documents a PUT changes, see that module)
devicesim_documents.register(ACTIONS, CONTROL_GET, CONTROL_POST, RESET_HOOKS, send_reply)


class DeviceHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "http"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.conn_id = STATE.connection_id()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    break
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                out += self.rfile.read(size)
                self.rfile.readline(16)
                if len(out) > 64 * 1024 * 1024:
                    break
            return bytes(out)
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(min(length, 64 * 1024 * 1024)) if length > 0 else b""

    def handle_any(self):
        body = self.read_body()
        self.request_body = body
        config = dict(STATE.config)
        auth_scheme, auth_ok, stale = check_auth(self, config)
        entry = {"method": self.command, "path": self.path, "scheme": self.scheme, "conn": self.conn_id,
                 "auth": auth_scheme, "auth_ok": auth_ok, "status": 0, "body": body}
        with STATE.lock:
            entry["seq"] = len(STATE.log) + 1
            STATE.log.append(entry)
        if config["auth"] != "none" and not auth_ok:
            entry["status"] = 401
            send_401(self, challenges(config, stale))
            return
        rule = find_rule(self.command, self.path)
        if rule is None:
            entry["status"] = 404
            send_reply(self, 404, "<?xml version=\"1.0\"?>\n<ResponseStatus><statusCode>4</statusCode>"
                                  "<subStatusCode>notSupport</subStatusCode></ResponseStatus>\n", {})
            return
        delay = rule.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        action = rule.get("action", "reply")
        entry["status"] = int(rule.get("status", 302 if action == "redirect" else 200)) if action != "drop" else 0
        ACTIONS[action](self, rule)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def send_401(handler, chall):
    data = b"<?xml version=\"1.0\"?>\n<userCheck><statusValue>401</statusValue></userCheck>\n"
    handler.send_response(401)
    for c in chall:
        handler.send_header("WWW-Authenticate", c)
    handler.send_header("Content-Type", "application/xml")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


class TlsHandler(DeviceHandler):
    scheme = "https"


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, text):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path in CONTROL_GET:
            self.answer(*CONTROL_GET[path](query))
        elif self.path == "/log":
            with STATE.lock:
                lines = ["%d\t%s\t%s\t%s\t%d\t%s\t%d\t%d\t%s" % (
                    e["seq"], e["method"], e["path"], e["scheme"], e["conn"], e["auth"], 1 if e["auth_ok"] else 0,
                    e["status"], e["body"].hex()) for e in STATE.log]
            self.answer(200, "".join(line + "\n" for line in lines))
        else:
            self.answer(404, "unknown\n")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        raw = self.rfile.read(length) if length else b""
        try:
            data = json.loads(raw.decode("utf-8")) if raw else None
        except ValueError as e:
            self.answer(400, "bad json: %s\n" % e)
            return
        if self.path in CONTROL_POST:
            self.answer(*CONTROL_POST[self.path](data))
            return
        with STATE.lock:
            if self.path == "/config":
                STATE.config.update(data or {})
            elif self.path == "/rules":
                STATE.rules = list(data or [])
            elif self.path == "/rules/add":
                STATE.rules.append(data)
            elif self.path == "/reset":
                STATE.reset()
                for hook in RESET_HOOKS:
                    hook()
            elif self.path == "/quit":
                threading.Thread(target=shutdown_all, daemon=True).start()
            else:
                self.answer(404, "unknown\n")
                return
        self.answer(200, "ok\n")


SERVERS = []


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped peers are expected in tests


def shutdown_all():
    for server in SERVERS:
        server.shutdown()


def run_openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(folder):
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    run_openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
                "-days", "2", "-subj", "/CN=Test device CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, san in (("server", "IP:127.0.0.1,DNS:localhost"), ("wronghost", "DNS:wrong.example")):
        run_openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p(name + ".key"), "-out", p(name + ".csr"),
                    "-subj", "/CN=" + name)
        with open(p(name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
        run_openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                    "-CAcreateserial", "-out", p(name + ".pem"), "-days", "2", "-extfile", p(name + ".ext"))
    run_openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("selfsigned.key"),
                "-out", p("selfsigned.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--make-certs")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ports", type=int, default=1,
                        help="plain HTTP device ports, all answering by the same rules (many devices, one process)")
    args = parser.parse_args()
    if args.make_certs:
        make_certs(args.make_certs)
        return 0

    http = [QuietServer(("127.0.0.1", 0), DeviceHandler) for _ in range(max(1, args.ports))]
    control = QuietServer(("127.0.0.1", 0), ControlHandler)
    SERVERS.extend(http + [control])
    STATE.ports["http"] = http[0].server_address[1]
    if args.cert:
        tls = QuietServer(("127.0.0.1", 0), TlsHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
        SERVERS.append(tls)
        STATE.ports["https"] = tls.server_address[1]

    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in SERVERS]
    for t in threads:
        t.start()
    ports = {"http": STATE.ports["http"], "https": STATE.ports["https"], "control": control.server_address[1]}
    if args.ports > 1:
        ports["http_ports"] = [server.server_address[1] for server in http]
    print(json.dumps(ports), flush=True)

    def watch_stdin():
        try:
            while sys.stdin.read(1):
                pass
        except Exception:
            pass
        shutdown_all()

    threading.Thread(target=watch_stdin, daemon=True).start()
    for t in threads:
        t.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())

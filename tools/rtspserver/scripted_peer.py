#!/usr/bin/python3
"""A scripted RTSP server for error-case tests.

  scripted_peer.py '<json script>'

Listens on 127.0.0.1 port 0, prints "PORT <n>", accepts one connection and plays the script: a list
of steps, each answering one request:
  {"expect": "DESCRIBE",            method the request must have (logged as MISMATCH otherwise)
   "reply": "RTSP/1.0 ...",          reply text; {cseq} and {port} are filled in, "\n" becomes CRLF
   "raw_hex": "2400...",             bytes sent after the reply (interleaved frames, garbage)
   "digest": {"user": u, "password": p, "realm": r, "nonce": n, "qop": true, "stale_nonce": o},
                                     answer 401 with a challenge until a correct Authorization comes;
                                     with "stale_nonce" the first challenge offers that nonce and a
                                     correct answer to it gets a stale=true challenge with the real one
   "close": true}                    close the connection after this step
Every request received is printed as "REQ <json>" (method, url, headers). Exits when the script
ends and the client closes, or when standard input closes.

  scripted_peer.py --faults '<json config>'

serves many connections instead: cameras that replay H.264 clips and misbehave in one way each, for
the fault soak (see fault_peer.py).
"""

import hashlib
import json
import os
import select
import socket
import sys


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_auth(value):
    params = {}
    if not value.startswith("Digest "):
        return params
    rest = value[7:]
    while rest:
        rest = rest.lstrip(" ,")
        if "=" not in rest:
            break
        name, rest = rest.split("=", 1)
        if rest.startswith('"'):
            end = rest.index('"', 1)
            params[name.strip()] = rest[1:end]
            rest = rest[end + 1:]
        else:
            part = rest.split(",", 1)
            params[name.strip()] = part[0].strip()
            rest = part[1] if len(part) > 1 else ""
    return params


def digest_ok(request, cfg, nonce=None):
    nonce = nonce or cfg["nonce"]
    params = parse_auth(request["headers"].get("authorization", ""))
    if not params or params.get("username") != cfg["user"] or params.get("nonce") != nonce:
        return False
    ha1 = md5("%s:%s:%s" % (cfg["user"], cfg["realm"], cfg["password"]))
    ha2 = md5("%s:%s" % (request["method"], params.get("uri", "")))
    if cfg.get("qop"):
        expected = md5("%s:%s:%s:%s:auth:%s" % (ha1, nonce, params.get("nc", ""), params.get("cnonce", ""), ha2))
    else:
        expected = md5("%s:%s:%s" % (ha1, nonce, ha2))
    return params.get("response") == expected


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def read_request(self):
        while b"\r\n\r\n" not in self.buf:
            if not self.fill():
                return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, url = (lines[0].split(" ") + ["", ""])[:2]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            if not self.fill():
                return None
        body, self.buf = self.buf[:length], self.buf[length:]
        return {"method": method, "url": url, "headers": headers, "body": body.decode("latin-1")}

    def fill(self):
        while True:
            readable, _, _ = select.select([self.sock, sys.stdin], [], [], 10)
            if sys.stdin in readable and not os.read(sys.stdin.fileno(), 4096):
                sys.exit(0)
            if self.sock in readable:
                data = self.sock.recv(65536)
                if not data:
                    return False
                self.buf += data
                return True
            if not readable:
                return False


def main():
    if sys.argv[1] == "--faults":
        import fault_peer
        return fault_peer.main(sys.argv[2:])
    script = json.loads(sys.argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    print("PORT %d" % port, flush=True)
    readable, _, _ = select.select([listener, sys.stdin], [], [], 30)
    if listener not in readable:
        return 0
    sock, _ = listener.accept()
    conn = Conn(sock)
    for step in script:
        while True:
            request = conn.read_request()
            if request is None:
                print("EOF", flush=True)
                return 0
            print("REQ " + json.dumps(request), flush=True)
            if step.get("expect") and request["method"] != step["expect"]:
                print("MISMATCH expected %s got %s" % (step["expect"], request["method"]), flush=True)
            cseq = request["headers"].get("cseq", "0")
            cfg = step.get("digest")
            if cfg and not digest_ok(request, cfg):
                nonce, stale = cfg["nonce"], False
                if cfg.get("stale_nonce"):
                    if digest_ok(request, cfg, cfg["stale_nonce"]):
                        stale = True
                    elif "authorization" not in request["headers"]:
                        nonce = cfg["stale_nonce"]
                challenge = 'Digest realm="%s", nonce="%s"' % (cfg["realm"], nonce)
                if cfg.get("qop"):
                    challenge += ', qop="auth"'
                if stale:
                    challenge += ", stale=true"
                reply = "RTSP/1.0 401 Unauthorized\r\nCSeq: %s\r\nWWW-Authenticate: %s\r\n\r\n" % (cseq, challenge)
                sock.sendall(reply.encode())
                continue
            break
        reply = step.get("reply", "")
        reply = reply.replace("{cseq}", cseq).replace("{port}", str(port)).replace("\n", "\r\n")
        sock.sendall(reply.encode("latin-1") + bytes.fromhex(step.get("raw_hex", "")))
        if step.get("close"):
            sock.close()
            print("CLOSED", flush=True)
            return 0
    # Script done: hold the connection until the client or the test goes.
    while conn.fill():
        request = conn.read_request()
        if request is None:
            break
        print("REQ " + json.dumps(request), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

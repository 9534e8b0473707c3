"""Long-lived exchanges for the device simulator: a multipart alert stream and a raw upload sink.

Loaded by devicesim.py, which hands over its action table and control tables through register().

Rule actions (besides the fields every rule has):
    {"action": "stream", "stream": NAME (default: the request path), "boundary": "boundary",
     "chunked": false}
        Answers 200 with "Content-Type: multipart/mixed; boundary=..." and keeps the body open. Bytes fed
        through the control port are written as they come (each feed is one write; with "chunked" one
        chunk), nothing else is ever sent: the stream is silent until fed. Without "chunked" the body
        has no length and ends when the connection closes, as many devices send it.
    {"action": "sink", "sink": NAME (default: the request path), "status": 200}
        Reads the request body as raw bytes until the peer closes (neither a length nor chunking is
        expected) and records them as they arrive, with the request's header lines; answers "status"
        at the end if the peer still listens.

Control port:
    POST /stream/feed   {"name": NAME, "text": "..."} or {"name": NAME, "hex": "..."}
                        queued bytes go to the newest open connection of the stream, or wait for one
    POST /stream/drop   {"name": NAME}  closes every open connection of the stream (a FIN, no answer)
    POST /stream/refuse {"name": NAME, "status": 401, "body": "..."}  later openings get that answer
                        (status 0 accepts again)
    GET  /stream?name=NAME  {"openings": N (requests that reached the stream, refused ones included),
                             "open": connections open now, "sent": body bytes written}
    GET  /sink?name=NAME    {"requests": [{"headers": ["Name: value", ...], "data": hex,
                             "done": true when the peer closed}]}
POST /reset clears both.
"""

import json
import select
import socket
import threading
import urllib.parse

LOCK = threading.Condition()
STREAMS = {}
SINKS = {}

# Upper bound of what one sink request records, so a runaway peer cannot exhaust the test machine.
SINK_LIMIT = 64 * 1024 * 1024


class Stream:
    def __init__(self):
        self.openings = 0
        self.active = []  # open connections, oldest first
        self.items = []   # fed byte strings not yet written
        self.refuse = None
        self.sent = 0


class Connection:
    def __init__(self):
        self.dropped = False


def stream(name):
    s = STREAMS.get(name)
    if s is None:
        s = STREAMS[name] = Stream()
    return s


def reset():
    with LOCK:
        for s in STREAMS.values():
            for c in s.active:
                c.dropped = True
        STREAMS.clear()
        SINKS.clear()
        LOCK.notify_all()


def peer_gone(sock):
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        if not readable:
            return False
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def close_hard(handler):
    handler.close_connection = True
    try:
        handler.connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def make_stream_action(send_reply):
    def action_stream(handler, rule):
        name = rule.get("stream", handler.path)
        with LOCK:
            s = stream(name)
            s.openings += 1
            refuse = s.refuse
        if refuse is not None:
            send_reply(handler, int(refuse.get("status", 401)), refuse.get("body", ""), {}, close=True)
            return
        chunked = bool(rule.get("chunked", False))
        handler.send_response(200)
        handler.send_header("Content-Type", "multipart/mixed; boundary=%s" % rule.get("boundary", "boundary"))
        if chunked:
            handler.send_header("Transfer-Encoding", "chunked")
        else:
            handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.flush()
        handler.close_connection = True
        me = Connection()
        with LOCK:
            s.active.append(me)
        try:
            while True:
                with LOCK:
                    if not me.dropped and not (s.items and s.active and s.active[-1] is me):
                        LOCK.wait(0.05)
                    if me.dropped:
                        break
                    batch = []
                    if s.items and s.active and s.active[-1] is me:
                        batch, s.items = s.items, []
                for data in batch:
                    if chunked:
                        handler.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                    else:
                        handler.wfile.write(data)
                    handler.wfile.flush()
                    with LOCK:
                        s.sent += len(data)
                if peer_gone(handler.connection):
                    break
        except OSError:
            pass
        finally:
            with LOCK:
                if me in s.active:
                    s.active.remove(me)
            close_hard(handler)

    return action_stream


def action_sink(handler, rule):
    name = rule.get("sink", handler.path)
    record = {"headers": ["%s: %s" % (k, v) for k, v in handler.headers.items()], "data": bytearray(),
              "done": False}
    with LOCK:
        SINKS.setdefault(name, []).append(record)
    try:
        while True:
            chunk = handler.rfile.read1(65536)
            if not chunk:
                break
            with LOCK:
                if len(record["data"]) + len(chunk) > SINK_LIMIT:
                    break
                record["data"] += chunk
    except OSError:
        pass
    with LOCK:
        record["done"] = True
    try:
        status = int(rule.get("status", 200))
        handler.send_response(status)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        handler.wfile.flush()
    except OSError:
        pass
    close_hard(handler)


def name_of(data):
    return (data or {}).get("name", "")


def control_feed(data):
    data = data or {}
    payload = bytes.fromhex(data["hex"]) if "hex" in data else data.get("text", "").encode("utf-8")
    with LOCK:
        stream(name_of(data)).items.append(payload)
        LOCK.notify_all()
    return 200, "ok\n"


def control_drop(data):
    with LOCK:
        for c in stream(name_of(data)).active:
            c.dropped = True
        LOCK.notify_all()
    return 200, "ok\n"


def control_refuse(data):
    data = data or {}
    with LOCK:
        s = stream(name_of(data))
        s.refuse = dict(data) if int(data.get("status", 0)) else None
    return 200, "ok\n"


def query_name(query):
    return urllib.parse.parse_qs(query).get("name", [""])[0]


def control_stream_status(query):
    with LOCK:
        s = stream(query_name(query))
        text = json.dumps({"openings": s.openings, "open": len(s.active), "sent": s.sent})
    return 200, text + "\n"


def control_sink_status(query):
    with LOCK:
        requests = [{"headers": r["headers"], "data": bytes(r["data"]).hex(), "done": r["done"]}
                    for r in SINKS.get(query_name(query), [])]
    return 200, json.dumps({"requests": requests}) + "\n"


def register(actions, control_get, control_post, reset_hooks, send_reply):
    actions["stream"] = make_stream_action(send_reply)
    actions["sink"] = action_sink
    control_post["/stream/feed"] = control_feed
    control_post["/stream/drop"] = control_drop
    control_post["/stream/refuse"] = control_refuse
    control_get["/stream"] = control_stream_status
    control_get["/sink"] = control_sink_status
    reset_hooks.append(reset)

#!/usr/bin/python3
"""A TLS front on loopback for the GStreamer server's HTTP tunnel: every TLS connection it accepts is
relayed to a plain connection to the target port. The server cannot read a chunked POST body, which
a client sends over HTTP/1.1: such a body is passed on de-chunked, with a Content-Length header in
place of the chunking. Prints "PORT <n>" once it listens and exits when standard input closes.

  tls_front.py CERT KEY TARGET_PORT
"""

import socket
import ssl
import sys
import threading


def close_both(a, b):
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except (OSError, ssl.SSLError):
        pass
    close_both(source, target)


def chunks(conn, rest=b""):
    """Yields the body pieces of a chunked upload as they arrive; 'rest' holds bytes already read."""
    buffer = rest
    while True:
        while b"\r\n" not in buffer:
            piece = conn.recv(65536)
            if not piece:
                return
            buffer += piece
        line, buffer = buffer.split(b"\r\n", 1)
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return
        while len(buffer) < size + 2:
            piece = conn.recv(65536)
            if not piece:
                return
            buffer += piece
        yield buffer[:size]
        buffer = buffer[size + 2:]


def dechunk_post(source, target, data=b""):
    """Passes the request head on, de-chunking the body of a chunked POST; then relays as is. 'data'
    holds what was already read from the source."""
    try:
        while b"\r\n\r\n" not in data:
            piece = source.recv(65536)
            if not piece:
                target.sendall(data)
                return relay(source, target)
            data += piece
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        chunked = lines[0].startswith(b"POST ") and any(
            l.lower().replace(b" ", b"") == b"transfer-encoding:chunked" for l in lines[1:])
        if not chunked:
            target.sendall(data)
            return relay(source, target)
        lines = [l for l in lines if not l.lower().startswith(b"transfer-encoding:")]
        lines.append(b"Content-Length: 32767")
        target.sendall(b"\r\n".join(lines) + b"\r\n\r\n")
        for piece in chunks(source, rest):
            target.sendall(piece)
    except (OSError, ssl.SSLError, ValueError):
        pass
    close_both(source, target)


def main():
    cert, key, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    def accept():
        while True:
            conn, _ = listener.accept()
            try:
                tls = context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError) as e:
                print("TLS refused %s" % e, flush=True)
                continue
            plain = socket.create_connection(("127.0.0.1", port))
            threading.Thread(target=dechunk_post, args=(tls, plain), daemon=True).start()
            threading.Thread(target=relay, args=(plain, tls), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())

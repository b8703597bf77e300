#!/usr/bin/python3
"""Opens idle connections to the gateway, for measuring what each one costs it.

    idleconns.py PORT COUNT MODE

MODE is one of:
  plain     plain HTTP/1.1: one request (answered 404, no backend call), then idle
  http/1.1  TLS with that ALPN, idle after the handshake
  h2        TLS with ALPN "h2": sends the preface and waits for the server's SETTINGS,
            as a client about to make requests would, then idle
  h2req     as h2, then one request (answered 404, no backend call) read to its end,
            then idle: a connection that has served a request
  hello     a TLS handshake left pending: the ClientHello is sent and the server's reply
            never answered
Prints "<COUNT> open" once all are idle, then holds them until standard input closes.
"""

import socket
import ssl
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"
REQUEST = b"GET /idle HTTP/1.1\r\nHost: localhost\r\n\r\n"
# HEADERS on stream 1, END_STREAM and END_HEADERS: GET https://localhost/idle, the method
# and scheme from the static table; path, authority and user-agent as literals of indexed
# names added to the header table, as clients send them.
H2_BLOCK = b"\x82\x87\x44\x05/idle\x41\x09localhost\x7a\x09idleconns"
H2_REQUEST = len(H2_BLOCK).to_bytes(3, "big") + b"\x01\x05\x00\x00\x00\x01" + H2_BLOCK


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise SystemExit("connection closed before the reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += sock.recv(length - len(body))


def open_plain(port):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(REQUEST)
    read_reply(sock)
    return sock


def open_hello(port, context):
    sock = socket.create_connection(("127.0.0.1", port))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    sock.sendall(outgoing.read())
    # Wait for the server's first flight, so it has done its part of the handshake.
    if not sock.recv(4096):
        raise SystemExit("connection closed during the handshake")
    return (sock, tls)


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise SystemExit("connection closed")
        data += chunk
    return data


def read_frame(sock):
    """Returns (type, flags, stream) of the next frame, its payload read and dropped."""
    header = read_exactly(sock, 9)
    read_exactly(sock, int.from_bytes(header[:3], "big"))
    return header[3], header[4], int.from_bytes(header[5:9], "big") & 0x7FFFFFFF


def open_tls(port, context, alpn, request=False):
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    if sock.selected_alpn_protocol() != alpn:
        raise SystemExit("negotiated " + str(sock.selected_alpn_protocol()))
    if alpn == "h2":
        sock.sendall(PREFACE + EMPTY_SETTINGS)
        read_frame(sock)  # the server's SETTINGS frame comes first
        # The request goes with the acknowledgement: sent apart, it would wait for the
        # server's delayed ACK of the first (Nagle).
        sock.sendall(SETTINGS_ACK + (H2_REQUEST if request else b""))
        if request:
            while True:  # until the frame that ends stream 1 (HEADERS or DATA)
                kind, flags, stream = read_frame(sock)
                if stream == 1 and kind in (0, 1) and flags & 0x1:
                    break
    return sock


def main():
    port, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if mode in ("http/1.1", "h2", "h2req"):
        context.set_alpn_protocols(["h2" if mode == "h2req" else mode])
    held = []
    for _ in range(count):
        if mode == "plain":
            held.append(open_plain(port))
        elif mode == "hello":
            held.append(open_hello(port, context))
        elif mode == "h2req":
            held.append(open_tls(port, context, "h2", request=True))
        else:
            held.append(open_tls(port, context, mode))
    print(f"{count} open", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()

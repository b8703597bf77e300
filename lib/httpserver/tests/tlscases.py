#!/usr/bin/python3
"""TLS client cases for the HTTP/1.1 server tests, run with Debian's Python.

    tlscases.py PORT CASE

Each case connects to 127.0.0.1:PORT over TLS (ALPN "http/1.1", certificate not
checked), misbehaves as its name says, and prints what it saw as "key value" lines.
"""

import socket
import ssl
import sys
import time

PORT = 0


def out(key, value=""):
    print(f"{key} {value}".rstrip(), flush=True)


def context():
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    c.set_alpn_protocols(["http/1.1"])
    return c


def connect(rcvbuf=0):
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", PORT))
    return context().wrap_socket(raw, server_hostname="localhost")


def request(path, extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: t\r\n{extra}\r\n".encode()


def read_all(sock):
    """Everything until the server closes; "eof" or the error that ended it."""
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data, "eof"
            data += chunk
    except ssl.SSLEOFError:
        return data, "eof"
    except (ConnectionResetError, ssl.SSLError, OSError) as e:
        return data, type(e).__name__


def case_garbage_record():
    """A record that no key decrypts, after a good request: the server closes."""
    s = connect()
    s.sendall(request("/info"))
    first = s.recv(65536)
    out("first", first.split(b"\r\n")[0].decode())
    sock = socket.socket(fileno=socket.dup(s.fileno()))
    sock.sendall(b"\x17\x03\x03\x00\x20" + b"\xaa" * 32)
    data, end = read_all(s)
    out("closed", "yes" if end in ("eof", "SSLError", "ConnectionResetError") else end)
    sock.close()


def case_not_tls_after_hello():
    """Bytes that are no TLS record at all where a record should start."""
    s = connect()
    sock = socket.socket(fileno=socket.dup(s.fileno()))
    sock.sendall(b"\x01" * 64)
    data, end = read_all(s)
    out("closed", "yes" if end in ("eof", "SSLError", "ConnectionResetError") else end)
    sock.close()


def case_reset_mid_request():
    """Half a request, then a reset (SO_LINGER 0)."""
    s = connect()
    s.sendall(b"GET /info HTTP/1.1\r\nHo")
    time.sleep(0.05)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()
    out("reset", "done")


def case_half_close():
    """A whole request, then the client shuts its sending side without close_notify:
    the reply still arrives."""
    s = connect()
    s.sendall(request("/info"))
    sock = socket.socket(fileno=socket.dup(s.fileno()))
    sock.shutdown(socket.SHUT_WR)
    data, end = read_all(s)
    out("status", data.split(b"\r\n")[0].decode())
    out("body", "yes" if b"path=/info" in data else "no")
    sock.close()


def case_slow_reader():
    """A large reply to a client with a small receive buffer that reads slowly: the
    server waits for room and the reply arrives whole."""
    s = connect(rcvbuf=4096)
    s.sendall(request("/large", "Connection: close\r\n"))
    time.sleep(0.3)  # the server fills the socket and must wait for room
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
        time.sleep(0.0005)
    head, _, body = data.partition(b"\r\n\r\n")
    out("status", head.split(b"\r\n")[0].decode())
    out("payload", body.count(b"l"))


def case_record_holds_next_request():
    """Two requests in one record, the first exactly the size of the server's input
    buffer: the second waits inside the TLS layer, where the socket does not show it,
    and is answered without the client sending anything more."""
    s = connect()
    s.settimeout(5)
    head = b"GET /info HTTP/1.1\r\nHost: t\r\nX-Pad: "
    first = head + b"p" * (8192 - len(head) - 4) + b"\r\n\r\n"
    s.sendall(first + request("/info", "Connection: close\r\n"))
    data, end = read_all(s)
    out("replies", data.count(b"HTTP/1.1 200 OK"))


def main():
    global PORT
    PORT = int(sys.argv[1])
    globals()["case_" + sys.argv[2]]()


if __name__ == "__main__":
    main()

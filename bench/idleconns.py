#!/usr/bin/python3
"""Opens idle TLS connections to the gateway, for measuring what each one costs it.

    idleconns.py PORT COUNT ALPN

ALPN is "h2" (each connection also sends the preface and waits for the server's
SETTINGS, as a client about to make requests would) or "http/1.1". Prints "<COUNT> open"
once all are idle, then holds them until standard input closes.
"""

import socket
import ssl
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"


def main():
    port, count, alpn = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols([alpn])
    held = []
    for _ in range(count):
        sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
        if sock.selected_alpn_protocol() != alpn:
            raise SystemExit("negotiated " + str(sock.selected_alpn_protocol()))
        if alpn == "h2":
            sock.sendall(PREFACE + EMPTY_SETTINGS)
            header = b""
            while len(header) < 9:  # the server's SETTINGS frame comes first
                header += sock.recv(9 - len(header))
            length = int.from_bytes(header[:3], "big")
            while length > 0:
                length -= len(sock.recv(length))
            sock.sendall(SETTINGS_ACK)
        held.append(sock)
    print(f"{count} open", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()

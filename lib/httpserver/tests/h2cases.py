#!/usr/bin/python3
"""HTTP/2 client cases for the server tests, run with Debian's Python and its h2 module.

    h2cases.py PORT CASE [ARG...]

Each case connects to 127.0.0.1:PORT over TLS (ALPN "h2", certificate not checked),
does what its name says and prints what it saw as "key value" lines on standard output,
for the C++ test to compare. Well-behaved cases use the h2 state machine; the attack
cases write raw frames and read the server's frames raw, since h2 itself refuses to
misbehave.
"""

import gzip
import select
import socket
import ssl
import struct
import sys
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PORT = 0


def out(key, value=""):
    print(f"{key} {value}".rstrip(), flush=True)


def tls_socket():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2", "http/1.1"])
    raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock = context.wrap_socket(raw, server_hostname="localhost")
    if sock.selected_alpn_protocol() != "h2":
        raise SystemExit(f"alpn {sock.selected_alpn_protocol()}")
    return sock


class Client:
    """A well-behaved client on the h2 state machine."""

    def __init__(self, settings=None, ack_data=True):
        self.sock = tls_socket()
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.ack_data = ack_data
        self.streams = {}  # id -> {"headers", "body", "trailers", "reset", "ended"}
        self.goaway = None
        self.closed = False
        self.settings_seen = False
        self.flush()
        # The server's SETTINGS first, so its limits apply to what this client opens.
        self.wait(lambda: self.settings_seen, 5)

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def stream(self, sid):
        return self.streams.setdefault(sid, {"headers": None, "body": bytearray(), "trailers": None, "reset": None,
                                             "ended": False, "window_updates": 0})

    def pump(self, timeout):
        """Reads and handles what arrives within `timeout` seconds (at least one read)."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready and self.sock.pending() == 0:
            return False
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, OSError):
            data = b""
        if not data:
            self.closed = True
            return False
        for event in self.conn.receive_data(data):
            self.handle(event)
        self.flush()
        return True

    def handle(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            self.stream(event.stream_id)["headers"] = dict(event.headers)
        elif isinstance(event, h2.events.DataReceived):
            self.stream(event.stream_id)["body"] += event.data
            if self.ack_data:
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.TrailersReceived):
            self.stream(event.stream_id)["trailers"] = dict(event.headers)
        elif isinstance(event, h2.events.StreamEnded):
            self.stream(event.stream_id)["ended"] = True
        elif isinstance(event, h2.events.StreamReset):
            self.stream(event.stream_id)["reset"] = int(event.error_code)
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway = (int(event.error_code), event.last_stream_id)
        elif isinstance(event, h2.events.RemoteSettingsChanged):
            self.settings_seen = True
        elif isinstance(event, h2.events.WindowUpdated) and event.stream_id:
            self.stream(event.stream_id)["window_updates"] += 1

    def wait(self, done, timeout=10):
        deadline = time.time() + timeout
        while not done():
            left = deadline - time.time()
            if left <= 0 or self.closed:
                return False
            self.pump(left)
        return True

    def request(self, method, path, headers=(), body=None, end=True):
        sid = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "https"), (":authority", "t"), (":path", path)] + list(headers)
        self.conn.send_headers(sid, fields, end_stream=(body is None and end))
        if body is not None:
            self.conn.send_data(sid, body, end_stream=end)
        self.flush()
        self.stream(sid)
        return sid

    def finished(self, sid):
        s = self.stream(sid)
        return s["ended"] or s["reset"] is not None

    def fetch(self, method, path, headers=(), body=None, timeout=10):
        sid = self.request(method, path, headers, body)
        self.wait(lambda: self.finished(sid), timeout)
        return self.stream(sid)


def show(prefix, s):
    """Prints a finished stream: status, body, chosen headers, trailers, reset code."""
    if s["reset"] is not None:
        out(prefix + "reset", s["reset"])
        return
    if s["headers"] is None:
        out(prefix + "none")
        return
    out(prefix + "status", s["headers"][b":status"].decode())
    out(prefix + "body", s["body"].decode(errors="replace").replace("\n", "\\n"))
    for name in (b"content-type", b"content-length", b"x-content-type-options", b"x-handler"):
        if name in s["headers"]:
            out(prefix + name.decode(), s["headers"][name].decode())
    if s["trailers"]:
        for name, value in sorted(s["trailers"].items()):
            out(prefix + "trailer", name.decode() + "=" + value.decode())


# --- raw frames, for clients that misbehave ---------------------------------------------


class Raw:
    """Writes frames as given and reads the server's frames, answering its SETTINGS."""

    def __init__(self, settings=None):
        self.sock = tls_socket()
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.data = {}
        self.ended = set()
        self.settings = None
        self.buffer = b""
        self.goaway = None
        self.resets = {}
        self.headers = {}
        self.closed = False
        frame = SettingsFrame(0)
        frame.settings = settings or {}
        self.send(PREFACE + frame.serialize())

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True

    def block(self, fields):
        return self.encoder.encode(fields)

    def pump(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready and self.sock.pending() == 0:
            return
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, ssl.SSLError, OSError):
            data = b""
        if not data:
            self.closed = True
            return
        self.buffer += data
        while len(self.buffer) >= 9:
            frame, length = Frame.parse_frame_header(memoryview(self.buffer[:9]))
            if len(self.buffer) < 9 + length:
                break
            frame.parse_body(memoryview(self.buffer[9:9 + length]))
            self.buffer = self.buffer[9 + length:]
            if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
                self.settings = dict(frame.settings)
                self.send(SettingsFrame(0, flags=["ACK"]).serialize())
            elif isinstance(frame, GoAwayFrame):
                self.goaway = (frame.error_code, frame.last_stream_id)
            elif isinstance(frame, RstStreamFrame):
                self.resets[frame.stream_id] = frame.error_code
            elif isinstance(frame, HeadersFrame):
                self.headers[frame.stream_id] = dict(self.decoder.decode(frame.data, raw=True))
            elif isinstance(frame, DataFrame):
                self.data[frame.stream_id] = self.data.get(frame.stream_id, b"") + frame.data
            if isinstance(frame, (HeadersFrame, DataFrame)) and "END_STREAM" in frame.flags:
                self.ended.add(frame.stream_id)

    def wait(self, done, timeout=10):
        deadline = time.time() + timeout
        while not done() and not self.closed and time.time() < deadline:
            self.pump(deadline - time.time())
        return done()

    def wait_goaway(self, timeout=10):
        self.wait(lambda: self.goaway is not None, timeout)
        if self.goaway is None:
            out("goaway none" + (" closed" if self.closed else ""))
        else:
            out("goaway", self.goaway[0])

    def request_block(self, path="/info", method="GET", index=True):
        # Without indexing, the block adds nothing to the server's table.
        fields = [(":method", method), (":scheme", "https"), (":authority", "t"), (":path", path)]
        return self.block(fields if index else [f + (True,) for f in fields])


def bystander_check(bystander):
    """The connection opened before the attack is still served, and so is a new one."""
    out("bystander", bystander.fetch("GET", "/info")["headers"][b":status"].decode())
    out("afterwards", Client().fetch("GET", "/info")["headers"][b":status"].decode())


# --- the cases -------------------------------------------------------------------------------


def case_fetch(method, path, *headers):
    """One request: headers as name=value; a header "body=..." is the request body."""
    c = Client()
    body = None
    fields = []
    for h in headers:
        name, value = h.split("=", 1)
        if name == "body":
            body = value.encode()
        elif name == "gzbody":
            body = gzip.compress(value.encode())
        else:
            fields.append((name, value))
    show("", c.fetch(method, path, fields, body))


def case_many(count):
    count = int(count)
    c = Client()
    sids = {c.request("POST", f"/echo?n={i}", [], (f"stream-{i}-" * (i + 1)).encode()): i for i in range(count)}
    c.wait(lambda: all(c.finished(sid) for sid in sids), 20)
    good = sum(1 for sid, i in sids.items()
               if c.stream(sid)["headers"] and c.stream(sid)["headers"][b":status"] == b"200"
               and c.stream(sid)["body"] == (f"stream-{i}-" * (i + 1)).encode())
    out("answered", good)


def case_download(path):
    """A large reply; checks that byte i is i % 251. With "?reject" in the path, the
    request sends 16 KiB of body and leaves it open."""
    c = Client()
    if "reject" in path:
        sid = c.request("POST", path, [], b"u" * (16 << 10), end=False)
        c.wait(lambda: c.finished(sid), 60)
        s = c.stream(sid)
    else:
        s = c.fetch("GET", path, timeout=60)
    show_status = s["headers"][b":status"].decode() if s["headers"] else "none"
    out("status", show_status)
    out("size", len(s["body"]))
    body = s["body"]
    expected = (bytes(range(251)) * (len(body) // 251 + 1))[:len(body)]
    out("pattern", "ok" if body == expected else "differs")
    if s["reset"] is not None:
        out("reset", s["reset"])


def case_budget():
    """Large replies against a reply budget with room for one: a client that does not
    read holds one, then another connection asks for two more."""
    holder = Client(ack_data=False)
    held = holder.request("GET", "/large")
    holder.wait(lambda: holder.stream(held)["headers"] is not None, 10)
    out("held.status", holder.stream(held)["headers"][b":status"].decode())
    c = Client()
    show("refused.", c.fetch("GET", "/large"))
    s = c.fetch("GET", "/large?twice", timeout=30)
    out("underway.reset", s["reset"])
    show("next.", c.fetch("GET", "/info"))
    holder.sock.close()
    time.sleep(0.5)
    s = c.fetch("GET", "/large", timeout=60)
    out("after.status", s["headers"][b":status"].decode() if s["headers"] else "none")
    out("after.size", len(s["body"]))


def case_reset():
    c = Client()
    sid = c.request("POST", "/wait", [], b"x", end=False)
    time.sleep(0.2)
    c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
    c.flush()
    out("reset", sid)
    show("next.", c.fetch("GET", "/info"))


def case_abandon(method, path, ms):
    """A request the client resets after `ms` milliseconds."""
    c = Client()
    sid = c.request(method, path)
    time.sleep(int(ms) / 1000)
    c.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)
    c.flush()
    out("reset", sid)
    c.wait(lambda: False, 0.2)


def case_stall_upload(total):
    """The server's windows are small and its handler holds back: uploading stops there."""
    total = int(total)
    c = Client()
    sid = c.request("POST", "/hold", [], None, end=False)
    sent = 0
    payload = b"u" * total

    def push():
        nonlocal sent
        while sent < total:
            room = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size, total - sent)
            if room <= 0:
                break
            c.conn.send_data(sid, payload[sent:sent + room], end_stream=(sent + room == total))
            sent += room
        c.flush()

    push()
    deadline = time.time() + 0.5
    while time.time() < deadline:
        c.pump(deadline - time.time())
        push()
    out("blocked_at", sent)
    release = c.request("GET", "/release")
    c.wait(lambda: c.finished(release))
    deadline = time.time() + 10
    while not c.finished(sid) and time.time() < deadline:
        push()
        c.pump(0.05)
    out("sent", sent)
    show("", c.stream(sid))


def case_trailers():
    c = Client()
    sid = c.request("POST", "/echo", [("te", "trailers")], b"first ", end=False)
    c.conn.send_data(sid, b"second")
    c.conn.send_headers(sid, [("x-request-trailer", "1")], end_stream=True)
    c.flush()
    c.wait(lambda: c.finished(sid))
    show("echo.", c.stream(sid))
    show("trailers.", c.fetch("GET", "/trailers"))


def case_malformed():
    """Requests the server must refuse, each on its own stream of one connection."""
    r = Raw()
    # Content-Length says 10, the body holds 5.
    r.send(HeadersFrame(1, r.block([(":method", "POST"), (":scheme", "https"), (":authority", "t"),
                                    (":path", "/echo"), ("content-length", "10")]),
                        flags=["END_HEADERS"]).serialize())
    r.send(DataFrame(1, b"12345", flags=["END_STREAM"]).serialize())
    # No :path.
    r.send(HeadersFrame(3, r.block([(":method", "GET"), (":scheme", "https"), (":authority", "t")]),
                        flags=["END_HEADERS", "END_STREAM"]).serialize())
    # A header name in capitals.
    r.send(HeadersFrame(5, r.block([(":method", "GET"), (":scheme", "https"), (":path", "/info"), ("X-Up", "1")]),
                        flags=["END_HEADERS", "END_STREAM"]).serialize())
    # A connection-specific header.
    r.send(HeadersFrame(7, r.block([(":method", "GET"), (":scheme", "https"), (":path", "/info"),
                                    ("connection", "keep-alive")]), flags=["END_HEADERS", "END_STREAM"]).serialize())
    r.wait(lambda: len(r.resets) >= 4, 5)
    for sid in (1, 3, 5, 7):
        out(f"stream{sid}", r.resets.get(sid, "none"))
    # A :path that is not a path is refused; one that cannot be decoded is answered 400;
    # the connection goes on.
    c = Client()
    show("nopath.", c.fetch("GET", "nopath"))
    show("badpath.", c.fetch("GET", "/bad%zz"))
    big = [(f"x-big-{i}", "v" * 8000) for i in range(10)]
    show("toolarge.", c.fetch("GET", "/info", big))
    show("after.", c.fetch("GET", "/info"))


def case_max_streams(count):
    count = int(count)
    r = Raw()
    r.wait(lambda: r.settings is not None, 5)
    out("advertised", r.settings.get(3))  # SETTINGS_MAX_CONCURRENT_STREAMS
    time.sleep(0.1)  # the server sees the acknowledgement of its limit first
    for i in range(count + 1):
        r.send(HeadersFrame(1 + 2 * i, r.request_block("/wait", "POST"), flags=["END_HEADERS"]).serialize())
    # A client that goes beyond the limit it has acknowledged breaks the protocol.
    r.wait(lambda: r.goaway is not None, 5)
    out("goaway", f"{r.goaway[0]} last {r.goaway[1]}" if r.goaway else "none")
    out("resets", len(r.resets))


def case_graceful():
    # Raw frames: h2 itself takes a GOAWAY as the end of every stream.
    r = Raw()
    r.send(HeadersFrame(1, r.request_block("/slow"), flags=["END_HEADERS", "END_STREAM"]).serialize())
    out("started", 1)
    r.wait(lambda: r.goaway is not None and 1 in r.ended, 10)
    if r.goaway:
        out("goaway", f"{r.goaway[0]} last {r.goaway[1]}")
    out("status", r.headers.get(1, {}).get(b":status", b"none").decode())
    out("body", r.data.get(1, b"").decode())
    r.wait(lambda: False, 5)
    out("closed", r.closed)


def case_rapid_reset(count):
    bystander = Client()
    r = Raw()
    block = r.request_block("/wait", "POST")
    for i in range(int(count)):
        sid = 1 + 2 * i
        r.send(HeadersFrame(sid, block, flags=["END_HEADERS"]).serialize() +
               RstStreamFrame(sid, error_code=8).serialize())
        if r.closed:
            break
    r.wait_goaway()
    bystander_check(bystander)


def case_continuation_flood():
    bystander = Client()
    r = Raw()
    block = r.request_block()
    r.send(HeadersFrame(1, block).serialize())
    for _ in range(5000):
        r.send(ContinuationFrame(1, r.block([("x-a", "b")])).serialize())
        if r.closed:
            break
    r.wait_goaway()
    bystander_check(bystander)


def case_hpack_bomb():
    bystander = Client()
    r = Raw()
    # One large entry in the dynamic table, then referenced over and over by its index
    # (one byte each) in the header block of a second request.
    r.send(HeadersFrame(1, r.request_block() + r.block([("x-bomb", "b" * 4000)]),
                        flags=["END_HEADERS", "END_STREAM"]).serialize())
    references = b"\xbe" * 16000
    r.send(HeadersFrame(3, r.request_block(index=False) + references,
                        flags=["END_HEADERS", "END_STREAM"]).serialize())
    r.wait_goaway()
    bystander_check(bystander)


def case_flood(kind, count):
    bystander = Client()
    r = Raw()
    count = int(count)
    if kind == "ping":
        frames = b"".join(PingFrame(0, opaque_data=struct.pack(">Q", i)).serialize() for i in range(count))
    elif kind == "settings":
        frames = b"".join(SettingsFrame(0, settings={4: 65535}).serialize() for _ in range(count))
    elif kind == "empty-data":
        r.send(HeadersFrame(1, r.request_block("/wait", "POST"), flags=["END_HEADERS"]).serialize())
        frames = b"".join(DataFrame(1, b"").serialize() for _ in range(count))
    elif kind == "unknown":
        frame = struct.pack(">I", 0)[1:] + bytes([0xfa, 0]) + struct.pack(">I", 0)
        frames = frame * count
    else:
        raise SystemExit("unknown flood " + kind)
    r.send(frames)
    r.wait_goaway()
    bystander_check(bystander)


def case_stream_stall():
    """The client keeps a stream's window closed while a long reply waits."""
    bystander = Client()
    c = Client(settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0}, ack_data=False)
    sid = c.request("GET", "/big")
    c.wait(lambda: c.finished(sid), 10)
    out("stream", c.stream(sid)["reset"])
    # Once the client opens its windows again, the connection serves as before.
    c.ack_data = True
    c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 65535})
    c.flush()
    show("next.", c.fetch("GET", "/info"))
    bystander_check(bystander)


def case_connection_stall():
    """The client reads a long reply but never opens the connection's window again."""
    bystander = Client()
    c = Client(ack_data=False)
    sid = c.request("GET", "/big")
    c.wait(lambda: c.goaway is not None or c.closed, 10)
    out("goaway", c.goaway[0] if c.goaway else "none")
    out("received", len(c.stream(sid)["body"]))
    bystander_check(bystander)


def case_flow_violation():
    bystander = Client()
    r = Raw()
    r.send(HeadersFrame(1, r.request_block("/hold", "POST"), flags=["END_HEADERS"]).serialize())
    chunk = b"v" * 16384
    for _ in range(8):  # 128 KiB into a 64 KiB window
        r.send(DataFrame(1, chunk).serialize())
    r.wait(lambda: r.goaway is not None or 1 in r.resets, 10)
    out("goaway", r.goaway[0] if r.goaway else "none")
    out("reset", r.resets.get(1, "none"))
    bystander_check(bystander)


def case_frame_too_large():
    bystander = Client()
    r = Raw()
    r.send(HeadersFrame(1, r.request_block("/hold", "POST"), flags=["END_HEADERS"]).serialize())
    r.send(DataFrame(1, b"v" * 20000).serialize())
    r.wait_goaway()
    bystander_check(bystander)


CASES = {
    "fetch": case_fetch,
    "many": case_many,
    "reset": case_reset,
    "abandon": case_abandon,
    "stall-upload": case_stall_upload,
    "trailers": case_trailers,
    "budget": case_budget,
    "download": case_download,
    "malformed": case_malformed,
    "max-streams": case_max_streams,
    "graceful": case_graceful,
    "rapid-reset": case_rapid_reset,
    "continuation-flood": case_continuation_flood,
    "hpack-bomb": case_hpack_bomb,
    "flood": case_flood,
    "stream-stall": case_stream_stall,
    "connection-stall": case_connection_stall,
    "flow-violation": case_flow_violation,
    "frame-too-large": case_frame_too_large,
}

if __name__ == "__main__":
    PORT = int(sys.argv[1])
    CASES[sys.argv[2]](*sys.argv[3:])

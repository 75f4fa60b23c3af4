#!/usr/bin/env python3
"""A web server on 127.0.0.1 for the fetcher's tests, with the faults a real one shows.

As a CTest fixture:
    fetch_server.py start STATE_DIR   starts it in the background; writes STATE_DIR/ports
                                      ("HTTP_PORT TLS_PORT", TLS_PORT 0 without openssl)
    fetch_server.py stop STATE_DIR    stops it
    fetch_server.py run STATE_DIR     runs it in the foreground (what `start` starts)

It serves generated files at /m/MODE/TOKEN/.../fNNN: NNN bytes, byte i being
(i * 131 + i // 251 + version) & 0xFF, where the version is 0 unless MODE changes the file.
TOKEN keeps the counters of one test apart from another's. GET /log/TOKEN gives the requests
seen for a token, one "path|range|if-range" line each. MODE is one of:

    ok            ranges (206), a strong ETag, Content-Length
    norange       ignores Range: always the whole file with 200, no validator
    status-CODE   always answers CODE
    fail-N        the first N requests of a file answer 500, the later ones as ok
    hang          reads the request and never answers
    stall         sends the head and half of the body, then nothing
    cut           the first request of a file sends the head and half the body and closes;
                  the later ones as ok
    cutnorange    the same, the later ones as norange
    cutopen       the first request sends half the body without Content-Length and closes
    replaced      each request of a file serves the next version (ETag "vN"); the first is cut
    endless       200 without Content-Length and a body that never ends
    announced     Content-Length of the real size + 1000
    short         Content-Length and body of half the real size
    overlong      Content-Length of the real size, then 1000 bytes more
    redirect-N    302 to redirect-(N-1), redirect-0 serves as ok
    slow-N        as ok, the body in pieces of 8 KiB with N ms between them
    gate          as ok once the test opens the gate (Server.gate), which each such request
                  waits for (a minute at most); Server.arrived is set when one comes

MODE.SCOPE applies MODE to some names only and serves the others as ok: SCOPE "index" is
index.json, "signature" index.json.minisig, "updates" and "releases" the files in those folders.

A request in a proxy's form (GET http://channel.invalid/m/..., a name that never resolves) is
served as the same path, so the server stands in for a proxy too.

A module too: `Server(root)` serves the files of a folder instead, under the same
/m/MODE/TOKEN/NAME paths and with the same modes, in a thread of the importing test.
"""

import hashlib
import http.server
import os
import re
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

IDLE_EXIT_SECONDS = 900  # a server whose test run died goes away by itself

SCOPES = {
    "index": lambda name: name == "index.json",
    "signature": lambda name: name == "index.json.minisig",
    "updates": lambda name: name.startswith("updates/"),
    "releases": lambda name: name.startswith("releases/"),
}


def content(size, version=0):
    return bytes((i * 131 + i // 251 + version) & 0xFF for i in range(size))


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.log = {}
        self.last_request = time.monotonic()
        self.arrived = threading.Event()
        self.gate = threading.Event()

    def count(self, key):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1
            self.last_request = time.monotonic()
            return self.counts[key]

    def record(self, token, line):
        with self.lock:
            self.log.setdefault(token, []).append(line)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set per server class
    root = None   # a folder to serve instead of generated files

    def log_message(self, *args):
        pass

    # ---- helpers ---------------------------------------------------------------------------

    def wait_for_client_to_leave(self, seconds=60):
        """Holds the connection open, sending nothing, until the client closes it."""
        end = time.monotonic() + seconds
        self.connection.setblocking(True)
        while time.monotonic() < end:
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable:
                try:
                    if not self.connection.recv(1024):
                        return
                except OSError:
                    return
        self.close_connection = True

    def send(self, status, body=b"", headers=(), length=None, pause=0):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        try:
            if not pause:
                self.wfile.write(body)
                return
            for at in range(0, len(body), 8192):
                self.wfile.write(body[at:at + 8192])
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            self.close_connection = True

    def range_start(self):
        match = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        return int(match.group(1)) if match else None

    def serve_whole_or_range(self, data, etag=None, ranges=True, pause=0):
        """200 with the whole file, or 206 with the rest from the asked offset; `pause` seconds
        between pieces of 8 KiB."""
        start = self.range_start() if ranges else None
        if start is not None and etag is not None:
            if_range = self.headers.get("If-Range")
            if if_range is not None and if_range != etag:
                start = None  # the file changed: all of the new one
        headers = [("ETag", etag)] if etag else []
        if ranges:
            headers.append(("Accept-Ranges", "bytes"))
        if start is None:
            self.send(200, data, headers, pause=pause)
        elif start >= len(data):
            self.send(416, b"", headers + [("Content-Range", f"bytes */{len(data)}")])
        else:
            headers.append(("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}"))
            self.send(206, data[start:], headers, pause=pause)

    def cut(self, data, announce=True, etag='"v0"'):
        """The head, half the body, and the connection closed."""
        self.send_response(200)
        if announce:
            self.send_header("Content-Length", str(len(data)))
        self.send_header("ETag", etag)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        self.close_connection = True

    # ---- GET -------------------------------------------------------------------------------

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        # A request through a proxy names the whole URL: this server is the proxy of the tests.
        proxied = re.fullmatch(r"http://[^/]+(/.*)", path)
        if proxied:
            path = proxied.group(1)
        if path.startswith("/log/"):
            token = path[5:]
            with self.state.lock:
                lines = list(self.state.log.get(token, []))
            self.send(200, "".join(line + "\n" for line in lines).encode())
            return
        match = re.fullmatch(r"/m/([a-z]+(?:-\d+)?)(?:\.([a-z]+))?/([^/]+)/(.+)", path)
        if match is None:
            self.send(404)
            return
        mode, scope, token, name = match.groups()
        if scope is not None and not SCOPES.get(scope, lambda _: False)(name):
            mode = "ok"
        self.state.record(token, f"{name}|{self.headers.get('Range', '')}|"
                                 f"{self.headers.get('If-Range', '')}")
        self.serve(mode, token, name)

    def file_data(self, name, version=0):
        if self.root is not None:
            full = os.path.realpath(os.path.join(self.root, name))
            if not full.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(full):
                return None
            with open(full, "rb") as f:
                return f.read()
        match = re.fullmatch(r"(?:.*/)?f(\d+)", name)
        return content(int(match.group(1)), version) if match else None

    def serve(self, mode, token, name):
        nth = self.state.count((mode, token, name))
        kind, _, number = mode.partition("-")
        if kind == "status":
            self.send(int(number), b"error page\n")
            return
        if kind == "redirect":
            left = int(number)
            target = "ok" if left == 0 else f"redirect-{left - 1}"
            if left > 0:
                self.send(302, b"", [("Location", f"/m/{target}/{token}/{name}")])
                return
            mode = kind = "ok"
        if kind == "hang":
            self.wait_for_client_to_leave()
            return
        if kind == "gate":
            self.state.arrived.set()
            self.state.gate.wait(60)
            kind = "ok"
        version = nth - 1 if kind == "replaced" else 0
        data = self.file_data(name, version)
        if data is None:
            self.send(404, b"no such file\n")
            return
        # A folder's file changes when a publish replaces it: its validator follows its bytes.
        etag = f'"{hashlib.sha256(data).hexdigest()[:16]}"' if self.root is not None else '"v0"'
        if kind == "fail" and nth <= int(number):
            self.send(500, b"try again\n")
        elif kind == "ok":
            self.serve_whole_or_range(data, etag=etag)
        elif kind == "slow":
            self.serve_whole_or_range(data, etag=etag, pause=int(number) / 1000)
        elif kind == "norange":
            self.serve_whole_or_range(data, ranges=False)
        elif kind == "fail":
            self.serve_whole_or_range(data, etag=etag)
        elif kind == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.wait_for_client_to_leave()
        elif kind in ("cut", "cutnorange"):
            if nth == 1:
                self.cut(data, etag=etag)
            else:
                self.serve_whole_or_range(data, etag=etag, ranges=kind == "cut")
        elif kind == "cutopen":
            if nth == 1:
                self.cut(data, announce=False)
            else:
                self.serve_whole_or_range(data, etag=etag)
        elif kind == "replaced":
            if nth == 1:
                self.cut(data)
            else:
                self.serve_whole_or_range(data, etag=f'"v{version}"')
        elif kind == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                while True:
                    self.wfile.write(data or b"x" * 65536)
            except OSError:
                pass
        elif kind == "announced":
            self.send(200, data, length=len(data) + 1000)
            self.close_connection = True
        elif kind == "short":
            self.send(200, data[: len(data) // 2])
        elif kind == "overlong":
            self.send(200, data + b"\0" * 1000, length=len(data))
            self.close_connection = True
        else:
            self.send(400, b"unknown mode\n")


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that went away (killed, timed out, done with a cut body) is what the tests
        # provoke; anything else is shown.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


class Server:
    """A threaded server on 127.0.0.1 (an ephemeral port), in a thread of this process."""

    def __init__(self, root=None, certificate=None):
        state = State()
        handler = type("BoundHandler", (Handler,), {"state": state, "root": root})
        self.state = state
        self.arrived = state.arrived  # a gated request came
        self.gate = state.gate        # set: gated requests go on
        self.httpd = QuietServer(("127.0.0.1", 0), handler)
        if certificate is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificate[0], certificate[1])
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def url(self, mode="ok", token="t"):
        return f"http://127.0.0.1:{self.port}/m/{mode}/{token}/"


def make_certificate(state_dir):
    """A self-signed certificate for 127.0.0.1, made by openssl; None without openssl."""
    key = os.path.join(state_dir, "key.pem")
    cert = os.path.join(state_dir, "cert.pem")
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError):
        return None
    return cert, key


def check_tls(port, cert):
    """The TLS server works for a client that trusts its certificate: so a fetch that fails
    against it fails on the certificate, not on a broken server."""
    context = ssl.create_default_context(cafile=cert)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            tls.sendall(b"GET /m/ok/selfcheck/f10 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        b"Connection: close\r\n\r\n")
            answer = b""
            while chunk := tls.recv(4096):
                answer += chunk
    if not answer.startswith(b"HTTP/1.1 200") or not answer.endswith(content(10)):
        raise RuntimeError("the TLS server does not answer")


def run(state_dir):
    certificate = make_certificate(state_dir)
    plain = Server()
    tls = Server(certificate=certificate) if certificate else None
    with plain:
        if tls:
            tls.thread.start()
            check_tls(tls.port, certificate[0])
        ports = os.path.join(state_dir, "ports")
        with open(ports + ".tmp", "w") as f:
            f.write(f"{plain.port} {tls.port if tls else 0}\n")
        os.replace(ports + ".tmp", ports)
        stop = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        while not stop.wait(1):
            with plain.state.lock:
                idle = time.monotonic() - plain.state.last_request
            if idle > IDLE_EXIT_SECONDS:
                break
        if tls:
            tls.httpd.shutdown()


def start(state_dir):
    stop(state_dir)
    os.makedirs(state_dir, exist_ok=True)
    ports = os.path.join(state_dir, "ports")
    if os.path.exists(ports):
        os.remove(ports)
    log = open(os.path.join(state_dir, "server.log"), "w")
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "run", state_dir],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                               start_new_session=True)
    with open(os.path.join(state_dir, "pid"), "w") as f:
        f.write(str(process.pid))
    end = time.monotonic() + 60
    while not os.path.exists(ports):
        if process.poll() is not None or time.monotonic() > end:
            print(open(os.path.join(state_dir, "server.log")).read(), file=sys.stderr)
            sys.exit("the test server did not start")
        time.sleep(0.05)
    print("test server on ports", open(ports).read().strip())


def stop(state_dir):
    pid_file = os.path.join(state_dir, "pid")
    try:
        pid = int(open(pid_file).read())
    except (OSError, ValueError):
        return
    os.remove(pid_file)
    try:
        # Only the server this file names: a pid the system gave to another program since is left.
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if os.path.basename(__file__).encode() not in f.read():
                return
        os.kill(pid, signal.SIGTERM)
    except OSError:
        pass


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop", "run"):
        sys.exit(__doc__)
    {"start": start, "stop": stop, "run": run}[sys.argv[1]](sys.argv[2])

#!/usr/bin/python3
"""bounds_test.py: what a hostile peer, page visitor or second host can make
the real varhost hold, and what it then answers.

Usage: bounds_test.py CASE VARHOST VARCTL, CASE one of the names in CASES.
Each case starts the built varhost under prlimit (an address-space cap, so
that a host that grows without bound fails here instead of slowing the
machine; a descriptor cap where descriptors are the point), attacks it on
the loopback or an ipc path of its own, reads what it holds from /proc, and
checks that it still serves. Every loop is bounded in count and in time.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Bounds against hanging, not speeds: reached only when something is broken.
PATIENCE_SECONDS = 20
VARCTL_TIMEOUT_MS = "10000"
EXIT_STOPPED = 0
EXIT_CANNOT_SERVE = 1
# Far above what an idle host maps (its threads' stacks are most of it),
# far below what the attacks below would take from an unbounded one.
ADDRESS_SPACE_CAP = 4 << 30
# Under a sanitizer (set by the build): no address-space cap, which its
# shadow memory cannot live with, and no bound on resident memory, which
# its quarantine of freed memory would pass.
SANITIZED = os.environ.get("BOUNDS_TEST_SANITIZED") == "1"


def address_space_limit():
    return [] if SANITIZED else [f"--as={ADDRESS_SPACE_CAP}"]


def assert_memory_below(grown, bound, what):
    if not SANITIZED:
        assert grown < bound, f"{what}: {grown >> 20} MB"


def rss_bytes(pid):
    """The resident memory of a process, from /proc."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for {pid}")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connections_held(pid, port):
    """The tcp connections to the local `port` that the process has accepted
    (not those still waiting in the kernel's backlog), from /proc."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    held = 0
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}", encoding="ascii") as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                held += local_port == port and fields[3] == "01" and fields[9] in inodes
    return held


class Host:
    """One varhost under prlimit, in a directory of its own."""

    def __init__(self, varhost, varctl, endpoint=None, options=(), nofile=None, env=None,
                 workdir=None, expect_serving=True):
        self.dir = tempfile.mkdtemp(prefix="bounds_test.")
        self.endpoint = endpoint or "ipc://" + os.path.join(self.dir, "varhost.ipc")
        self.varctl_path = varctl
        self.key_args = []  # varctl's keys, for a host that requires them
        limits = address_space_limit()
        if nofile:
            limits.append(f"--nofile={nofile}")
        environment = dict(os.environ, LUMBRA_LEVEL="warning", **(env or {}))
        self.process = subprocess.Popen(
            ["prlimit", *limits, varhost, "--endpoint", self.endpoint,
             "--workdir", workdir or self.dir, *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
        self.first_line = self.process.stdout.readline().strip()
        if expect_serving:
            assert self.first_line.startswith("varhost: serving on"), (
                self.first_line + self.process.stderr.read())

    @property
    def pid(self):
        return self.process.pid

    def varctl(self, *args, check=True):
        done = subprocess.run(
            [self.varctl_path, "--endpoint", self.endpoint, "--timeout", VARCTL_TIMEOUT_MS,
             *self.key_args, *args], capture_output=True, text=True, check=False, timeout=PATIENCE_SECONDS)
        if check:
            assert done.returncode == 0, f"varctl {args}: {done.stdout} {done.stderr}"
        return done

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        """Stops varhost; answers its exit status and what it wrote on stderr."""
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=PATIENCE_SECONDS)
        return self.process.returncode, err

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def finish(self):
        """Stops varhost, which must stop cleanly (a sanitizer's report
        makes it exit otherwise), and removes its directory."""
        status, err = self.stop()
        self.remove()
        assert status == EXIT_STOPPED, f"varhost exited {status}: {err[-2000:]}"


def ipc_two_hosts(varhost, varctl):
    """Two hosts started at the same moment on one ipc path: exactly one
    serves, its socket file stays where peers find it, and at its stop both
    its socket files (requests and publish) are gone."""
    shared = tempfile.mkdtemp(prefix="bounds_test.ipc.")
    endpoint = "ipc://" + os.path.join(shared, "host.ipc")
    try:
        for _ in range(5):
            starting = [subprocess.Popen(
                ["prlimit", *address_space_limit(), varhost, "--endpoint", endpoint,
                 "--workdir", tempfile.mkdtemp(dir=shared)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                env=dict(os.environ, LUMBRA_LEVEL="warning")) for _ in range(2)]
            lines = [p.stdout.readline().strip() for p in starting]
            serving = [p for p, line in zip(starting, lines) if line.startswith("varhost: serving")]
            assert len(serving) == 1, lines
            loser = next(p for p in starting if p is not serving[0])
            assert loser.wait(timeout=PATIENCE_SECONDS) == EXIT_CANNOT_SERVE
            ping = subprocess.run([varctl, "--endpoint", endpoint, "--timeout", VARCTL_TIMEOUT_MS,
                                   "ping"], capture_output=True, text=True, check=False,
                                  timeout=PATIENCE_SECONDS)
            assert ping.returncode == 0, ping.stderr
            assert f"pid {serving[0].pid}" in ping.stdout, ping.stdout
            serving[0].send_signal(signal.SIGTERM)
            assert serving[0].wait(timeout=PATIENCE_SECONDS) == EXIT_STOPPED
            left = sorted(os.listdir(shared))
            assert "host.ipc" not in left and "host.ipc.pub" not in left, left
            for process in starting:
                process.stdout.close()
                process.stderr.close()
    finally:
        shutil.rmtree(shared, ignore_errors=True)


class Page:
    """Raw HTTP to a host's page on the loopback, as a hostile visitor sends it."""

    def __init__(self, host):
        line = host.process.stdout.readline().strip()
        assert line.startswith("varhost: page on http://"), line
        self.port = int(line.rsplit(":", 1)[1].strip("/"))

    def connect(self):
        conn = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE_SECONDS)
        return conn

    def ask(self, head, body=b"", send_all=True):
        """Sends a request (its head, then as much of the body as is taken)
        and answers the status of the reply and the reply's bytes."""
        with self.connect() as conn:
            try:
                conn.sendall(head.encode())
                if send_all and body:
                    conn.sendall(body)
            except (BrokenPipeError, ConnectionResetError):
                pass
            reply = read_reply(conn)
        return status_of(reply), reply


def read_reply(conn, limit=64 << 20):
    reply = b""
    try:
        while len(reply) < limit:
            chunk = conn.recv(65536)
            if not chunk:
                break
            reply += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return reply


def status_of(reply):
    if not reply.startswith(b"HTTP/1.1 "):
        return None
    return int(reply[9:12])


def page_host(varhost, varctl, *options, **kwargs):
    host = Host(varhost, varctl, options=["--http", "127.0.0.1:0", *options], **kwargs)
    return host, Page(host)


def page_requests(varhost, varctl):
    """Bodies, headers and ranges: each over its bound is refused with its
    status before the host holds it, and the host's memory stays where it was."""
    host, page = page_host(varhost, varctl, "--http-write")
    try:
        idle = rss_bytes(host.pid)
        get = "GET / HTTP/1.1\r\nHost: localhost\r\n"
        cases = [
            # A body announced where none is taken, or over the bound of a write.
            ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3500000000\r\n\r\n",
             b"x" * (1 << 20), 413),
            ("POST /api/set HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
             "Content-Length: 1000000000\r\n\r\n", b"x" * (1 << 20), 413),
            ("POST /api/set HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n", b"100000\r\n" + b"x" * (1 << 20), 411),
            # Refused before the client sends a byte of the body.
            ("POST /api/set HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
             "Expect: 100-continue\r\nContent-Length: 5000000000\r\n\r\n", b"", 413),
            # Two million header lines: refused within the first few kilobytes.
            (get + "X-Filler: y\r\n" * 2000, b"X-Filler: y\r\n" * 200000, 431),
            (get + "X-Long: " + "y" * 20000 + "\r\n\r\n", b"", 431),
            # 2700 ranges of one small file.
            (get + "Range: bytes=" + ",".join(["0-"] * 2700) + "\r\n\r\n", b"", 416),
            # What a browser sends still works.
            (get + "Range: bytes=0-9\r\n\r\n", b"", 206),
            (get + "\r\n", b"", 200),
        ]
        for head, body, expected in cases:
            status, reply = page.ask(head, body)
            assert status == expected, (head[:120], reply[:200])
            assert host.alive()
        write = ('{"name": "speed", "value": "12"}').encode()
        host.varctl("create", "speed", "--init", "0")
        status, reply = page.ask(
            "POST /api/set HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(write)}\r\n\r\n", write)
        assert status == 200, reply
        assert host.varctl("get", "speed").stdout.strip().endswith("12")
        assert_memory_below(rss_bytes(host.pid) - idle, 64 << 20, "the host grew by")
    finally:
        host.finish()


def page_slow_visitors(varhost, varctl):
    """Visitors who send a byte a second are cut at the request deadline;
    those past the connection cap are answered 503 at once; the page then
    serves again."""
    cap = 8
    host, page = page_host(varhost, varctl, "--http-connections", str(cap),
                           "--http-deadline", "3")
    slow = []
    try:
        for _ in range(cap):
            conn = page.connect()
            conn.sendall(b"G")
            slow.append(conn)
        # Counted by the connections themselves: the host's other descriptors
        # come and go while it starts.
        give_up = time.monotonic() + PATIENCE_SECONDS
        while connections_held(host.pid, page.port) < cap and time.monotonic() < give_up:
            time.sleep(0.01)
        status, _ = page.ask("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert status == 503, status
        give_up = time.monotonic() + PATIENCE_SECONDS
        for conn in slow:
            conn.settimeout(max(0.1, give_up - time.monotonic()))
            reply = read_reply(conn)
            assert status_of(reply) == 408, reply
        status, _ = page.ask("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert status == 200, status
    finally:
        for conn in slow:
            conn.close()
        host.finish()


def page_names(varhost, varctl):
    """A foreign name made to point here (DNS rebinding) reads and writes
    nothing, on a page served to the network too; a name allowed by option does."""
    host = Host(varhost, varctl, options=["--http", "0.0.0.0:0", "--http-insecure",
                                          "--http-write", "--http-host", "panel.example"])
    page = Page(host)
    try:
        host.varctl("create", "speed", "--init", "0")
        for name, expected in [("rebind.example", 421), ("panel.example", 200),
                               (f"127.0.0.1:{page.port}", 200)]:
            body = b'{"name": "speed", "value": "7"}'
            status, reply = page.ask(
                f"POST /api/set HTTP/1.1\r\nHost: {name}\r\nOrigin: http://{name}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n", body)
            assert status == expected, (name, reply)
            status, _ = page.ask(f"GET / HTTP/1.1\r\nHost: {name}\r\n\r\n")
            assert status == expected, name
    finally:
        host.finish()


def page_on_keyed_host(varhost, varctl):
    """A host whose transport needs keys serves the keyless page only when
    told so, and says so at every start."""
    keys = tempfile.mkdtemp(prefix="bounds_test.keys.")
    try:
        for name in ("host", "peer"):
            subprocess.run([varctl, "keygen", os.path.join(keys, name)], check=True,
                           capture_output=True)
        with open(os.path.join(keys, "peer.pub"), encoding="ascii") as public:
            peer_key = public.readline().strip()
        clients = os.path.join(keys, "clients.keys")
        with open(clients, "w", encoding="ascii") as listing:
            listing.write(peer_key + " write\n")
        os.chmod(clients, 0o600)
        keyed = ["--secret-key", os.path.join(keys, "host.key"), "--client-keys", clients,
                 "--http", "127.0.0.1:0"]
        refused = Host(varhost, varctl, options=keyed, expect_serving=False)
        status, err = refused.stop()
        refused.remove()
        assert status == 2 and "--http-with-keys" in err, (status, err)
        allowed = Host(varhost, varctl, options=[*keyed, "--http-with-keys"])
        Page(allowed)
        status, err = allowed.stop()
        allowed.remove()
        assert status == EXIT_STOPPED and "warning: the page" in err, err
    finally:
        shutil.rmtree(keys, ignore_errors=True)


def peer_past_the_cap(varhost, varctl):
    """A peer past the connection cap of a host without keys is not told
    that its keys were refused: it has none."""
    import zmq  # pylint: disable=import-outside-toplevel
    host = Host(varhost, varctl, env={"QUILLO_MAX_PEERS": "1"})
    context = zmq.Context()
    holder = context.socket(zmq.DEALER)
    holder.setsockopt(zmq.LINGER, 0)
    monitor = holder.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
    try:
        holder.connect(host.endpoint)
        assert monitor.poll(PATIENCE_SECONDS * 1000), "the holder's handshake did not end"
        # A host starved by a loaded machine may not answer in time (exit 3);
        # that is not what this case is about.
        for _ in range(3):
            done = host.varctl("get", "speed", check=False)
            if done.returncode != 3:
                break
        assert done.returncode == 4, done
        assert "keys" in done.stderr and "refused this peer's keys" not in done.stderr, done.stderr
        assert "as many peers as it takes" in done.stderr, done.stderr
    finally:
        holder.disable_monitor()
        monitor.close()
        holder.close()
        context.term()
        host.finish()


def stats_counters(host):
    done = host.varctl("--json", "stats")
    return json.loads(done.stdout)["counters"]


def calls_of(host, procedure):
    done = host.varctl("--json", "stats")
    return next(p["calls"] for p in json.loads(done.stdout)["procedures"] if p["name"] == procedure)


def idle_connections(varhost, varctl):
    """Connections that never send a greeting, more than the host has
    descriptors for, are cut at the handshake deadline and counted: fresh
    peers are served again while the flood is still held open."""
    flood = 400
    port = free_port()
    host = Host(varhost, varctl, endpoint=f"tcp://127.0.0.1:{port}", nofile=256,
                env={"QUILLO_HANDSHAKE_TIMEOUT": "300"})
    idle = []
    try:
        for _ in range(flood):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=PATIENCE_SECONDS))
        give_up = time.monotonic() + PATIENCE_SECONDS
        served = False
        while not served and time.monotonic() < give_up:
            served = subprocess.run(
                [varctl, "--endpoint", host.endpoint, "--timeout", "1000", "ping"],
                capture_output=True, check=False, timeout=PATIENCE_SECONDS).returncode == 0
        assert served, "no fresh peer was served while the idle connections were held"
        assert host.alive()
        # The deadline cuts the flood in batches, so the next fresh peer may
        # still find the cap full, as the pings before did: it asks again.
        counters = None
        give_up = time.monotonic() + PATIENCE_SECONDS
        while counters is None and time.monotonic() < give_up:
            done = subprocess.run(
                [varctl, "--endpoint", host.endpoint, "--timeout", "1000", "--json", "stats"],
                capture_output=True, text=True, check=False, timeout=PATIENCE_SECONDS)
            if done.returncode == 0:
                counters = json.loads(done.stdout)["counters"]
        assert counters is not None, "stats were never answered while the flood was held"
        assert counters["transport_cut_handshakes"] >= flood // 2, counters
        assert open_descriptors(host.pid) < 200, open_descriptors(host.pid)
    finally:
        for conn in idle:
            conn.close()
        host.finish()


def libvar_python():
    """The repository's Python client, for its request encoder."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "python"))
    import zmq  # pylint: disable=import-outside-toplevel
    from libvar import wire  # pylint: disable=import-outside-toplevel
    from libvar.client import Client  # pylint: disable=import-outside-toplevel
    return zmq, wire, Client


def pipeliners(zmq, context, endpoint, count):
    """Peers that send without reading, each with the smallest receive queue."""
    peers = []
    for _ in range(count):
        peer = context.socket(zmq.DEALER)
        peer.setsockopt(zmq.LINGER, 0)
        peer.setsockopt(zmq.RCVHWM, 1)
        peer.connect(endpoint)
        peers.append(peer)
    return peers


def replies_in_order(varhost, varctl):
    """A peer that pipelines listings and thousands of writes without reading
    gets one reply for each request, in order, once it reads."""
    zmq, wire, Client = libvar_python()
    host = Host(varhost, varctl)
    context = zmq.Context()
    try:
        client = Client(host.endpoint)
        for i in range(500):
            client.create("v%04d" % i, "a variable of the listing", "12345")
        client.close()
        (peer,) = pipeliners(zmq, context, host.endpoint, 1)
        requests = [("get_var_list", [])] * 300
        requests += [("set_var", ["v0001", str(i)]) for i in range(20000)]
        for request_id, (procedure, items) in enumerate(requests, start=1):
            peer.send_multipart([b"", wire.encode_request(request_id, procedure, items)])
        time.sleep(1)  # the host meets a full queue while nobody reads
        answered = []
        while len(answered) < len(requests) and peer.poll(PATIENCE_SECONDS * 1000):
            body = peer.recv_multipart()[1]
            answered.append(int.from_bytes(body[4:8], "little"))
        assert answered == list(range(1, len(requests) + 1)), (
            f"{len(answered)} replies of {len(requests)}")
        value = host.varctl("get", "v0001").stdout
        assert "19999" in value, value
    finally:
        context.destroy(linger=0)
        host.finish()


def reply_memory(varhost, varctl):
    """Two peers asking 500 listings of 5000 variables each and reading
    none keep the host within 256 MB of its idle size."""
    zmq, wire, Client = libvar_python()
    host = Host(varhost, varctl)
    context = zmq.Context()
    try:
        client = Client(host.endpoint)
        for i in range(5000):
            client.create("v%04d" % i, "a variable of the listing", "12345")
        client.close()
        idle = rss_bytes(host.pid)
        peers = pipeliners(zmq, context, host.endpoint, 2)
        # A sanitized host lists far slower, and its memory is not judged.
        listings = 50 if SANITIZED else 500
        for peer in peers:
            for request_id in range(1, listings + 1):
                peer.send_multipart([b"", wire.encode_request(request_id, "get_var_list", [])])
        highest = 0
        give_up = time.monotonic() + PATIENCE_SECONDS
        while calls_of(host, "get_var_list") < 2 * listings and time.monotonic() < give_up:
            highest = max(highest, rss_bytes(host.pid))
            time.sleep(0.05)
        assert calls_of(host, "get_var_list") == 2 * listings
        highest = max(highest, rss_bytes(host.pid))
        assert_memory_below(highest - idle, 256 << 20, "above idle")
    finally:
        context.destroy(linger=0)
        host.finish()


def subscribers_past_the_cap(varhost, varctl):
    """Subscribers past their cap are cut off as they come, and the ones
    taken keep their places."""
    cap, extra = 4, 6
    host = Host(varhost, varctl, env={"QUILLO_MAX_SUBSCRIBERS": str(cap)})
    subscribers = []
    try:
        for _ in range(cap + extra):
            subscriber = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            subscriber.connect(host.endpoint[len("ipc://"):] + ".pub")
            subscriber.settimeout(PATIENCE_SECONDS)
            subscribers.append(subscriber)
            # The host greets a subscriber it takes, and closes one it does not.
            if len(subscribers) <= cap:
                assert subscriber.recv(1), "a subscriber within the cap was cut off"
        for subscriber in subscribers[cap:]:
            try:
                while subscriber.recv(4096):
                    pass
            except ConnectionResetError:
                pass
        for subscriber in subscribers[:cap]:
            subscriber.setblocking(False)
            try:
                assert subscriber.recv(4096), "a subscriber within the cap was cut off"
            except BlockingIOError:
                pass  # still open, waiting for our greeting
        assert stats_counters(host)["transport_peers_over_cap"] == extra
    finally:
        for subscriber in subscribers:
            subscriber.close()
        host.finish()


# What one flooding peer sends at most: far past every bound on its own.
FLOOD_BYTES = 64 << 20
# The host's worst case for unfinished messages is about 600 MB (docs/reliability.md).
UNFINISHED_BOUND = 768 << 20


def zmtp_property(name, value):
    return bytes([len(name)]) + name + len(value).to_bytes(4, "big") + value


def zmtp_frame(flags, body):
    """A frame of ZeroMQ's wire protocol (ZMTP 3.0): flags, size, body; a
    body over 255 bytes takes the long size."""
    if len(body) > 255:
        return bytes([flags | 0x02]) + len(body).to_bytes(8, "big") + body
    return bytes([flags, len(body)]) + body


ZMTP_COMMAND = 0x04
ZMTP_MORE = 0x01
# The largest request, QUILLO_REQUEST_MAX of quillo_protocol.h.
REQUEST_MAX = 8 + 1 + 64 + 64 * (5 + 4096)
DEALER_METADATA = zmtp_property(b"Socket-Type", b"DEALER")


class RawPeer:
    """A peer that speaks ZeroMQ's wire protocol itself, as a DEALER, so that
    it can send what no ZeroMQ socket would: one message that never ends.
    With `keys` (secret, public, the host's public key, in Z85) it speaks
    CURVE, sealing every frame, as a peer holding a valid key does."""

    def __init__(self, port, keys=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE_SECONDS)
        mechanism = b"CURVE" if keys else b"NULL"
        self.sock.sendall(b"\xff" + b"\0" * 8 + b"\x7f" + b"\x03\x00" + mechanism.ljust(20, b"\0")
                          + b"\0" * 32)
        self.read(64)  # the host's greeting
        if keys:
            self.curve_handshake(keys)
        else:
            self.sock.sendall(zmtp_frame(ZMTP_COMMAND, b"\x05READY" + DEALER_METADATA))
        self.read_frame()  # the host's READY

    def read(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            assert chunk, "the host closed the connection during the handshake"
            data += chunk
        return data

    def read_frame(self):
        flags = self.read(1)[0]
        size = int.from_bytes(self.read(8), "big") if flags & 0x02 else self.read(1)[0]
        return self.read(size)

    def curve_handshake(self, keys):
        from nacl.public import Box, PrivateKey, PublicKey  # pylint: disable=import-outside-toplevel
        from zmq.utils import z85  # pylint: disable=import-outside-toplevel
        secret, public, server = (PrivateKey(z85.decode(keys[0])), z85.decode(keys[1]),
                                  z85.decode(keys[2]))
        transient = PrivateKey.generate()
        self.nonce = 0
        hello_box = Box(transient, PublicKey(server))
        self.sock.sendall(zmtp_frame(ZMTP_COMMAND, b"\x05HELLO" + b"\x01\x00" + b"\0" * 72
                                     + bytes(transient.public_key)
                                     + self.seal(hello_box, b"CurveZMQHELLO---", b"\0" * 64)))
        welcome = self.read_frame()
        assert welcome.startswith(b"\x07WELCOME"), welcome[:16]
        opened = hello_box.decrypt(welcome[24:], b"WELCOME-" + welcome[8:24])
        server_transient, cookie = PublicKey(opened[:32]), opened[32:]
        vouch_nonce = os.urandom(16)
        vouch = Box(secret, server_transient).encrypt(
            bytes(transient.public_key) + server, b"VOUCH---" + vouch_nonce).ciphertext
        self.box = Box(transient, server_transient)
        self.sock.sendall(zmtp_frame(ZMTP_COMMAND, b"\x08INITIATE" + cookie + self.seal(
            self.box, b"CurveZMQINITIATE", public + vouch_nonce + vouch + DEALER_METADATA)))

    def seal(self, box, prefix, plaintext):
        """[short nonce] [box]; the nonce counts up from 1 on every command."""
        self.nonce += 1
        short = self.nonce.to_bytes(8, "big")
        return short + box.encrypt(plaintext, prefix + short).ciphertext

    def tiny_frames(self, count):
        """`count` frames of one byte that say more frames follow."""
        if not hasattr(self, "box"):
            return zmtp_frame(ZMTP_MORE, b"x") * count
        return b"".join(zmtp_frame(0, b"\x07MESSAGE" + self.seal(
            self.box, b"CurveZMQMESSAGEC", bytes([ZMTP_MORE]) + b"x")) for _ in range(count))

    def flood(self, limit, outcome):
        """Sends one endless message of 1-byte frames, at most `limit` bytes;
        appends "cut" to `outcome` when the host ends the connection."""
        sent = 0
        self.sock.settimeout(1)
        try:
            while sent < limit:
                chunk = self.tiny_frames(1 << 12 if hasattr(self, "box") else 1 << 16)
                self.sock.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass  # cut off, or no longer read
        self.sock.settimeout(PATIENCE_SECONDS)
        try:
            while self.sock.recv(4096):
                pass
            outcome.append("cut")
        except ConnectionResetError:
            outcome.append("cut")
        except OSError:
            outcome.append("held")
        finally:
            self.sock.close()


def peak_while(pid, threads):
    """The highest resident memory of the process while the threads run."""
    peak = rss_bytes(pid)
    while any(thread.is_alive() for thread in threads):
        try:
            peak = max(peak, rss_bytes(pid))
        except (OSError, AssertionError):
            break  # the process is gone
        time.sleep(0.005)
    for thread in threads:
        thread.join()
    return peak


def endless_frames(varhost, varctl):
    """32 peers that each send one endless message of 1-byte frames (21 times
    their size in the host's memory) are cut off and counted; the host lives,
    stays within its documented worst case, and serves on. On a host that
    requires keys, 16 peers holding a valid key, whose frames travel sealed,
    are cut off too."""
    keys = tempfile.mkdtemp(prefix="bounds_test.keys.")
    try:
        for peers, keyed, limit in [(32, False, FLOOD_BYTES), (16, True, 2 << 20)]:
            port = free_port()
            endpoint = f"tcp://127.0.0.1:{port}"
            if keyed:
                host, peer_keys = keyed_host(varhost, varctl, keys, endpoint=endpoint)
            else:
                host, peer_keys = Host(varhost, varctl, endpoint=endpoint), None
            try:
                idle = rss_bytes(host.pid)
                outcome = []
                flooders = [RawPeer(port, peer_keys) for _ in range(peers)]
                flood = [threading.Thread(target=peer.flood, args=(limit, outcome))
                         for peer in flooders]
                for thread in flood:
                    thread.start()
                peak = peak_while(host.pid, flood)
                assert host.alive(), host.stop()[1][-2000:]
                assert_memory_below(peak - idle, UNFINISHED_BOUND, "the host grew by")
                assert outcome == ["cut"] * peers, (keyed, outcome)
                assert stats_counters(host)["transport_cut_inboxes"] == peers, keyed
            finally:
                host.finish()
    finally:
        shutil.rmtree(keys, ignore_errors=True)


def closed_by_host(sock):
    """Whether the host ends the connection (a clean end or a reset) within
    the patience; whatever it sends first is read and dropped."""
    sock.settimeout(PATIENCE_SECONDS)
    try:
        while sock.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except OSError:
        return False


def ping_request(request_id):
    """The body of a quillo.ping request, protocol version 2 (docs/protocol.md)."""
    name = b"quillo.ping"
    return b"QL\x02\x01" + request_id.to_bytes(4, "little") + bytes([len(name)]) + name


def raw_wire(varhost, varctl):
    """What a peer speaking the wire protocol itself can send: a frame that
    declares 2^62 bytes or one byte over the largest request is refused
    with its header, before any of its body is held; a greeting and
    handshake sent a byte at a time are read as well as whole; a frame of
    the largest size that never ends holds no more than itself, and
    everyone else is served meanwhile."""
    port = free_port()
    host = Host(varhost, varctl, endpoint=f"tcp://127.0.0.1:{port}")
    try:
        idle = rss_bytes(host.pid)
        for declared in (1 << 62, REQUEST_MAX + 1):
            peer = RawPeer(port)
            peer.sock.sendall(zmtp_frame(ZMTP_MORE, b"") + bytes([0x02])
                              + declared.to_bytes(8, "big") + b"x" * 1000)
            assert closed_by_host(peer.sock), declared
            peer.sock.close()

        slow = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE_SECONDS)
        slow.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        greeting = b"\xff" + b"\0" * 8 + b"\x7f\x03\x01" + b"NULL".ljust(20, b"\0") + b"\0" * 32
        ready = zmtp_frame(ZMTP_COMMAND, b"\x05READY" + DEALER_METADATA)
        for byte in greeting + ready:
            slow.sendall(bytes([byte]))
            time.sleep(0.001)
        slow.sendall(zmtp_frame(ZMTP_MORE, b"") + zmtp_frame(0, ping_request(7)))
        conn = RawPeer.__new__(RawPeer)
        conn.sock = slow
        assert conn.read(64)[0] == 0xFF
        conn.read_frame()  # the host's READY
        assert conn.read_frame() == b""
        reply = conn.read_frame()
        assert reply[:8] == b"QL\x02\x02" + (7).to_bytes(4, "little"), reply
        assert int.from_bytes(reply[8:12], "little", signed=True) == 0, reply
        slow.close()

        stalled = [RawPeer(port) for _ in range(8)]
        for peer in stalled:
            peer.sock.sendall(zmtp_frame(ZMTP_MORE, b"") + bytes([0x02])
                              + REQUEST_MAX.to_bytes(8, "big") + b"s" * (REQUEST_MAX // 2))
        host.varctl("ping")
        if not SANITIZED:
            assert_memory_below(rss_bytes(host.pid) - idle, 64 << 20, "stalled frames grew the host by")
        for peer in stalled:
            peer.sock.close()
        assert host.alive()
    finally:
        host.finish()


def raise_descriptor_limit(wanted):
    import resource  # pylint: disable=import-outside-toplevel
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def half_open_flood(varhost, varctl):
    """10 000 connections that send half a greeting and stop are each held
    by a few hundred bytes, cut at the handshake deadline and counted;
    a fresh peer is served while they are held, and after."""
    flood = 10000
    if raise_descriptor_limit(flood + 256) < flood + 256:
        print("half_open_flood: skipped, too few descriptors for the flood")
        return
    port = free_port()
    host = Host(varhost, varctl, endpoint=f"tcp://127.0.0.1:{port}", nofile=flood + 1024,
                env={"QUILLO_HANDSHAKE_TIMEOUT": "2000"})
    held = []
    try:
        idle = rss_bytes(host.pid)
        give_up = time.monotonic() + PATIENCE_SECONDS
        while len(held) < flood and time.monotonic() < give_up:
            sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE_SECONDS)
            sock.sendall(b"\xff" + b"\0" * 8 + b"\x7f\x03")  # and nothing more
            held.append(sock)
        assert len(held) == flood, len(held)
        host.varctl("ping")
        if not SANITIZED:
            assert_memory_below(rss_bytes(host.pid) - idle, 128 << 20, "half-open peers grew the host by")
        counters = {}
        give_up = time.monotonic() + PATIENCE_SECONDS
        while counters.get("transport_cut_handshakes", 0) < flood and time.monotonic() < give_up:
            time.sleep(0.2)
            counters = stats_counters(host)
        assert counters["transport_cut_handshakes"] >= flood, counters
        assert open_descriptors(host.pid) < 200, open_descriptors(host.pid)
    finally:
        for sock in held:
            sock.close()
        host.finish()


def keyed_host(varhost, varctl, keys, **kwargs):
    """A host that requires keys, and the keys of one peer it lets write:
    answers the host and the peer's (secret, public, server) keys."""
    for name in ("host", "peer"):
        subprocess.run([varctl, "keygen", os.path.join(keys, name)], check=True,
                       capture_output=True)

    def key(name):
        with open(os.path.join(keys, name), encoding="ascii") as key_file:
            return key_file.readline().strip().encode()
    clients = os.path.join(keys, "clients.keys")
    with open(clients, "w", encoding="ascii") as listing:
        listing.write(key("peer.pub").decode() + " write\n")
    os.chmod(clients, 0o600)
    host = Host(varhost, varctl, options=["--secret-key", os.path.join(keys, "host.key"),
                                          "--client-keys", clients], **kwargs)
    host.key_args = ["--key", os.path.join(keys, "peer.key"),
                     "--server-key", os.path.join(keys, "host.pub")]
    return host, (key("peer.key"), key("peer.pub"), key("host.pub"))


def keyed_dealer(zmq, context, endpoint, peer_keys):
    dealer = context.socket(zmq.DEALER)
    dealer.setsockopt(zmq.LINGER, 0)
    dealer.curve_secretkey, dealer.curve_publickey, dealer.curve_serverkey = peer_keys
    dealer.connect(endpoint)
    return dealer


def heavy_pipeliners(varhost, varctl):
    """Honest peers with keys and without, each with thousands of requests
    in flight (large batches and requests of the largest size among them),
    then a pause, then more, get every reply and are never cut off."""
    zmq, wire, _ = libvar_python()
    for keyed in (False, True):
        keys = tempfile.mkdtemp(prefix="bounds_test.keys.")
        port = free_port()
        endpoint = f"tcp://127.0.0.1:{port}"
        if keyed:
            host, peer_keys = keyed_host(varhost, varctl, keys, endpoint=endpoint)
        else:
            host = Host(varhost, varctl, endpoint=endpoint)
        context = zmq.Context()
        try:
            host.varctl("create", "speed", "--init", "0")
            if keyed:
                peer = keyed_dealer(zmq, context, endpoint, peer_keys)
            else:
                peer = context.socket(zmq.DEALER)
                peer.setsockopt(zmq.LINGER, 0)
                peer.connect(endpoint)
            batch = [21] + [0, "speed", "7" * 200] * 21
            largest = ["x" * 4096] * 64
            rounds = [[("set_var", ["speed", str(i)]) for i in range(8000)]
                      + [("batch_set", batch)] * 300 + [("get_var", largest)] * 20,
                      [("set_var", ["speed", str(i)]) for i in range(2000)]]
            request_id = 0
            for requests in rounds:
                for procedure, items in requests:
                    request_id += 1
                    peer.send_multipart([b"", wire.encode_request(request_id, procedure, items)])
                answered = 0
                while answered < len(requests) and peer.poll(PATIENCE_SECONDS * 1000):
                    peer.recv_multipart()
                    answered += 1
                assert answered == len(requests), (keyed, answered, len(requests))
                time.sleep(0.5)  # the serving threads wait for work: a pause holds nothing
            assert host.varctl("get", "speed").stdout.strip().endswith("1999")
            assert stats_counters(host)["transport_cut_inboxes"] == 0, keyed
        finally:
            context.destroy(linger=0)
            host.finish()
            shutil.rmtree(keys, ignore_errors=True)


CASES = {
    "endless_frames": endless_frames,
    "heavy_pipeliners": heavy_pipeliners,
    "subscribers_past_the_cap": subscribers_past_the_cap,
    "replies_in_order": replies_in_order,
    "reply_memory": reply_memory,
    "idle_connections": idle_connections,
    "peer_past_the_cap": peer_past_the_cap,
    "ipc_two_hosts": ipc_two_hosts,
    "page_requests": page_requests,
    "page_slow_visitors": page_slow_visitors,
    "page_names": page_names,
    "raw_wire": raw_wire,
    "half_open_flood": half_open_flood,
    "page_on_keyed_host": page_on_keyed_host,
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        print(f"usage: {sys.argv[0]} {{{'|'.join(CASES)}}} VARHOST VARCTL", file=sys.stderr)
        return 2
    CASES[sys.argv[1]](sys.argv[2], sys.argv[3])
    print(f"{sys.argv[1]}: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

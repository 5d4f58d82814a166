"""One connection to a host: requests out, their replies back, in order.

A host without keys is spoken to over a plain TCP or Unix socket, with the
framing a ZeroMQ DEALER socket would use (ZMTP 3.0, NULL mechanism): a call
then costs one write and one read of this thread, with no I/O thread to wake
on either side, and a host that is not there is told at once by connect(2).
A host that requires keys is spoken to through pyzmq, which does the CURVE
handshake; its socket monitor tells a refused connection or handshake as
soon as ZeroMQ sees it.

Several requests may be in flight at once (``exchange``): batches of many
variables are sent ahead, up to ``WINDOW`` requests, and their replies read
in the order sent.

A call that gets no reply in time closes the connection, and the next call
opens a new one, so that a request still queued is never delivered later and
a late reply never pairs with the next request.
"""

from __future__ import annotations

import os
import select
import socket
import stat
import struct
import time
from typing import List, Optional, Sequence, Tuple, Union

import zmq

from . import wire
from .errors import (QUILLO_ERR_BAD_REPLY, QUILLO_ERR_ENDPOINT, QUILLO_ERR_KEY, QUILLO_ERR_REFUSED,
                     QUILLO_ERR_TIMEOUT, QUILLO_ERR_TRANSPORT, VarError)

DEFAULT_ENDPOINT = "tcp://127.0.0.1:7411"
ENDPOINT_VARIABLE = "QUILLO_ENDPOINT"
KEY_FILE_VARIABLE = "QUILLO_CLIENT_KEY_FILE"
SERVER_KEY_FILE_VARIABLE = "QUILLO_SERVER_KEY_FILE"
FIRST_REQUEST_ID = 1  # id 0 marks replies to unreadable requests
LAST_REQUEST_ID = 0xFFFFFFFF
# Requests in flight on the connection at most: half of the 64 whole
# requests the host queues for one peer before it stops reading from it, and
# even of the largest size (256 KiB) within the bytes it lets one tcp peer's
# unanswered requests hold (QUILLO_PEER_INBOX, 16.5 MiB by default).
WINDOW = 32
# A reply frame is at most the reply's lead and its largest items (256 MiB).
REPLY_FRAME_MAX = 16 + 256 * 1024 * 1024
COMMAND_MAX = 65536  # the host sends only short commands (READY, ERROR)
RECEIVE_SIZE = 65536  # bytes asked of each receive, at least
# How long a call looks for its reply without sleeping before it blocks: a
# reply on loopback mostly comes within this, and a thread that slept must be
# woken, which costs about as much again as the host's own work. Only on a
# machine of more than one core, so the look never holds up a host beside it.
SPIN_SECONDS = 0.0002
# A failed handshake: the server refused the keys, wants keys, or is not the
# server of the key. ZeroMQ only retries in silence; its monitor tells.
HANDSHAKE_FAILURES = (zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL | zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL
                      | zmq.EVENT_HANDSHAKE_FAILED_AUTH)
MONITORED = HANDSHAKE_FAILURES | zmq.EVENT_CONNECT_RETRIED

# ZMTP 3.0: the greeting (signature, version 3.0, mechanism NULL, not a
# server, filler) and the flags of a frame.
_GREETING = b"\xff" + bytes(8) + b"\x7f" + b"\x03\x00" + b"NULL".ljust(20, b"\0") + bytes(32)
_MORE = 0x01
_LONG = 0x02
_COMMAND = 0x04
_DELIMITER = b"\x01\x00"  # the empty frame that starts every request and reply
_LONG_SIZE = struct.Struct(">Q")


def default_endpoint() -> str:
    """``QUILLO_ENDPOINT`` when it is set and not empty, else the default."""
    return os.environ.get(ENDPOINT_VARIABLE) or DEFAULT_ENDPOINT


def _read_key(path: str, secret: bool) -> bytes:
    """The one Z85 key of a key file; blank lines and ``#`` lines are skipped.
    A secret key that others may read or write is refused."""
    try:
        mode = os.stat(path).st_mode
        with open(path, encoding="ascii") as file:
            lines = [line.strip() for line in file]
    except (OSError, UnicodeDecodeError) as error:
        raise VarError(QUILLO_ERR_KEY, "cannot read the key file %s: %s" % (path, error)) from None
    if secret and mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise VarError(QUILLO_ERR_KEY,
                       "the secret-key file %s may be read or written by others (mode %04o); "
                       "make it owner-only with: chmod 600 %s" % (path, stat.S_IMODE(mode), path))
    keys = [line for line in lines if line and not line.startswith("#")]
    if len(keys) != 1 or len(keys[0]) != 40:
        raise VarError(QUILLO_ERR_KEY, "the key file %s does not hold one key of 40 characters" % path)
    return keys[0].encode("ascii")


def _refused(procedure: str, endpoint: str) -> VarError:
    return VarError(QUILLO_ERR_TRANSPORT, "%s: connection refused: nothing listens at %s" % (procedure, endpoint))


def _timed_out(procedure: str, endpoint: str, wait: float) -> VarError:
    return VarError(QUILLO_ERR_TIMEOUT, "%s: no reply from %s within %g s" % (procedure, endpoint, wait))


def _message(body: bytes) -> bytes:
    """A request as ZMTP frames: the empty delimiter, then the body."""
    if len(body) < 256:
        return _DELIMITER + bytes((0, len(body))) + body
    return _DELIMITER + bytes((_LONG,)) + _LONG_SIZE.pack(len(body)) + body


class _Stream:
    """A keyless host over a plain socket, framed as ZMTP 3.0 with NULL."""

    def __init__(self, endpoint: str) -> None:
        self._endpoint = endpoint
        self._socket: Optional[socket.socket] = None
        self._poll = select.poll()
        self._buffer = bytearray()  # what was received and not yet taken, from _taken on
        self._taken = 0
        self._wait = 0.0  # the socket's send and receive timeouts
        self._spin_ns = int(SPIN_SECONDS * 1e9) if (os.cpu_count() or 1) > 1 else 0

    def _address(self) -> Union[str, Tuple[str, int]]:
        """A Unix socket's path, or a TCP host and port."""
        scheme, _, address = self._endpoint.partition("://")
        if scheme == "ipc":
            # An abstract socket's name starts with "@", as ZeroMQ writes it.
            return "\0" + address[1:] if address.startswith("@") else address
        host, _, port = address.rpartition(":")
        try:
            return host.strip("[]"), int(port)
        except ValueError:
            raise VarError(QUILLO_ERR_ENDPOINT, "cannot connect to %r" % self._endpoint) from None

    def _connect(self, procedure: str, deadline: float) -> None:
        address = self._address()
        left = max(deadline - time.monotonic(), 0.001)
        try:
            if isinstance(address, str):
                sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    sock.settimeout(left)
                    sock.connect(address)
                except OSError:
                    sock.close()
                    raise
            else:
                sock = socket.create_connection(address, timeout=left)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except (ConnectionRefusedError, FileNotFoundError):
            raise _refused(procedure, self._endpoint) from None
        except socket.timeout:
            raise _timed_out(procedure, self._endpoint, left) from None
        except OSError as error:
            raise VarError(QUILLO_ERR_TRANSPORT, "%s: cannot connect to %s: %s" % (
                procedure, self._endpoint, error)) from None
        # Blocking, with the kernel's timeouts: a read or a write is one
        # system call, with no poll before it.
        sock.settimeout(None)
        self._socket = sock
        self._buffer = bytearray()
        self._taken = 0
        self._wait = 0.0
        self._poll = select.poll()
        self._poll.register(sock, select.POLLIN)
        try:
            self._set_wait(max(deadline - time.monotonic(), 0.001))
            self._handshake(procedure)
        except BlockingIOError:
            self.close()
            raise _timed_out(procedure, self._endpoint, left) from None
        except (OSError, EOFError):
            self.close()
            raise VarError(QUILLO_ERR_TRANSPORT, "%s: %s closed the connection during the handshake" % (
                procedure, self._endpoint)) from None
        except BaseException:
            self.close()
            raise

    def _set_wait(self, wait: float) -> None:
        """The longest a send or receive may block (SO_SNDTIMEO, SO_RCVTIMEO)."""
        if wait == self._wait:
            return
        assert self._socket is not None
        seconds = int(wait)
        timeval = struct.pack("ll", seconds, max(int((wait - seconds) * 1e6), 1 if seconds == 0 else 0))
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, timeval)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, timeval)
        self._wait = wait

    def _handshake(self, procedure: str) -> None:
        """Greetings, then READY both ways; a host with keys says CURVE."""
        self._send(_GREETING)
        try:
            greeting = self._read(64)
        except EOFError:
            raise VarError(QUILLO_ERR_REFUSED, "%s: %s closed the connection at once: it requires keys, or "
                                               "serves as many peers as it takes" % (procedure, self._endpoint))
        mechanism = greeting[12:32].rstrip(b"\0")
        if greeting[0] != 0xFF or greeting[9] & 1 != 1 or greeting[10] < 3:
            raise VarError(QUILLO_ERR_BAD_REPLY, "%s: %s does not speak ZMTP 3" % (procedure, self._endpoint))
        if mechanism != b"NULL":
            raise VarError(QUILLO_ERR_REFUSED, "%s: %s requires keys (it offers %s); give key_file and "
                                               "server_key_file" % (procedure, self._endpoint,
                                                                    mechanism.decode("ascii", "replace")))
        ready = b"\x05READY\x0bSocket-Type" + struct.pack(">I", 6) + b"DEALER"
        self._send(bytes((_COMMAND, len(ready))) + ready)
        flags, body = self._frame()
        if not flags & _COMMAND or not body.startswith(b"\x05READY"):
            reason = body[7:].decode("ascii", "replace") if body.startswith(b"\x05ERROR") else "no READY"
            raise VarError(QUILLO_ERR_REFUSED, "%s: %s refused the handshake: %s" % (
                procedure, self._endpoint, reason))

    def _send(self, data: bytes) -> None:
        assert self._socket is not None
        self._socket.sendall(data)

    def _read(self, size: int) -> bytes:
        """The next ``size`` bytes; EOFError when the host closed first,
        BlockingIOError when nothing came within the wait."""
        assert self._socket is not None
        buffer = self._buffer
        while len(buffer) - self._taken < size:
            if self._taken:
                del buffer[:self._taken]
                self._taken = 0
            chunk = self._receive(max(RECEIVE_SIZE, size - len(buffer)))
            if not chunk:
                raise EOFError
            buffer += chunk
        data = bytes(buffer[self._taken:self._taken + size])
        self._taken += size
        return data

    def _receive(self, size: int) -> bytes:
        """One receive: looked for without sleeping for ``SPIN_SECONDS``,
        then waited for."""
        assert self._socket is not None
        if self._spin_ns:
            end = time.perf_counter_ns() + self._spin_ns
            while True:
                try:
                    return self._socket.recv(size, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    if time.perf_counter_ns() >= end:
                        break
        return self._socket.recv(size)

    def _frame(self) -> Tuple[int, bytes]:
        lead = self._read(2)
        flags, size = lead[0], lead[1]
        if flags & _LONG:
            size = _LONG_SIZE.unpack(bytes((size,)) + self._read(7))[0]
        if size > (COMMAND_MAX if flags & _COMMAND else REPLY_FRAME_MAX):
            raise VarError(QUILLO_ERR_BAD_REPLY, "%s sent a frame of %d bytes" % (self._endpoint, size))
        return flags, self._read(size) if size else b""

    def _reply(self, procedure: str) -> bytes:
        """The body of the next reply; commands in between are passed over."""
        frames = []
        while True:
            flags, data = self._frame()
            if flags & _COMMAND:
                if data.startswith(b"\x05ERROR"):
                    raise EOFError
                continue
            frames.append(data)
            if not flags & _MORE:
                break
            if len(frames) > 2:
                raise VarError(QUILLO_ERR_BAD_REPLY, "%s: a reply of more than 2 frames" % procedure)
        if len(frames) != 2 or frames[0] != b"":
            raise VarError(QUILLO_ERR_BAD_REPLY, "%s: a reply of %d frames" % (procedure, len(frames)))
        return frames[1]

    def _stale(self) -> bool:
        """Whether the host closed the connection since the last call (a
        reply is never due between calls, so anything to read says so)."""
        return bool(self._poll.poll(0))

    def exchange(self, procedure: str, bodies: Sequence[bytes], wait: float) -> List[bytes]:
        """Each reply must come within ``wait`` seconds of the one before."""
        if self._socket is not None and self._stale():
            self.close()
        if self._socket is None:
            self._connect(procedure, time.monotonic() + wait)
        replies: List[bytes] = []
        sent = 0
        try:
            self._set_wait(wait)
            while len(replies) < len(bodies):
                if sent < len(bodies) and sent - len(replies) <= WINDOW // 2:
                    more = min(len(bodies), len(replies) + WINDOW)
                    self._send(b"".join(_message(body) for body in bodies[sent:more]))
                    sent = more
                replies.append(self._reply(procedure))
        except BlockingIOError:
            self.close()
            raise _timed_out(procedure, self._endpoint, wait) from None
        except (OSError, EOFError):
            self.close()
            raise VarError(QUILLO_ERR_TRANSPORT, "%s on %s: the connection was lost" % (
                procedure, self._endpoint)) from None
        except BaseException:  # a refusal, or an interrupt: the stream is out of step
            self.close()
            raise
        return replies

    def close(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None


class _Dealer:
    """A host with keys, through a pyzmq DEALER socket and its monitor."""

    def __init__(self, connection: "Connection") -> None:
        self._connection = connection
        self._socket: Optional[zmq.Socket[bytes]] = None
        self._monitor: Optional[zmq.Socket[bytes]] = None
        self._poller = zmq.Poller()
        self._open()

    def _open(self) -> None:
        """A new socket and monitor (after a timeout or a refusal, the old
        ones are closed, so that nothing they queued is delivered late)."""
        self._socket = self._connection._connected(zmq.DEALER, self._connection.endpoint)
        self._monitor = self._socket.get_monitor_socket(MONITORED)
        self._poller = zmq.Poller()
        self._poller.register(self._socket, zmq.POLLIN)
        self._poller.register(self._monitor, zmq.POLLIN)

    def _event(self) -> int:
        """The next event of the monitor, already known to be waiting."""
        assert self._monitor is not None
        frames = self._monitor.recv_multipart()
        return int(struct.unpack("=H", frames[0][:2])[0])

    def exchange(self, procedure: str, bodies: Sequence[bytes], wait: float) -> List[bytes]:
        if self._socket is None:
            self._open()
        assert self._socket is not None and self._monitor is not None
        endpoint = self._connection.endpoint
        deadline = time.monotonic() + wait
        # Events from before this call tell of earlier attempts only.
        while self._monitor.poll(0):
            self._event()
        replies: List[bytes] = []
        sent = 0
        try:
            while len(replies) < len(bodies):
                while sent < len(bodies) and sent - len(replies) < WINDOW:
                    self._socket.send_multipart([b"", bodies[sent]])
                    sent += 1
                left = deadline - time.monotonic()
                ready = dict(self._poller.poll(max(int(left * 1000), 0))) if left > 0 else {}
                if self._monitor in ready:
                    event = self._event()
                    if event & HANDSHAKE_FAILURES:
                        raise VarError(QUILLO_ERR_REFUSED, "%s on %s" % (procedure, endpoint))
                    raise _refused(procedure, endpoint)
                if self._socket not in ready:
                    raise _timed_out(procedure, endpoint, wait)
                frames = self._socket.recv_multipart()
                if len(frames) != 2 or frames[0] != b"":
                    raise VarError(QUILLO_ERR_BAD_REPLY, "%s: a reply of %d frames" % (procedure, len(frames)))
                replies.append(frames[1])
        except zmq.ZMQError as error:
            self.close()
            raise VarError(QUILLO_ERR_TRANSPORT, "%s on %s: %s" % (procedure, endpoint, error)) from None
        except BaseException:  # a reply missed, or an interrupt: none may meet the next request
            self.close()
            raise
        return replies

    def close(self) -> None:
        if self._socket is not None:
            self._socket.disable_monitor()
            self._socket.close()
            self._socket = None
        if self._monitor is not None:
            self._monitor.close()
            self._monitor = None


class Connection:
    """The connection to one endpoint; not to be shared between threads."""

    def __init__(self, endpoint: str, timeout: float, key_file: Optional[str],
                 server_key_file: Optional[str]) -> None:
        if not endpoint.startswith(("tcp://", "ipc://")) or endpoint in ("tcp://", "ipc://"):
            raise VarError(QUILLO_ERR_ENDPOINT, "cannot connect to %r" % endpoint)
        if timeout <= 0:
            raise ValueError("the timeout must be positive, not %r" % timeout)
        if (key_file is None) != (server_key_file is None):
            raise ValueError("give both key files (the client's secret key and the server's public key) or neither")
        self.endpoint = endpoint
        self.timeout = timeout
        self._keys: Optional[Tuple[bytes, bytes, bytes]] = None
        if key_file is not None and server_key_file is not None:
            secret = _read_key(key_file, secret=True)
            self._keys = (secret, zmq.curve_public(secret), _read_key(server_key_file, secret=False))
        self._context: Optional[zmq.Context[zmq.Socket[bytes]]] = None
        self._next_id = FIRST_REQUEST_ID
        self._link: "_Stream | _Dealer"
        if self._keys is None:
            stream = _Stream(endpoint)
            stream._address()  # refuses a tcp:// endpoint without a port now
            self._link = stream
        else:
            try:
                self._link = _Dealer(self)
            except VarError:
                self.close()
                raise
        self._closed = False

    def _zmq(self) -> "zmq.Context[zmq.Socket[bytes]]":
        if self._context is None:
            self._context = zmq.Context()
        return self._context

    def _connected(self, kind: int, endpoint: str) -> "zmq.Socket[bytes]":
        """A ZeroMQ socket of this kind with this connection's keys, connected."""
        sock = self._zmq().socket(kind)
        sock.setsockopt(zmq.LINGER, 0)
        if self._keys is not None:
            secret, public, server = self._keys
            sock.curve_secretkey = secret
            sock.curve_publickey = public
            sock.curve_serverkey = server
        try:
            sock.connect(endpoint)
        except zmq.ZMQError as error:
            sock.close()
            raise VarError(QUILLO_ERR_ENDPOINT, "cannot connect to %s: %s" % (endpoint, error)) from None
        return sock

    def close(self) -> None:
        """Closes the connection, and every subscriber made by
        ``subscriber``; calls after it fail."""
        self._closed = True
        if hasattr(self, "_link"):
            self._link.close()
        if self._context is not None:
            self._context.destroy(linger=0)
            self._context = None

    def subscriber(self, endpoint: str) -> "zmq.Socket[bytes]":
        """A SUB socket on a publish endpoint of the host, subscribed to
        every message, with this connection's keys."""
        sock = self._connected(zmq.SUB, endpoint)
        sock.setsockopt(zmq.SUBSCRIBE, b"")
        return sock

    def _request_id(self) -> int:
        request_id = self._next_id
        self._next_id = FIRST_REQUEST_ID if request_id == LAST_REQUEST_ID else request_id + 1
        return request_id

    def call(self, procedure: str, items: List[wire.Item], timeout: Optional[float] = None) -> wire.Reader:
        """Sends one request and answers a reader of its reply's items.

        A status other than 0 raises VarError with that status (and, for a
        procedure's refusal, its code as ``detail``)."""
        if self._closed:
            raise VarError(QUILLO_ERR_TRANSPORT, "%s: the client is closed" % procedure)
        request_id = self._request_id()
        body = wire.encode_request(request_id, procedure, items)
        reply = self._link.exchange(procedure, (body,), timeout if timeout is not None else self.timeout)[0]
        return self._reader(procedure, request_id, reply)

    def call_many(self, procedure: str, requests: Sequence[List[wire.Item]],
                  timeout: Optional[float] = None) -> List[wire.Reader]:
        """Sends requests of one procedure, several in flight at once, and
        answers a reader of each reply, in order. The first status other
        than 0 raises, once every reply has come."""
        if self._closed:
            raise VarError(QUILLO_ERR_TRANSPORT, "%s: the client is closed" % procedure)
        ids = [self._request_id() for _ in requests]
        bodies = [wire.encode_request(request_id, procedure, items) for request_id, items in zip(ids, requests)]
        replies = self._link.exchange(procedure, bodies, timeout if timeout is not None else self.timeout)
        return [self._reader(procedure, request_id, reply) for request_id, reply in zip(ids, replies)]

    def _reader(self, procedure: str, request_id: int, reply: bytes) -> wire.Reader:
        try:
            status, code, reader = wire.decode_reply(reply, request_id)
        except VarError:
            self._link.close()  # out of step with the host: start afresh
            raise
        if status != 0:
            raise VarError(status, procedure, detail=code if code != 0 else None)
        return reader

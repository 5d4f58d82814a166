"""One connection to a host: a ZeroMQ DEALER socket that sends a request and
waits for its reply.

A call that gets no reply in time closes the socket and opens a new one, so
that a request still queued is never delivered later and a late reply never
pairs with the next request. The timeout then says whether anything listens
at the endpoint, because "connection refused" and "no answer" call for
different mending.
"""

from __future__ import annotations

import os
import socket
import stat
from typing import List, Optional

import zmq

from . import wire
from .errors import (QUILLO_ERR_BAD_REPLY, QUILLO_ERR_ENDPOINT, QUILLO_ERR_KEY, QUILLO_ERR_REFUSED,
                     QUILLO_ERR_TIMEOUT, QUILLO_ERR_TRANSPORT, VarError)

DEFAULT_ENDPOINT = "tcp://127.0.0.1:7411"
ENDPOINT_VARIABLE = "QUILLO_ENDPOINT"
KEY_FILE_VARIABLE = "QUILLO_CLIENT_KEY_FILE"
SERVER_KEY_FILE_VARIABLE = "QUILLO_SERVER_KEY_FILE"
PROBE_SECONDS = 1.0  # how long a check of the endpoint after a timeout may take
FIRST_REQUEST_ID = 1  # id 0 marks replies to unreadable requests
LAST_REQUEST_ID = 0xFFFFFFFF
# A failed handshake: the server refused the keys, wants keys, or is not the
# server of the key. ZeroMQ only retries in silence; its monitor tells.
HANDSHAKE_FAILURES = (zmq.EVENT_HANDSHAKE_FAILED_NO_DETAIL | zmq.EVENT_HANDSHAKE_FAILED_PROTOCOL
                      | zmq.EVENT_HANDSHAKE_FAILED_AUTH)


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


class Connection:
    """A DEALER socket on one endpoint; not to be shared between threads."""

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
        self._keys = None
        if key_file is not None and server_key_file is not None:
            secret = _read_key(key_file, secret=True)
            self._keys = (secret, zmq.curve_public(secret), _read_key(server_key_file, secret=False))
        self._context = zmq.Context()
        self._socket: Optional[zmq.Socket[bytes]] = None
        self._monitor: Optional[zmq.Socket[bytes]] = None
        self._next_id = FIRST_REQUEST_ID
        try:
            self._open()
        except VarError:
            self._context.term()
            raise

    def _connected(self, kind: int, endpoint: str) -> "zmq.Socket[bytes]":
        """A socket of this kind with this connection's keys, connected."""
        sock = self._context.socket(kind)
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

    def _open(self) -> None:
        self._socket = self._connected(zmq.DEALER, self.endpoint)
        self._monitor = self._socket.get_monitor_socket(HANDSHAKE_FAILURES)

    def close(self) -> None:
        """Closes the socket, and every subscriber made by ``subscriber``;
        calls after it fail."""
        self._close_socket()
        self._context.destroy(linger=0)

    def subscriber(self, endpoint: str) -> "zmq.Socket[bytes]":
        """A SUB socket on a publish endpoint of the host, subscribed to
        every message, with this connection's keys."""
        sock = self._connected(zmq.SUB, endpoint)
        sock.setsockopt(zmq.SUBSCRIBE, b"")
        return sock

    def _close_socket(self) -> None:
        if self._socket is not None:
            self._socket.disable_monitor()
            self._socket.close()
            self._socket = None
        if self._monitor is not None:
            self._monitor.close()
            self._monitor = None

    def _request_id(self) -> int:
        request_id = self._next_id
        self._next_id = FIRST_REQUEST_ID if request_id == LAST_REQUEST_ID else request_id + 1
        return request_id

    def call(self, procedure: str, items: List[wire.Item], timeout: Optional[float] = None) -> wire.Reader:
        """Sends one request and answers a reader of its reply's items.

        A status other than 0 raises VarError with that status (and, for a
        procedure's refusal, its code as ``detail``)."""
        if self._socket is None:
            raise VarError(QUILLO_ERR_TRANSPORT, "%s: the client is closed" % procedure)
        request_id = self._request_id()
        body = wire.encode_request(request_id, procedure, items)
        wait_ms = int((timeout if timeout is not None else self.timeout) * 1000)
        poller = zmq.Poller()
        poller.register(self._socket, zmq.POLLIN)
        poller.register(self._monitor, zmq.POLLIN)
        try:
            self._socket.send_multipart([b"", body])
            ready = dict(poller.poll(wait_ms))
            if self._socket not in ready:
                self._reopen()
                if ready:
                    raise VarError(QUILLO_ERR_REFUSED, "%s on %s" % (procedure, self.endpoint))
                raise self._no_answer(procedure)
            frames = self._socket.recv_multipart()
        except zmq.ZMQError as error:
            self._reopen()
            raise VarError(QUILLO_ERR_TRANSPORT, "%s on %s: %s" % (procedure, self.endpoint, error)) from None
        if len(frames) != 2 or frames[0] != b"":
            raise VarError(QUILLO_ERR_BAD_REPLY, "%s: a reply of %d frames" % (procedure, len(frames)))
        status, code, reader = wire.decode_reply(frames[1], request_id)
        if status != 0:
            raise VarError(status, procedure, detail=code if code != 0 else None)
        return reader

    def _reopen(self) -> None:
        self._close_socket()
        self._open()

    def _no_answer(self, procedure: str) -> VarError:
        if not self._listening():
            return VarError(QUILLO_ERR_TRANSPORT, "%s: connection refused: nothing listens at %s" % (
                procedure, self.endpoint))
        return VarError(QUILLO_ERR_TIMEOUT, "%s: no reply from %s within %g s" % (procedure, self.endpoint,
                                                                                self.timeout))

    def _listening(self) -> bool:
        """Whether something accepts connections at the endpoint (an address
        that cannot be checked counts as listening)."""
        scheme, _, address = self.endpoint.partition("://")
        try:
            if scheme == "ipc":
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
                    probe.settimeout(PROBE_SECONDS)
                    probe.connect(address)
                return True
            host, _, port = address.rpartition(":")
            with socket.create_connection((host.strip("[]"), int(port)), timeout=PROBE_SECONDS):
                return True
        except (ConnectionRefusedError, FileNotFoundError):
            return False
        except (OSError, ValueError):
            return True

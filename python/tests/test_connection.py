"""What a client says when the other side is not a working host."""

import struct
import threading

import pytest
import zmq

from conftest import free_endpoint
from libvar import Client, VarError


def test_bad_endpoint():
    for endpoint in ("http://x", "tcp://", "127.0.0.1:7411"):
        with pytest.raises(VarError) as caught:
            Client(endpoint)
        assert caught.value.name == "QUILLO_ERR_ENDPOINT"


# Told at once, by connect(2) or by ZeroMQ's monitor: a client that waited
# for its reply instead would wait an hour, and the test's own limit end it.
@pytest.mark.parametrize("where, keyed", [("tcp", False), ("ipc", False), ("tcp", True)])
def test_refused_connection(tmp_path, where, keyed):
    endpoint = free_endpoint() if where == "tcp" else "ipc://%s" % (tmp_path / "nothing.sock")
    keys = {}
    if keyed:
        public, secret = zmq.curve_keypair()
        keys = {"key_file": write_key(tmp_path / "peer.key", secret),
                "server_key_file": write_key(tmp_path / "host.pub", public)}
    with Client(endpoint, timeout=3600, **keys) as client:
        for _ in range(2):  # and again on the next call
            with pytest.raises(VarError) as caught:
                client.get("x")
            assert caught.value.name == "QUILLO_ERR_TRANSPORT"
            assert "connection refused: nothing listens at %s" % endpoint in str(caught.value)


def status_reply(body, status):
    """A reply to the request ``body`` with a status and no items."""
    return [b"QL\x02\x02" + body[4:8] + struct.pack("<ii", status, 0)]


class FakeHost:
    """A ROUTER socket that answers each request with ``reply(body)``, or
    not at all when that answers None."""

    def __init__(self, reply, secret_key=None):
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.ROUTER)
        self.socket.setsockopt(zmq.LINGER, 0)
        if secret_key is not None:
            self.socket.curve_server = True
            self.socket.curve_secretkey = secret_key
        self.endpoint = "tcp://127.0.0.1:%d" % self.socket.bind_to_random_port("tcp://127.0.0.1")
        self.reply = reply
        self.running = True
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        while self.running:
            if self.socket.poll(20):
                peer, delimiter, body = self.socket.recv_multipart()
                answer = self.reply(body)
                if answer is not None:
                    self.socket.send_multipart([peer, delimiter] + answer)

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()
        self.context.term()


@pytest.mark.parametrize("reply, name", [
    (lambda body: None, "QUILLO_ERR_TIMEOUT"),
    (lambda body: [b"QL\x02\x02" + body[4:8]], "QUILLO_ERR_BAD_REPLY"),           # no status
    (lambda body: [b"x", b"y"], "QUILLO_ERR_BAD_REPLY"),                           # three frames
    (lambda body: status_reply(body, 0), "QUILLO_ERR_BAD_REPLY"),                 # no result item
    (lambda body: status_reply(body, -2022), "QUILLO_ERR_MALFORMED"),
])
def test_replies_that_are_not_answers(reply, name):
    fake = FakeHost(reply)
    try:
        # The timeout only bounds how long the silent case takes; every other
        # case is answered at once, however busy the machine.
        with Client(fake.endpoint, timeout=2) as client:
            with pytest.raises(VarError) as caught:
                client.get("x")
            assert caught.value.name == name
            # After a timeout the client's next request gets its own reply.
            fake.reply = lambda body: status_reply(body, -2021)
            with pytest.raises(VarError) as caught:
                client.get("x")
            assert caught.value.name == "QUILLO_ERR_UNKNOWN"
    finally:
        fake.close()


def test_key_files_come_in_pairs(tmp_path):
    with pytest.raises(ValueError):
        Client("tcp://127.0.0.1:1", key_file=str(tmp_path / "a.key"))
    secret = tmp_path / "peer.key"
    secret.write_text("# a key\n" + "0" * 40 + "\n")
    secret.chmod(0o644)
    with pytest.raises(VarError) as caught:
        Client("tcp://127.0.0.1:1", key_file=str(secret), server_key_file=str(secret))
    assert "chmod 600" in str(caught.value)


def write_key(path, key):
    path.write_bytes(b"# made by the test\n" + key + b"\n")
    path.chmod(0o600)
    return str(path)


@pytest.mark.parametrize("from_environment", [False, True])
def test_keys_reach_a_host_that_requires_them(tmp_path, monkeypatch, from_environment):
    host_public, host_secret = zmq.curve_keypair()
    _, peer_secret = zmq.curve_keypair()
    keys = {"key_file": write_key(tmp_path / "peer.key", peer_secret),
            "server_key_file": write_key(tmp_path / "host.pub", host_public)}
    if from_environment:
        monkeypatch.setenv("QUILLO_CLIENT_KEY_FILE", keys["key_file"])
        monkeypatch.setenv("QUILLO_SERVER_KEY_FILE", keys["server_key_file"])
        keys = {}
    fake = FakeHost(lambda body: status_reply(body, -2021), secret_key=host_secret)
    try:
        with Client(fake.endpoint, timeout=2, **keys) as client:
            with pytest.raises(VarError) as caught:
                client.get("x")
            assert caught.value.name == "QUILLO_ERR_UNKNOWN"  # an answer came through the handshake
        monkeypatch.delenv("QUILLO_CLIENT_KEY_FILE", raising=False)
        monkeypatch.delenv("QUILLO_SERVER_KEY_FILE", raising=False)
        # The refusal comes with the failed handshake; the timeout only bounds it.
        with Client(fake.endpoint, timeout=10) as client:
            with pytest.raises(VarError) as caught:
                client.get("x")
            assert caught.value.name == "QUILLO_ERR_REFUSED"  # without keys, no answer
    finally:
        fake.close()

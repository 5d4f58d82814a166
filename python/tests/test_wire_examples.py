"""The client against the shared table of encoded requests and replies
(testing/procedure_examples.json), which the C client library's tests check
too: a stand-in host on a ZeroMQ ROUTER socket compares each request's bytes
with the table's and answers the table's reply, and the client's method must
read it into the table's answer."""

from __future__ import annotations

import json
import struct
import threading
from pathlib import Path
from typing import Any, Callable, Dict, List

import pytest
import zmq

from libvar import Client, VarError
from libvar.client import typed

TABLE = Path(__file__).resolve().parents[2] / "testing" / "procedure_examples.json"
HEADER_SIZE = 8  # magic, version, kind, request id
TIMEOUT_MS = 20000  # only a broken client reaches it
BLOCK_SIZE = 256


def encode(item: str) -> bytes:
    """One item of the table's notation, as it travels."""
    tag, text = item[0], item[2:]
    if tag == "I":
        payload, kind = struct.pack("<i", int(text)), b"P"
    elif tag == "W":
        payload, kind = struct.pack("<Q", int(text)), b"P"
    elif tag == "B":
        payload, kind = text.encode().ljust(BLOCK_SIZE, b"\0"), b"P"
    else:
        payload, kind = text.encode(), b"S"
    return kind + struct.pack("<I", len(payload)) + payload


def encode_all(items: List[str]) -> bytes:
    return b"".join(encode(item) for item in items)


class StandInHost:
    """Answers one request at a time on a ROUTER socket, noting what came."""

    def __init__(self, endpoint: str) -> None:
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.ROUTER)
        self._socket.setsockopt(zmq.LINGER, 0)
        self._socket.setsockopt(zmq.RCVTIMEO, TIMEOUT_MS)
        self._socket.bind(endpoint)
        self.received = b""
        self._thread: threading.Thread

    def serve(self, example: Dict[str, Any]) -> None:
        def answer() -> None:
            identity, _, body = self._socket.recv_multipart()
            self.received = body[HEADER_SIZE:]
            header = body[:3] + b"\x02" + body[4:HEADER_SIZE]  # a reply to the request's id
            reply = header + struct.pack("<ii", 0, 0) + encode_all(example["reply"])
            self._socket.send_multipart([identity, b"", reply])

        self._thread = threading.Thread(target=answer)
        self._thread.start()

    def finish(self) -> None:
        self._thread.join()

    def close(self) -> None:
        self._context.destroy(linger=0)


def refused(call: Callable[[], Any]) -> Dict[str, Any]:
    """The answer of a call that raises for a refusal: its result."""
    try:
        call()
    except VarError as error:
        return {"result": error.code}
    raise AssertionError("no refusal")


def target(args: Dict[str, Any]) -> Any:
    return args["id"] if args["id"] != 0 else args["name"]


def answer_of(client: Client, procedure: str, args: Dict[str, Any], expected: Dict[str, Any]) -> Dict[str, Any]:
    """Calls the method that sends the procedure; its answer in the table's
    terms. A method raises for a refusal that the table answers as a result."""
    ok = expected["result"] == 0
    if procedure == "create_var":
        create = lambda: client.create(args["name"], args["desc"], args["initval"], bool(args["persist"]))  # noqa: E731
        return {"result": 0, "id": create()} if ok else refused(create)
    if procedure == "update_var":
        client.update(args["id"], args["name"], args["desc"], args["initval"], bool(args["persist"]))
        return {"result": 0}
    if procedure == "get_var_list":
        return {"result": 0, "variables": [
            {"id": v.id, "name": v.name, "desc": v.description, "initval": v.initial, "persist": int(v.persist)}
            for v in client.list()]}
    if procedure == "describe_var":
        info = client.info(target(args))
        return {"result": 0, "id": info.id, "type": int(info.type), "locked": int(info.locked),
                "persist": int(info.persist), "name": info.name, "desc": info.description,
                "value": expected["value"] if info.value == typed(info.type, expected["value"]) else info.value,
                "initval": info.initial}
    if procedure in ("lock_var", "unlock_var"):
        call = client.lock if procedure == "lock_var" else client.unlock
        return refused(lambda: call(target(args))) if not ok else (call(target(args)), {"result": 0})[1]
    if procedure in ("wait_int_var", "waitd_int_var"):
        wait = lambda: client.wait(args.get("name", args.get("id")), args["expected"], timeout=0)  # noqa: E731
        return refused(wait) if not ok else (wait(), {"result": 0})[1]
    if procedure == "batch_get":
        items = expected["items"]
        first_refusal = next((item["result"] for item in items if item["result"] != 0), None)
        if first_refusal is not None:
            assert refused(lambda: client.get_many(args["names"])) == {"result": first_refusal}
            return expected
        values = client.get_many(args["names"])
        return {"result": 0, "items": [{"result": 0, "type": item["type"], "value": item["value"]}
                                       for item, value in zip(items, values)
                                       if value == typed(item["type"], item["value"])]}
    if procedure == "batch_set":
        try:
            client.set_many(dict(args["pairs"]))
            results = [0] * len(args["pairs"])
        except VarError as error:
            results = [error.failed[name].code if name in error.failed else 0 for name, _ in args["pairs"]]
        return {"result": 0, "results": results}
    if procedure == "snapshot":
        snapshot = client.snapshot()
        return {"result": 0, "epoch": snapshot.epoch, "seq": snapshot.seq, "more": 0, "states": [
            {"name": s.name, "value": state["value"] if s.value == typed(s.type, state["value"]) else s.value,
             "id": s.id, "type": int(s.type), "locked": int(s.locked), "persist": int(s.persist)}
            for s, state in zip(snapshot.variables.values(), expected["states"])]}
    if procedure == "changes":
        reply = client._changes(args["epoch"], args["after"], args["max"], hold_ms=None)
        return {"result": -1001 if reply.missed else 0, "epoch": reply.epoch, "seq": reply.seq, "events": [
            {"seq": e.seq, "id": e.id, "kind": 1 if e.kind == "write" else -1, "type": int(e.type or 0),
             "name": e.name, "value": event["value"] if e.value == typed(event["type"], event["value"]) else e.value}
            for e, event in zip(reply.events, expected["events"])]}
    if procedure == "save":
        client.save()
        return {"result": 0}
    raise AssertionError("no call of %s" % procedure)


def test_each_procedure_sends_and_reads_the_shared_tables_bytes(tmp_path: Path) -> None:
    table = json.loads(TABLE.read_text())
    endpoint = "ipc://%s/host.sock" % tmp_path
    host = StandInHost(endpoint)
    try:
        with Client(endpoint, timeout=TIMEOUT_MS / 1000) as client:
            for example in table["examples"]:
                procedure = example["procedure"]
                host.serve(example)
                answer = answer_of(client, procedure, example["args"], example["answer"])
                host.finish()
                name = procedure.encode()
                expected = bytes([len(name)]) + name + encode_all(example["request"])
                assert host.received == expected, "%s %s" % (procedure, example["args"])
                assert answer == example["answer"], "%s %s" % (procedure, example["args"])
    finally:
        host.close()


@pytest.mark.parametrize("item, encoded", [
    ("I:-3", b"P\x04\x00\x00\x00\xfd\xff\xff\xff"),
    ("W:258", b"P\x08\x00\x00\x00\x02\x01\x00\x00\x00\x00\x00\x00"),
    ("S:ab", b"S\x02\x00\x00\x00ab"),
])
def test_the_tables_notation(item: str, encoded: bytes) -> None:
    assert encode(item) == encoded

"""The client against a real varhost: values by type, the registry,
batches, waits, saves, snapshots and watches."""

import json
import os
import signal
import subprocess
import threading

import pytest

from libvar import Client, VarError, VarType, wire
from libvar import client as client_module
from libvar.client import BATCH_GET_MAX, BATCH_SET_MAX


@pytest.mark.parametrize("initial, written, var_type", [
    (3, -7, VarType.INTEGER),
    (12.5, 0.25, VarType.REAL),
    ("hi", "a text with spaces", VarType.TEXT),
])
def test_values_come_back_as_their_type(client, initial, written, var_type):
    var_id = client.create("v", "a variable", initial)
    value = client.get("v")
    assert value == initial and type(value) is type(initial)
    client.set(var_id, written)
    value = client.get(var_id)
    assert value == written and type(value) is type(written)
    info = client.info("v")
    assert (info.id, info.type, info.value, info.description) == (var_id, var_type, written, "a variable")


def test_registry(client):
    first = client.create("speed", "metres a second", 1.5, persist=True)
    second = client.create("count", "", 0)
    listed = client.list()
    assert [(v.id, v.name, v.description, v.persist) for v in listed] == [
        (first, "speed", "metres a second", True), (second, "count", "", False)]
    assert [float(v.initial) for v in listed] == [1.5, 0]
    client.update(second, "total")
    info = client.info(second)
    assert (info.name, info.description, info.value) == ("total", "", 0)
    client.update(second, description="renamed", persist=True)
    assert [(v.name, v.description, v.persist) for v in client.list()][1] == ("total", "renamed", True)
    with pytest.raises(VarError) as caught:
        client.create("speed", "", 1)
    assert (caught.value.code, caught.value.name) == (-985, "VAR_ERR_NAME_EXISTS")
    with pytest.raises(VarError) as caught:
        client.info("count")
    assert caught.value.name == "VAR_ERR_NOT_FOUND"


def test_locks(client):
    client.create("held", "", 1)
    client.lock("held")
    assert client.info("held").locked
    with pytest.raises(VarError) as caught:
        client.set("held", 2)
    assert caught.value.name == "VAR_ERR_LOCKED"
    client.unlock("held")
    client.set("held", 2)
    assert client.get("held") == 2


def test_a_text_too_long_for_the_host(client):
    with pytest.raises(VarError) as caught:
        client.get("x" * 300)
    assert caught.value.name == "QUILLO_ERR_HANDLER" and caught.value.detail == -2005


# A name, description or value over its limit: the code the host answers
# (the transport's own refusal past 255 bytes), saying which field is over
# which limit; a write in a batch is refused alone.
@pytest.mark.parametrize("call, code, detail, reason", [
    (lambda c: c.create("n" * 37, "", 1), "VAR_ERR_PARAM", None, "name is 37 bytes, over the limit of 31"),
    (lambda c: c.create("fine", "d" * 42, 1), "VAR_ERR_PARAM", None,
     "description is 42 bytes, over the limit of 31"),
    (lambda c: c.create("fine", "", "v" * 300), "QUILLO_ERR_HANDLER", -2005,
     "initial value is 300 bytes, over the limit of 255"),
    (lambda c: c.update(c.info("kept").id, description="\u00e9" * 16), "VAR_ERR_PARAM", None,
     "description is 32 bytes, over the limit of 31"),
    (lambda c: c.set("kept", "v" * 300), "QUILLO_ERR_HANDLER", -2005, "value is 300 bytes, over the limit of 255"),
    (lambda c: c.get("n" * 37), "VAR_ERR_NOT_FOUND", None, "name is 37 bytes, over the limit of 31"),
    (lambda c: c.get("x" * 300), "QUILLO_ERR_HANDLER", -2005, "name is 300 bytes, over the limit of 31"),
    (lambda c: c.set_many({"kept": 2, "other": "v" * 256}), "QUILLO_ERR_HANDLER", -2005,
     "value is 256 bytes, over the limit of 255"),
])
def test_texts_over_their_limit(client, call, code, detail, reason):
    client.create("kept", "", 1)
    with pytest.raises(VarError) as caught:
        call(client)
    assert (caught.value.name, caught.value.detail) == (code, detail)
    assert "%s: %s" % (code, reason) in str(caught.value)
    assert client.list()[0].name == "kept" and len(client.list()) == 1
    if caught.value.failed:  # the batch wrote what fits
        assert client.get("kept") == 2 and list(caught.value.failed) == ["other"]


def test_batches_of_a_thousand_in_flight_together(client, host):
    names = ["n%d" % i for i in range(1000)]
    for i, name in enumerate(names):
        client.create(name, "", i)
    assert client.get_many(names) == list(range(1000))
    assert client.get_many(reversed(range(101, 1101))) == list(reversed(range(1000)))
    client.lock("n30")
    with pytest.raises(VarError) as caught:
        client.set_many({name: -i for i, name in enumerate(names)})
    assert caught.value.name == "VAR_ERR_LOCKED" and list(caught.value.failed) == ["n30"]
    assert "1 of 1000 writes refused" in str(caught.value)
    expected = [-i for i in range(1000)]
    expected[30] = 30
    assert client.get_many(names) == expected
    with pytest.raises(VarError) as caught:
        client.get_many(names[:500] + ["missing"] + names[500:])
    assert caught.value.name == "VAR_ERR_NOT_FOUND" and "missing" in str(caught.value)
    # The connection stays in step after a refusal in the middle of a batch.
    assert client.get_many(names[-3:]) == expected[-3:]
    calls = {p["name"]: p["calls"] for p in host_stats(host)["procedures"]}
    requests_of_1000 = -(-1000 // BATCH_GET_MAX), -(-1000 // BATCH_SET_MAX)
    assert calls["batch_get"] >= 4 * requests_of_1000[0] and calls["batch_set"] == requests_of_1000[1]


def host_stats(host):
    """The host's figures, as varctl stats tells them."""
    return json.loads(subprocess.run([os.environ["VARCTL"], "--endpoint", host.endpoint, "--json", "stats"],
                                     check=True, capture_output=True, text=True).stdout)


def test_wait(client, host):
    client.create("flag", "", 0)
    with pytest.raises(VarError) as caught:
        client.wait("flag", 1, timeout=0)
    assert caught.value.name == "VAR_ERR_WAIT"
    with Client(host.endpoint) as other:
        setter = threading.Thread(target=other.set, args=("flag", 1))
        setter.start()
        client.wait("flag", 1)
        setter.join()
        # A flip that comes only while the wait follows the feed.
        timer = threading.Timer(0.3, other.set, args=("flag", 1))
        timer.start()
        client.wait("flag", 1, timeout=20)
        timer.join()
    assert client.get("flag") == 0
    with pytest.raises(VarError) as caught:
        client.wait("flag", 1, timeout=0.2)
    assert caught.value.name == "VAR_ERR_WAIT"
    # Waits that missed nothing never made the host resynchronise them.
    assert host_stats(host)["counters"]["feed_resyncs"] == 0


def test_a_saved_value_outlives_a_kill(make_host):
    host = make_host("--save-every", "0")
    with Client(host.endpoint) as client:
        client.create("kept", "", 1, persist=True)
        client.set("kept", 42)
        client.save()
    host.stop(signal.SIGKILL)
    host.start()
    with Client(host.endpoint) as client:
        assert client.get("kept") == 42


def test_snapshot_and_watch(client, host):
    client.create("a", "", 1)
    client.create("b", "", "x")
    snapshot = client.snapshot()
    assert {s.name: s.value for s in snapshot.variables.values()} == {"a": 1, "b": "x"}
    watch = client.watch(["a"])
    with Client(host.endpoint) as other:
        other.set("b", "ignored")
        other.set("a", 2)
        other.set_many({"a": 3})
    events = [next(watch), next(watch)]
    assert [(e.kind, e.name, e.value) for e in events] == [("write", "a", 2), ("write", "a", 3)]
    assert snapshot.seq < events[0].seq < events[1].seq
    assert client.snapshot().variables[events[0].id].value == 3
    client.lock("a")
    client.unlock("a")
    client.update(events[0].id, description="rate")
    events = [next(watch), next(watch), next(watch)]
    assert [(e.kind, e.name, e.value) for e in events] == [("lock", "a", 3), ("unlock", "a", 3),
                                                          ("update", "a", 3)]


def test_a_watch_with_a_timeout_ends_when_nothing_comes(client, host):
    client.create("a", "", 1)
    watch = client.watch(["a"], timeout=0.3)
    with Client(host.endpoint) as other:
        other.set("a", 2)
        other.set("a", 3)
        assert [event.value for event in watch] == [2, 3]  # and the loop ends
        other.set("a", 4)
        assert [event.value for event in watch] == [4]  # the watch kept its place
    assert watch.next_within(0) is None
    with pytest.raises(ValueError):
        client.watch(timeout=-1)


def test_a_client_outlives_a_restart_of_its_host(make_host, tmp_path):
    host = make_host()
    host.stop()
    host.start("ipc://%s" % (tmp_path / "host.sock"))  # and the same over a Unix socket
    with Client(host.endpoint) as client:
        client.create("p", "", 1, persist=True)
        host.stop()
        host.start(host.endpoint)
        assert client.get("p") == 1


def test_a_watch_shows_a_restart(make_host):
    host = make_host()
    with Client(host.endpoint, timeout=0.5) as client:
        var_id = client.create("p", "", 1, persist=True)
        watch = client.watch()
        first_epoch = watch.epoch
        host.stop()
        host.start(host.endpoint)
        with Client(host.endpoint) as other:
            other.set("p", 5)
        resync = next(watch)
        assert (resync.kind, resync.reason) == ("resync", "restart")
        assert resync.epoch == watch.epoch != first_epoch
        state = next(watch)
        assert (state.kind, state.id, state.value) == ("state", var_id, 5)


def drop_pushed_events(monkeypatch, up_to):
    """Makes every watch's pushed feed lose the events numbered up to
    ``up_to()``, as a subscriber too slow for the host's queue would."""
    receive = client_module._PushStream.receive

    def losing(stream, timeout):
        received = receive(stream, timeout)
        message = received[0] if received else None
        if message is not None and message.kind == wire.PUSHED_EVENT and message.seq <= up_to():
            return None
        return received

    monkeypatch.setattr(client_module._PushStream, "receive", losing)


def feed_calls(host):
    """The subscribe and changes calls the host has served."""
    return {p["name"]: p["calls"] for p in host_stats(host)["procedures"] if p["name"] in ("subscribe", "changes")}


# Followed through the pushed feed (which loses the events) or, for a host
# without one, with subscribe calls.
@pytest.mark.parametrize("follow", ["pushed", "polled"])
def test_a_watch_shows_lost_changes(make_host, monkeypatch, follow):
    journal = 16
    host = make_host(config="[var]\nfeed_journal = %d\nfeed_waiters = 2\n" % journal)
    if follow == "polled":
        monkeypatch.setattr(client_module._PushStream, "joined", property(lambda stream: False))
    with Client(host.endpoint) as client, Client(host.endpoint) as other:
        client.create("fast", "", 0)
        client.create("slow", "", "same")
        watch = client.watch()
        lost = watch.position + 4 * journal - 1
        drop_pushed_events(monkeypatch, lambda: lost)
        for value in range(1, 4 * journal):
            other.set("fast", value)
        resync = next(watch)
        assert (resync.kind, resync.reason) == ("resync", "missed")
        assert [(e.kind, e.name, e.value) for e in [next(watch)]] == [("state", "fast", 4 * journal - 1)]
        # Whether the host holds the watch's request or not, the write is seen.
        setter = threading.Thread(target=other.set, args=("slow", "changed"))
        setter.start()
        event = next(watch)
        setter.join()
        assert (event.kind, event.name, event.value) == ("write", "slow", "changed")


def test_a_watch_follows_the_pushed_feed_and_repairs_a_gap_from_the_journal(client, host, monkeypatch):
    client.create("count", "", 0)
    watch = client.watch()
    start = watch.position
    asked = feed_calls(host)
    with Client(host.endpoint) as other:
        for value in range(1, 11):
            other.set("count", value)
        assert [next(watch).value for _ in range(10)] == list(range(1, 11))
        assert feed_calls(host) == asked  # the stream brought them all
        # Three events lost on the way: the journal still holds them.
        drop_pushed_events(monkeypatch, lambda: start + 13)
        for value in range(11, 21):
            other.set("count", value)
        events = [next(watch) for _ in range(10)]
    assert [(e.kind, e.value) for e in events] == [("write", value) for value in range(11, 21)]
    after = feed_calls(host)
    assert after.get("subscribe", 0) == asked.get("subscribe", 0)
    assert after.get("changes", 0) > asked.get("changes", 0)


def test_keys_and_roles(make_host, tmp_path):
    keys = tmp_path / "keys"
    keys.mkdir()
    for base in ("host", "writer", "reader"):
        subprocess.run([os.environ["VARCTL"], "keygen", str(keys / base)], check=True, stdout=subprocess.DEVNULL)
    (keys / "clients.keys").write_text("%s write\n%s read\n" % (
        (keys / "writer.pub").read_text().strip(), (keys / "reader.pub").read_text().strip()))
    host = make_host("--secret-key", str(keys / "host.key"), "--client-keys", str(keys / "clients.keys"))
    server_key = str(keys / "host.pub")
    with Client(host.endpoint, key_file=str(keys / "writer.key"), server_key_file=server_key) as writer, \
            Client(host.endpoint, key_file=str(keys / "reader.key"), server_key_file=server_key) as reader:
        writer.create("guarded", "", 1)
        assert reader.get("guarded") == 1
        with pytest.raises(VarError) as caught:
            reader.set("guarded", 2)
        assert caught.value.name == "QUILLO_ERR_DENIED"
    with Client(host.endpoint) as stranger:
        with pytest.raises(VarError) as caught:
            stranger.get("guarded")
        assert caught.value.name == "QUILLO_ERR_REFUSED"

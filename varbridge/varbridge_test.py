#!/usr/bin/python3
"""varbridge_test.py: varbridge between a real varhost and real mosquitto brokers.

Usage: varbridge_test.py CASE BIN_DIR PYTHON_DIR, CASE one of the names in
CASES, BIN_DIR the build's bin/ (varhost, varbridge), PYTHON_DIR the source
of the Python client, which the tests write and read the registry with.

Every broker is Debian's mosquitto on a free loopback port; subscribers are
mosquitto_sub, and the Sparkplug payloads are decoded by Python's protobuf
over sparkplug_b.proto (code generated here by protoc), independently of the
bridge's own encoder. Waits are bounded generously and never measured.
"""
import os
import queue
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import sparkplug_view

HERE = os.path.dirname(os.path.abspath(__file__))
PATIENCE_SECONDS = 30  # a bound against hanging, not a speed
POLL_SECONDS = 0.02
REBIRTH = "Node Control/Rebirth"
SPARKPLUG_INT32, SPARKPLUG_INT64, SPARKPLUG_DOUBLE = 3, 4, 10
SPARKPLUG_BOOLEAN, SPARKPLUG_STRING = 11, 12


class TestFailure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise TestFailure(what)


def wait_until(predicate, what, seconds=PATIENCE_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(POLL_SECONDS)
    raise TestFailure("gave up waiting for " + what)


def free_port():
    """A loopback port below the ephemeral range that nothing holds now."""
    for _ in range(1000):
        port = random.randrange(20000, 32000)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise TestFailure("no free loopback port")


def accepts(port):
    with socket.socket() as probe:
        probe.settimeout(0.2)
        return probe.connect_ex(("127.0.0.1", port)) == 0


class Processes:
    """Every process a case starts, stopped at its end whatever happened."""

    def __init__(self):
        self.started = []

    def start(self, args, **options):
        # Each in a process group of its own, so that a shell's pipeline ends with it.
        process = subprocess.Popen(args, start_new_session=True, **options)
        self.started.append(process)
        return process

    @staticmethod
    def kill(process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=PATIENCE_SECONDS)

    def stop_all(self):
        for process in reversed(self.started):
            self.kill(process)


class Broker:
    def __init__(self, processes, workdir, name, extra=""):
        self.processes = processes
        self.port = free_port()
        self.config = os.path.join(workdir, name + ".conf")
        self.log = os.path.join(workdir, name + ".log")
        with open(self.config, "w") as out:
            out.write("listener %d 127.0.0.1\n" % self.port)
            # As root, mosquitto would become the user mosquitto, who cannot
            # read the files of the test's private directory.
            out.write("user root\n")
            out.write("allow_anonymous true\n" if "password_file" not in extra else "")
            out.write("persistence false\n" if "persistence true" not in extra else "")
            out.write(extra)
        self.process = None
        self.start()

    def start(self):
        with open(self.log, "a") as log:
            self.process = self.processes.start(["mosquitto", "-c", self.config], stdout=log,
                                                stderr=subprocess.STDOUT)
        wait_until(lambda: accepts(self.port) or self.process.poll() is not None, "mosquitto")
        check(self.process.poll() is None, "mosquitto ran: " + open(self.log).read())

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=PATIENCE_SECONDS)

    @property
    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port


class Host:
    def __init__(self, processes, bin_dir, workdir, config="", options=(), keys=(None, None)):
        self.processes = processes
        self.program = os.path.join(bin_dir, "varhost")
        self.workdir = workdir
        self.options = list(options)
        self.keys = keys  # the key files its clients use: (key, server key)
        os.makedirs(os.path.join(workdir, "config"), exist_ok=True)
        with open(os.path.join(workdir, "config", "sys.ini"), "w") as out:
            out.write(config)
        self.endpoint = "tcp://127.0.0.1:%d" % free_port()
        self.start()

    def start(self):
        env = dict(os.environ, LUMBRA_LEVEL="warning")
        self.process = self.processes.start(
            [self.program, "--endpoint", self.endpoint, "--workdir", self.workdir] + self.options,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        line = self.process.stdout.readline().strip()
        check(line == "varhost: serving on " + self.endpoint, "varhost started: " + line)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        check(self.process.wait(timeout=PATIENCE_SECONDS) == 0, "varhost stopped cleanly")

    def client(self):
        import libvar
        return libvar.Client(self.endpoint, timeout=20, key_file=self.keys[0],
                             server_key_file=self.keys[1])


class Bridge:
    def __init__(self, processes, bin_dir, workdir, args, name="bridge"):
        self.log_path = os.path.join(workdir, name + ".log")
        self.log = open(self.log_path, "w")
        self.process = processes.start([os.path.join(bin_dir, "varbridge")] + args,
                                       stdout=self.log, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path) as log:
            return log.read()

    def wait_log(self, words, count=1):
        return wait_until(lambda: self.text().count(words) >= count,
                          "the bridge to log %r %d times; it logged:\n%s" % (words, count, self.text()))

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        return self.process.wait(timeout=PATIENCE_SECONDS)


class Subscriber:
    """mosquitto_sub on a topic filter; every message as (topic, retained, payload)."""

    def __init__(self, processes, broker, topic, extra=()):
        args = ["stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port),
                "-t", topic, "-F", "%t %r %x"] + list(extra)
        self.process = processes.start(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
        self.lines = queue.Queue()
        self.messages = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)

    def take(self):
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return self.messages
            topic, retained, payload = (line.rstrip("\n").split(" ", 2) + [""])[:3]
            self.messages.append((topic, retained == "1", bytes.fromhex(payload)))

    def subscribed(self, broker, probe_topic):
        """Waits until the subscription is in place, by publishing on it."""
        def seen():
            publish(broker, probe_topic, b"probe")
            return any(topic == probe_topic for topic, _, _ in self.take())
        wait_until(seen, "the subscriber to subscribe")


def publish(broker, topic, payload, retain=False, extra=()):
    args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-s", "-q", "1"]
    subprocess.run(args + (["-r"] if retain else []) + list(extra), input=payload, check=True,
                   timeout=PATIENCE_SECONDS)


sparkplug_module = sparkplug_view.load_module
metric_value = sparkplug_view.metric_value


class NodeView:
    """What a Sparkplug host application holds of one edge node."""

    def __init__(self, proto, node):
        self.proto = proto
        self.node = node
        self.births = []  # decoded NBIRTH payloads
        self.deaths = []  # bdSeq of each NDEATH
        self.data = []    # decoded NDATA payloads
        self.gaps = []    # (expected seq, got)
        self.values = {}  # alias -> value
        self.names = {}   # alias -> name
        self.seq = None
        self.seen = 0

    def follow(self, messages):
        for topic, _, payload in messages[self.seen:]:
            parts = topic.split("/")
            if len(parts) != 4 or parts[3] != self.node:
                continue
            decoded = self.proto.Payload()
            decoded.ParseFromString(payload)
            self._take(parts[2], decoded)
        self.seen = len(messages)
        return self

    def _take(self, kind, payload):
        if kind == "NBIRTH":
            self.births.append(payload)
            self.seq = payload.seq
            self.values, self.names = {}, {}
            for metric in payload.metrics:
                if metric.HasField("alias"):
                    self.values[metric.alias] = metric_value(metric)
                    self.names[metric.alias] = metric.name
        elif kind == "NDATA":
            self.data.append(payload)
            if self.seq is None or payload.seq != (self.seq + 1) % 256:
                self.gaps.append((self.seq, payload.seq))
            self.seq = payload.seq
            for metric in payload.metrics:
                self.values[metric.alias] = metric_value(metric)
        elif kind == "NDEATH":
            self.deaths.append(bd_seq(payload))
            self.seq = None

    def registry(self):
        return {self.names[alias]: value for alias, value in self.values.items()}


def bd_seq(payload):
    values = [m.long_value for m in payload.metrics if m.name == "bdSeq"]
    check(len(values) == 1, "one bdSeq metric in " + str(payload))
    return values[0]


def registry_of(client):
    """{name: value} as the host answers it."""
    variables = client.list()
    values = client.get_many([v.id for v in variables])
    return {v.name: value for v, value in zip(variables, values)}


def sparkplug_bridge(processes, bin_dir, workdir, host, broker, node="edge", extra=(), name="bridge"):
    args = ["--endpoint", host.endpoint, "--broker", broker.url, "--group", "plant", "--node", node]
    return Bridge(processes, bin_dir, workdir, args + list(extra), name)


def sparkplug_case(body, host_config=""):
    """A case with a host, a broker, a subscriber on spBv1.0/# and the decoder."""
    def run(processes, bin_dir, workdir):
        proto = sparkplug_module(workdir)
        host = Host(processes, bin_dir, workdir, host_config)
        broker = Broker(processes, workdir, "broker")
        subscriber = Subscriber(processes, broker, "spBv1.0/#")
        subscriber.subscribed(broker, "spBv1.0/probe")
        body(processes, bin_dir, workdir, proto, host, broker, subscriber)
    return run


def births_of(view, subscriber, count):
    return wait_until(lambda: len(view.follow(subscriber.take()).births) >= count and view,
                      "%d NBIRTH" % count)


@sparkplug_case
def case_sparkplug(processes, bin_dir, workdir, proto, host, broker, subscriber):
    """NBIRTH, NDATA and NDEATH as a host application decodes them."""
    client = host.client()
    temp = client.create("temp", "boiler water", "-40", persist=True)
    ratio = client.create("ratio", "", "0.5")
    label = client.create("label", "", "hello")
    client.lock("label")
    bridge = sparkplug_bridge(processes, bin_dir, workdir, host, broker)
    view = NodeView(proto, "edge")
    birth = births_of(view, subscriber, 1).births[0]
    check(bd_seq(birth) == 0 and birth.seq == 0, "the first NBIRTH: bdSeq 0, seq 0")
    first, second = birth.metrics[0], birth.metrics[1]
    check(first.name == "bdSeq" and first.datatype == SPARKPLUG_INT64, "bdSeq leads, as Int64")
    check(second.name == REBIRTH and second.datatype == SPARKPLUG_BOOLEAN and not second.boolean_value,
          "Node Control/Rebirth, false")
    by_name = {m.name: m for m in birth.metrics}
    expected = [("temp", temp, SPARKPLUG_INT32, -40, "boiler water", True, False),
                ("ratio", ratio, SPARKPLUG_DOUBLE, 0.5, "", False, False),
                ("label", label, SPARKPLUG_STRING, "hello", "", False, True)]
    for name, var_id, datatype, value, description, persist, locked in expected:
        metric = by_name[name]
        check(metric.alias == var_id and metric.datatype == datatype, name + ": alias and datatype")
        check(metric_value(metric) == value and metric.timestamp > 0, name + ": value and timestamp")
        properties = dict(zip(metric.properties.keys, metric.properties.values))
        check(properties["description"].string_value == description, name + ": description")
        check(properties["persist"].boolean_value == persist, name + ": persist")
        check(properties["locked"].boolean_value == locked, name + ": locked")

    client.set("temp", -7)
    client.set("ratio", 2.25)
    wait_until(lambda: view.follow(subscriber.take()).values.get(ratio) == 2.25, "the NDATA")
    check(view.values[temp] == -7 and not view.gaps, "NDATA by alias, seq unbroken")
    check(all(not m.HasField("name") for d in view.data for m in d.metrics), "NDATA by alias only")

    # A new variable is a new shape: a fresh NBIRTH holds it.
    client.create("fresh", "", "1")
    births_of(view, subscriber, 2)
    check(view.registry() == registry_of(client), "the NBIRTH after a create equals the registry")

    # Without --write an NCMD write changes nothing, and is logged once.
    command = proto.Payload()
    command.metrics.add(name="temp", datatype=SPARKPLUG_INT32, int_value=5)
    for _ in range(2):
        publish(broker, "spBv1.0/plant/NCMD/edge", command.SerializeToString())
    rebirth = proto.Payload()
    rebirth.metrics.add(name=REBIRTH, datatype=SPARKPLUG_BOOLEAN, boolean_value=True)
    publish(broker, "spBv1.0/plant/NCMD/edge", rebirth.SerializeToString())
    births_of(view, subscriber, 3)
    check(client.get("temp") == -7, "an NCMD write without --write leaves the variable")
    check(bridge.text().count("writes are ignored") == 1, "ignored writes logged once")

    bridge.stop(signal.SIGKILL)
    wait_until(lambda: view.follow(subscriber.take()).deaths, "the NDEATH of the will")
    check(view.deaths == [bd_seq(view.births[-1])], "the NDEATH carries the NBIRTH's bdSeq")


@sparkplug_case
def case_ordered(processes, bin_dir, workdir, proto, host, broker, subscriber):
    """1000 writes arrive in order, with seq unbroken across wraps (over MQTT 5)."""
    client = host.client()
    counter = client.create("counter", "", "0")
    sparkplug_bridge(processes, bin_dir, workdir, host, broker, extra=["--mqtt", "5"])
    view = NodeView(proto, "edge")
    births_of(view, subscriber, 1)
    for value in range(1, 1001):
        client.set(counter, value)
    wait_until(lambda: view.follow(subscriber.take()).values.get(counter) == 1000, "the last write")
    seen = [metric_value(m) for d in view.data for m in d.metrics if m.alias == counter]
    check(seen == list(range(1, 1001)), "every write, in order")
    check(not view.gaps and len(view.births) == 1, "seq unbroken: " + str(view.gaps[:3]))


def stream_writes(client, var_id, stop):
    value = 0
    while not stop.is_set():
        value += 1
        client.set(var_id, value)
    return value


@sparkplug_case
def case_broker_restart(processes, bin_dir, workdir, proto, host, broker, subscriber):
    """A broker stopped and started again under a stream of changes."""
    # A persistent subscriber keeps its queue across the broker's restart.
    broker.stop()
    with open(broker.config, "a") as out:
        out.write("persistence true\npersistence_location %s/\nqueue_qos0_messages true\n" % workdir)
    broker.start()
    durable = Subscriber(processes, broker, "spBv1.0/plant/+/edge",
                         ["-c", "-i", "historian", "-q", "1"])
    client = host.client()
    level = client.create("level", "", "0")
    bridge = sparkplug_bridge(processes, bin_dir, workdir, host, broker)
    view = NodeView(proto, "edge")
    births_of(view, durable, 1)
    stop = threading.Event()
    writer = threading.Thread(target=stream_writes, args=(host.client(), level, stop))
    writer.start()
    try:
        wait_until(lambda: len(view.follow(durable.take()).data) > 10, "changes before the stop")
        broker.stop()
        time.sleep(0.5)  # changes go on meanwhile
        broker.start()
        bridge.wait_log("connected to the broker", 2)
        wait_until(lambda: len(view.follow(durable.take()).births) >= 2, "the NBIRTH after the restart")
    finally:
        stop.set()
        writer.join()
    final = client.get(level)
    wait_until(lambda: view.follow(durable.take()).values.get(level) == final, "the last change")
    check(bd_seq(view.births[-1]) == bd_seq(view.births[0]) + 1, "the new connection's bdSeq")
    check(view.registry() == registry_of(client), "the view equals the registry")


@sparkplug_case
def case_host_away(processes, bin_dir, workdir, proto, host, broker, subscriber):
    """The host stops: NDEATH; it starts again: a fresh NBIRTH of its state."""
    client = host.client()
    client.create("kept", "", "1", persist=True)
    client.create("reset", "", "1")
    client.set("kept", 2)
    client.set("reset", 2)
    sparkplug_bridge(processes, bin_dir, workdir, host, broker, extra=["--timeout", "500"])
    view = NodeView(proto, "edge")
    births_of(view, subscriber, 1)
    host.stop()
    wait_until(lambda: view.follow(subscriber.take()).deaths, "the NDEATH")
    check(view.deaths == [bd_seq(view.births[0])], "the NDEATH carries the NBIRTH's bdSeq: %s" % view.deaths)
    host.start()
    births_of(view, subscriber, 2)
    client = host.client()
    check(bd_seq(view.births[1]) == view.deaths[0] + 1, "the next connection's bdSeq")
    check(view.registry() == registry_of(client) == {"kept": 2, "reset": 1},
          "the NBIRTH holds the restarted host's values")


@sparkplug_case
def case_commands(processes, bin_dir, workdir, proto, host, broker, subscriber):
    """NCMD writes with --write: by name and by alias, refused, and broken."""
    client = host.client()
    setpoint = client.create("setpoint", "", "10")
    mode = client.create("mode", "", "auto")
    client.lock("mode")
    bridge = sparkplug_bridge(processes, bin_dir, workdir, host, broker,
                              extra=["--write", "--max-command-bytes", "4096"])
    view = NodeView(proto, "edge")
    births_of(view, subscriber, 1)
    topic = "spBv1.0/plant/NCMD/edge"

    def command(**metric):
        payload = proto.Payload()
        payload.metrics.add(**metric)
        return payload.SerializeToString()

    publish(broker, topic, command(name="setpoint", datatype=SPARKPLUG_INT32, int_value=2 ** 32 - 3))
    wait_until(lambda: client.get(setpoint) == -3, "a write by name, negative Int32")
    publish(broker, topic, command(alias=setpoint, datatype=SPARKPLUG_INT64, long_value=12))
    wait_until(lambda: client.get(setpoint) == 12, "a write by alias")
    wait_until(lambda: view.follow(subscriber.take()).values.get(setpoint) == 12, "its NDATA")

    # A locked variable refuses: logged with the code, the true value published again.
    published = lambda: len(view.follow(subscriber.take()).data) + len(view.births)
    before = published()
    publish(broker, topic, command(alias=mode, datatype=SPARKPLUG_STRING, string_value="manual"))
    bridge.wait_log("VAR_ERR_LOCKED")
    # In an NDATA, or in a birth if one came between (a slow host may bring one).
    wait_until(lambda: published() > before, "the true value again")
    check(view.values[mode] == "auto" and client.get(mode) == "auto", "the locked value stays")

    # Broken and oversized payloads are refused and counted; the bridge goes on.
    publish(broker, topic, b"\x12\x05\x10")
    bridge.wait_log("(1 so far)")
    publish(broker, topic, b"\x0a" * 5000)
    bridge.wait_log("refused 1 incoming messages so far")
    publish(broker, topic, command(name="setpoint", datatype=SPARKPLUG_DOUBLE, double_value=7.0))
    wait_until(lambda: client.get(setpoint) == 7, "a write after the refusals")
    check(bridge.process.poll() is None, "the bridge still runs")


# A journal that holds every change of the case, so that the queue's bound,
# not a resynchronisation, is what brings the birth.
@lambda body: sparkplug_case(body, "[var]\nfeed_journal=100000\n")
def case_slow_broker(processes, bin_dir, workdir, proto, host, broker, subscriber):
    """A broker that stops reading: the queue's bound ends in a birth, not in loss."""
    client = host.client()
    names = ["wide_%d" % i for i in range(3000)]
    for name in names:
        client.create(name, "", "start")
    bridge = sparkplug_bridge(processes, bin_dir, workdir, host, broker,
                              extra=["--queue-bytes", "200000"])
    view = NodeView(proto, "edge")
    births_of(view, subscriber, 1)
    broker.process.send_signal(signal.SIGSTOP)
    try:
        # Far more than the kernel's socket buffers hold: the queue fills.
        for round_number in range(30):
            client.set_many({name: ("%d-" % round_number) * 80 for name in names})
        bridge.wait_log("slower than they come")
    finally:
        broker.process.send_signal(signal.SIGCONT)
    registry = registry_of(client)
    wait_until(lambda: view.follow(subscriber.take()).registry() == registry,
               "the subscriber's view to equal the registry")
    check(len(view.births) >= 2, "a birth after the overflow")


def retained_state(broker, prefix):
    """{topic: payload} of every retained message under prefix."""
    done = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t",
                           prefix + "/#", "--retained-only", "-W", "1", "-F", "%t %x"],
                          capture_output=True, text=True, timeout=PATIENCE_SECONDS)
    state = {}
    for line in done.stdout.splitlines():
        topic, payload = (line.split(" ", 1) + [""])[:2]
        state[topic] = bytes.fromhex(payload).decode()
    return state


def json_view(broker):
    import json
    state = retained_state(broker, "plant")
    online = state.pop("plant/edge/$online", None)
    return online, {topic[len("plant/edge/"):]: json.loads(payload) for topic, payload in state.items()}


def case_json(processes, bin_dir, workdir):
    """Retained JSON topics equal the registry, also after the host restarted."""
    host = Host(processes, bin_dir, workdir)
    broker = Broker(processes, workdir, "broker")
    client = host.client()
    kept = client.create("kept", "", "1", persist=True)
    client.create("ratio", "", "0.5")
    client.create("old_name", "", "text")
    client.set("kept", 3)
    bridge = Bridge(processes, bin_dir, workdir,
                    ["--endpoint", host.endpoint, "--broker", broker.url, "--format", "json",
                     "--prefix", "plant", "--node", "edge", "--write", "--timeout", "500"])

    def equal_to_registry():
        online, view = json_view(broker)
        registry = registry_of(client)
        return online == "true" and {name: state["value"] for name, state in view.items()} == registry

    wait_until(equal_to_registry, "the retained state")
    _, view = json_view(broker)
    check(view["kept"]["type"] == "int" and view["kept"]["id"] == kept and view["kept"]["seq"] > 0,
          "type, id and seq: " + str(view["kept"]))
    check(view["ratio"]["type"] == "real" and view["old_name"]["type"] == "text", "the types")

    client.update(client.info("old_name").id, name="new_name", initial="text")
    publish(broker, "plant/edge/ratio/set", b"1.5")
    wait_until(lambda: client.get("ratio") == 1.5, "a write through /set")
    wait_until(equal_to_registry, "the rename: the old topic cleared")

    # The host's restart is a resynchronisation: non-persistent values fall
    # back to their initial value, and the retained state must follow.
    host.stop()
    wait_until(lambda: json_view(broker)[0] == "false", "$online false while the host is away")
    host.start()
    client = host.client()
    wait_until(equal_to_registry, "the retained state after the resynchronisation")
    check(json_view(broker)[1]["ratio"]["value"] == 0.5, "the restarted host's value")

    bridge.stop(signal.SIGKILL)
    wait_until(lambda: json_view(broker)[0] == "false", "$online false by the will")


def case_fleet(processes, bin_dir, workdir):
    """Two brokers joined by mosquitto's bridge; one subscriber sees every node."""
    proto = sparkplug_module(workdir)
    central = Broker(processes, workdir, "central")
    site = Broker(processes, workdir, "site",
                  "connection to_central\naddress 127.0.0.1:%d\ntopic spBv1.0/# both 0\n" % central.port)
    subscriber = Subscriber(processes, central, "spBv1.0/#")
    subscriber.subscribed(central, "spBv1.0/probe")
    wait_until(lambda: subprocess.run(
        ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(site.port), "-t", "spBv1.0/probe", "-m", "x"],
        timeout=PATIENCE_SECONDS).returncode == 0 and any(
            topic == "spBv1.0/probe" and payload == b"x" for topic, _, payload in subscriber.take()),
        "the site broker's bridge to carry messages")
    nodes = []
    for index, broker in enumerate([central, site, site]):
        host = Host(processes, bin_dir, os.path.join(workdir, "host%d" % index))
        client = host.client()
        client.create("output", "", str(index))
        name = "node%d" % index
        sparkplug_bridge(processes, bin_dir, workdir, host, broker, node=name, name=name)
        nodes.append((NodeView(proto, name), client))
    for view, _ in nodes:
        births_of(view, subscriber, 1)
    for index, (_, client) in enumerate(nodes):
        client.set("output", 100 + index)
    for index, (view, client) in enumerate(nodes):
        wait_until(lambda: view.follow(subscriber.take()).registry() == {"output": 100 + index},
                   "node%d's change" % index)


def make_certificates(workdir):
    """A certificate authority and a server certificate for 127.0.0.1."""
    ca_key, ca = os.path.join(workdir, "ca.key"), os.path.join(workdir, "ca.crt")
    key, request, certificate = (os.path.join(workdir, n) for n in ("server.key", "server.csr",
                                                                       "server.crt"))
    ext = os.path.join(workdir, "server.ext")
    with open(ext, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\n")
    quiet = {"check": True, "capture_output": True, "timeout": PATIENCE_SECONDS}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                    "-out", ca, "-days", "2", "-subj", "/CN=varbridge test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                    request, "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", certificate, "-days", "2", "-extfile", ext], **quiet)
    return ca, certificate, key


def case_secure(processes, bin_dir, workdir):
    """mqtts:// with --ca-file, --password-file and settings from --config."""
    proto = sparkplug_module(workdir)
    ca, certificate, key = make_certificates(workdir)
    passwords = os.path.join(workdir, "mosquitto.passwd")
    secret = "s3cret-Pa55"
    subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "edge", secret], check=True,
                   capture_output=True, timeout=PATIENCE_SECONDS)
    broker = Broker(processes, workdir, "broker",
                    "cafile %s\ncertfile %s\nkeyfile %s\npassword_file %s\nallow_anonymous false\n"
                    % (ca, certificate, key, passwords))
    credentials = os.path.join(workdir, "broker.credentials")
    with open(credentials, "w") as out:
        out.write("edge\n%s\n" % secret)
    host = Host(processes, bin_dir, workdir)
    host.client().create("secured", "", "1")
    config = os.path.join(workdir, "varbridge.conf")
    with open(config, "w") as out:
        out.write("endpoint = %s\nbroker = mqtts://127.0.0.1:%d\ngroup = plant\nnode = edge\n"
                  "ca-file = %s\npassword-file = %s\n" % (host.endpoint, broker.port, ca, credentials))

    os.chmod(credentials, 0o644)
    refused = subprocess.run([os.path.join(bin_dir, "varbridge"), "--config", config],
                             capture_output=True, text=True, timeout=PATIENCE_SECONDS)
    check(refused.returncode == 2 and "open to others" in refused.stderr, "a readable password file")
    check(secret not in refused.stdout + refused.stderr, "the password is never printed")

    os.chmod(credentials, 0o600)
    subscriber = Subscriber(processes, broker, "spBv1.0/#",
                            ["--cafile", ca, "-u", "edge", "-P", secret])
    bridge = Bridge(processes, bin_dir, workdir, ["--config", config])
    view = NodeView(proto, "edge")
    wait_until(lambda: view.follow(subscriber.take()).births, "an NBIRTH over TLS")
    check(view.registry() == {"secured": 1}, "the NBIRTH's contents")
    bridge.stop()
    check(secret not in bridge.text(), "the password is never logged")


@sparkplug_case
def case_primary_host(processes, bin_dir, workdir, proto, host, broker, subscriber):
    """--primary-host: births wait for the host application's STATE online."""
    state = "spBv1.0/STATE/scada"

    def announce(online, timestamp):
        publish(broker, state, ('{"online": %s, "timestamp": %d}' % (online, timestamp)).encode(),
                retain=True)

    announce("false", 1)
    host.client().create("pressure", "", "3")
    bridge = sparkplug_bridge(processes, bin_dir, workdir, host, broker,
                              extra=["--primary-host", "scada"])
    view = NodeView(proto, "edge")
    bridge.wait_log("connected to the broker")
    time.sleep(0.5)  # long enough for a birth that should not come
    check(not view.follow(subscriber.take()).births, "no NBIRTH while the primary host is offline")
    announce("true", 2)
    births_of(view, subscriber, 1)
    announce("false", 3)
    wait_until(lambda: view.follow(subscriber.take()).deaths, "the NDEATH when it goes offline")
    announce("true", 4)
    births_of(view, subscriber, 2)
    check(bd_seq(view.births[1]) == bd_seq(view.births[0]) + 1, "a new connection after the NDEATH")


def doc_sessions():
    """{name: [(command, expected output lines)]} of docs/fleet.md's sessions."""
    with open(os.path.join(HERE, "..", "docs", "fleet.md")) as doc:
        text = doc.read()
    sessions = {}
    for found in re.finditer(r"<!-- session: (\w+) -->\n```console\n(.*?)```", text, re.S):
        steps = []
        for line in found.group(2).splitlines():
            if line.startswith("$ "):
                steps.append((line[2:], []))
            else:
                steps[-1][1].append(line)
        sessions[found.group(1)] = steps
    return sessions


def normal(lines, unordered):
    """Lines without what differs from run to run: feed numbers and times."""
    lines = [re.sub(r'"(seq|ts)":\d+', r'"\1":N', line) for line in lines]
    return sorted(lines) if unordered else lines


def case_docs(processes, bin_dir, workdir):
    """The sessions of docs/fleet.md, command by command, against their output."""
    broker = Broker(processes, workdir, "broker", "log_type subscribe\n")
    host_port = free_port()
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], LUMBRA_LEVEL="warning",
               QUILLO_ENDPOINT="tcp://127.0.0.1:%d" % host_port)
    replacements = [("1883", str(broker.port)), ("/tmp/plant", os.path.join(workdir, "plant")),
                    ("varbridge/sparkplug_view.py", os.path.join(HERE, "sparkplug_view.py"))]
    sessions = doc_sessions()
    check(set(sessions) == {"json", "sparkplug"}, "the sessions of docs/fleet.md: %s" % list(sessions))
    for name in ("json", "sparkplug"):  # the Sparkplug session needs the host of the JSON one
        jobs = []
        for command, expected in sessions[name]:
            for old, new in replacements:
                command = command.replace(old, new)
            if command.startswith("kill -KILL %"):
                processes.kill(jobs[int(command[len("kill -KILL %"):]) - 1])
            elif command.endswith(" &"):
                subscriptions = open(broker.log).read().count(" spBv1.0/#")
                log = os.path.join(workdir, "%s-job%d.log" % (name, len(jobs) + 1))
                with open(log, "w") as errors:
                    jobs.append(processes.start(["bash", "-c", command[:-2]], cwd=workdir, env=env,
                                                stdout=subprocess.DEVNULL, stderr=errors))
                if command.startswith("varhost"):
                    wait_until(lambda: accepts(host_port), "the session's host")
                if command.startswith("varbridge"):  # as a reader would, waits for it to start
                    wait_until(lambda: "birth:" in open(log).read(), "the session's bridge")
                if command.startswith("mosquitto_sub"):
                    wait_until(lambda: open(broker.log).read().count(" spBv1.0/#") > subscriptions,
                               "the session's subscriber")
            else:
                run_step(command, expected, workdir, env)


def run_step(command, expected, workdir, env):
    """Runs a command until its output is the one shown; only reads are run again."""
    rereads = command.startswith(("varctl get", "mosquitto_sub", "cat ", "tail "))
    unordered = command.startswith("mosquitto_sub")
    want = normal(expected, unordered)
    deadline = time.monotonic() + PATIENCE_SECONDS
    while True:
        done = subprocess.run(["bash", "-c", command], cwd=workdir, env=env, capture_output=True,
                              text=True, timeout=PATIENCE_SECONDS)
        got = normal(done.stdout.splitlines(), unordered)
        if got == want:
            return
        if not rereads or time.monotonic() > deadline:
            raise TestFailure("%s printed\n%s\ninstead of\n%s" % (command, "\n".join(got),
                                                                  "\n".join(want)))
        time.sleep(POLL_SECONDS * 5)


def keyed_host(processes, bin_dir, workdir):
    """A host that takes only listed keys, a key pair for the bridge on its
    list, and one for a stranger that is not; answers (host, key dir)."""
    varctl = os.path.join(bin_dir, "varctl")
    keys = os.path.join(workdir, "keys")
    os.makedirs(keys)
    for name in ("host", "bridge", "writer", "stranger"):
        subprocess.run([varctl, "keygen", os.path.join(keys, name)], check=True,
                       capture_output=True, timeout=PATIENCE_SECONDS)
    clients = os.path.join(keys, "clients.keys")
    with open(clients, "w") as listing:
        for name in ("bridge", "writer"):
            with open(os.path.join(keys, name + ".pub")) as public:
                listing.write("%s write %s\n" % (public.readline().strip(), name))
    os.chmod(clients, 0o600)
    options = ["--secret-key", os.path.join(keys, "host.key"), "--client-keys", clients]
    keyed = (os.path.join(keys, "writer.key"), os.path.join(keys, "host.pub"))
    return Host(processes, bin_dir, workdir, options=options, keys=keyed), keys


def case_keyed(processes, bin_dir, workdir):
    """--key/--server-key against a host that takes only listed keys (CURVE),
    over its requests and its pushed feed; a key it does not list is refused
    with a message that says so."""
    proto = sparkplug_module(workdir)
    host, keys = keyed_host(processes, bin_dir, workdir)
    broker = Broker(processes, workdir, "broker")
    subscriber = Subscriber(processes, broker, "spBv1.0/#")
    subscriber.subscribed(broker, "spBv1.0/probe")
    client = host.client()
    level = client.create("level", "", "1")
    server_key = os.path.join(keys, "host.pub")
    sparkplug_bridge(processes, bin_dir, workdir, host, broker, extra=[
        "--key", os.path.join(keys, "bridge.key"), "--server-key", server_key, "--write"])
    view = NodeView(proto, "edge")
    births_of(view, subscriber, 1)
    check(view.registry() == registry_of(client), "the NBIRTH through the keyed transport")
    for value in range(2, 52):
        client.set(level, value)
    wait_until(lambda: view.follow(subscriber.take()).values.get(level) == 51, "the changes")
    seen = [metric_value(m) for d in view.data for m in d.metrics if m.alias == level]
    check(seen == list(range(2, 52)) and len(view.births) == 1, "every change once, in order")
    command = proto.Payload()
    command.metrics.add(name="level", datatype=SPARKPLUG_INT32, int_value=99)
    publish(broker, "spBv1.0/plant/NCMD/edge", command.SerializeToString())
    wait_until(lambda: client.get(level) == 99, "the NCMD write through the keyed writer")

    for name, key, server in (("stranger", "stranger.key", "host.pub"),
                              ("impostor", "bridge.key", "stranger.pub")):
        stranger = sparkplug_bridge(processes, bin_dir, workdir, host, broker, node=name, name=name,
                                    extra=["--key", os.path.join(keys, key), "--server-key",
                                           os.path.join(keys, server)])
        stranger.wait_log("refused this bridge's keys")
        check(stranger.process.poll() is None, name + ": the bridge goes on trying")
        check(stranger.stop() == 0, name + ": the bridge stopped cleanly")
    check(not any(topic.split("/")[-1] in ("stranger", "impostor")
                  for topic, _, _ in subscriber.take()), "nothing published for the refused bridges")


CASES = {
    "sparkplug": case_sparkplug,
    "ordered": case_ordered,
    "broker_restart": case_broker_restart,
    "host_away": case_host_away,
    "commands": case_commands,
    "json": case_json,
    "fleet": case_fleet,
    "secure": case_secure,
    "primary_host": case_primary_host,
    "slow_broker": case_slow_broker,
    "docs": case_docs,
    "keyed": case_keyed,
}


def main():
    case, bin_dir, python_dir = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    sys.path.insert(0, python_dir)
    processes = Processes()
    with tempfile.TemporaryDirectory(prefix="varbridge_test.") as workdir:
        try:
            CASES[case](processes, bin_dir, workdir)
        except TestFailure as failure:
            print("FAILED: %s" % failure)
            for name in sorted(os.listdir(workdir)):
                if name.endswith(".log"):
                    print("--- %s\n%s" % (name, open(os.path.join(workdir, name)).read()[-4000:]))
            return 1
        finally:
            processes.stop_all()
    print("ok: " + case)
    return 0


if __name__ == "__main__":
    sys.exit(main())

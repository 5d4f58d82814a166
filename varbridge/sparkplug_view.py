#!/usr/bin/python3
"""sparkplug_view.py: what a Sparkplug B host application sees of varbridge.

Reads the lines of `mosquitto_sub -t 'spBv1.0/#' -F '%t %x'` (a topic and
its payload in hex) on stdin and prints each payload decoded, one line each:

    spBv1.0/plant/NDATA/boiler seq 1: #101=23 (Int32)

Timestamps are left out. The payload is decoded by Python's protobuf over
sparkplug_b.proto beside this file, with code protoc generates into a
temporary directory. The end-to-end tests use the same decoder.
"""
import importlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TYPE_NAMES = {1: "Int8", 2: "Int16", 3: "Int32", 4: "Int64", 5: "UInt8", 6: "UInt16", 7: "UInt32",
              8: "UInt64", 9: "Float", 10: "Double", 11: "Boolean", 12: "String"}
INT32 = 3


def load_module(workdir):
    """The module protoc makes of sparkplug_b.proto, generated into workdir."""
    subprocess.run(["protoc", "--proto_path=" + HERE, "--python_out=" + workdir, "sparkplug_b.proto"],
                   check=True)
    sys.path.insert(0, workdir)
    return importlib.import_module("sparkplug_b_pb2")


def metric_value(metric):
    """The metric's value as Python holds it; None for a null."""
    kind = metric.WhichOneof("value")
    if metric.is_null or kind is None:
        return None
    value = getattr(metric, kind)
    if kind == "int_value" and metric.datatype == INT32 and value >= 2 ** 31:
        value -= 2 ** 32  # a negative Int32 travels as its two's complement
    return value


def shown(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"%s"' % value
    return str(value)


def describe_metric(metric):
    label = metric.name if metric.HasField("name") else "#%d" % metric.alias
    details = [TYPE_NAMES.get(metric.datatype, str(metric.datatype))]
    if metric.HasField("name") and metric.HasField("alias"):
        details.insert(0, "alias %d" % metric.alias)
    properties = metric.properties
    if properties.keys:
        details.append(", ".join("%s %s" % (key, shown(metric_value_of_property(value)))
                                 for key, value in zip(properties.keys, properties.values)))
    return "%s=%s (%s)" % (label, shown(metric_value(metric)), "; ".join(details))


def metric_value_of_property(value):
    kind = value.WhichOneof("value")
    return None if value.is_null or kind is None else getattr(value, kind)


def describe(module, topic, payload):
    """One line for one message."""
    decoded = module.Payload()
    decoded.ParseFromString(payload)
    head = topic + (" seq %d" % decoded.seq if decoded.HasField("seq") else "")
    return head + ": " + ", ".join(describe_metric(m) for m in decoded.metrics)


def main():
    with tempfile.TemporaryDirectory(prefix="sparkplug_view.") as workdir:
        module = load_module(workdir)
        for line in sys.stdin:
            topic, payload = (line.rstrip("\n").split(" ", 1) + [""])[:2]
            try:
                print(describe(module, topic, bytes.fromhex(payload)), flush=True)
            except Exception as error:  # a message that is no Sparkplug payload
                print("%s: not a Sparkplug B payload (%s)" % (topic, error), flush=True)


if __name__ == "__main__":
    main()

"""libvar: a client of libvar's registry over the remote-call transport.

    from libvar import Client
    with Client("tcp://127.0.0.1:7411") as client:
        client.set("speed", 12.5)
        print(client.get("speed"))

Pure Python over pyzmq; it speaks version 2 of the protocol in
``docs/protocol.md``.
"""

from .client import (Client, Event, EventKind, Snapshot, Value, Variable, VarInfo, VarState, VarType, Watch)
from .errors import VarError, code_name

__all__ = ["Client", "Event", "EventKind", "Snapshot", "Value", "Variable", "VarError", "VarInfo", "VarState",
           "VarType", "Watch", "code_name"]

"""The one exception the package raises for a failed call, and the names of
the result codes it carries.

A code is either libvar's result (from ``var.h``, -976 to -1001), a status of
the remote-call transport (-2001 to -2033), or one of the client's own
answers (a timeout, a refused connection, a reply that breaks the framing),
which use the transport's numbers so that a code means the same everywhere.
"""

from __future__ import annotations

from typing import Dict, Optional, Tuple

VAR_OK = 0
VAR_ERR_FILE = -976
VAR_ERR_OPEN = -981
VAR_ERR_LOCKED = -984
VAR_ERR_NAME_EXISTS = -985
VAR_ERR_BAD_NAME = -986
VAR_ERR_NOT_FOUND = -988
VAR_ERR_NO_TRANSPORT = -992
VAR_ERR_NOT_INIT = -996
VAR_ERR_WAIT = -997
VAR_ERR_PARAM = -1000
VAR_ERR_MISSED = -1001

QUILLO_ERR_ARGUMENT = -2001
QUILLO_ERR_NO_ITEM = -2002
QUILLO_ERR_KIND = -2003
QUILLO_ERR_LENGTH = -2004
QUILLO_ERR_TOO_LONG = -2005
QUILLO_ERR_FULL = -2006
QUILLO_ERR_NO_MEMORY = -2007
QUILLO_ERR_BIND = -2010  # the host's own, named here so that every code has its name
QUILLO_ERR_NOT_SERVING = -2011
QUILLO_ERR_HANDLER = -2020
QUILLO_ERR_UNKNOWN = -2021
QUILLO_ERR_MALFORMED = -2022
QUILLO_ERR_VERSION = -2023
QUILLO_ERR_TOO_MANY = -2024
QUILLO_ERR_ITEM_SIZE = -2025
QUILLO_ERR_BACKLOG = -2026
QUILLO_ERR_BUSY = -2027
QUILLO_ERR_DENIED = -2029
QUILLO_ERR_ENDPOINT = -2030
QUILLO_ERR_TIMEOUT = -2031
QUILLO_ERR_BAD_REPLY = -2032
QUILLO_ERR_TRANSPORT = -2033
QUILLO_ERR_KEY = -2040
QUILLO_ERR_REFUSED = -2041

_MEANINGS: Dict[int, Tuple[str, str]] = {
    VAR_ERR_FILE: ("VAR_ERR_FILE", "the variable file cannot be read or written whole, or has the wrong version"),
    VAR_ERR_OPEN: ("VAR_ERR_OPEN", "the variable file cannot be opened"),
    VAR_ERR_LOCKED: ("VAR_ERR_LOCKED", "the variable is locked against writes by name or id"),
    VAR_ERR_NAME_EXISTS: ("VAR_ERR_NAME_EXISTS", "another variable already has this name"),
    VAR_ERR_BAD_NAME: ("VAR_ERR_BAD_NAME", "the name breaks the name syntax"),
    VAR_ERR_NOT_FOUND: ("VAR_ERR_NOT_FOUND", "no variable has this name or id"),
    VAR_ERR_NO_TRANSPORT: ("VAR_ERR_NO_TRANSPORT", "a remote-call function that a handler needs is missing"),
    VAR_ERR_NOT_INIT: ("VAR_ERR_NOT_INIT", "the library is not initialised"),
    VAR_ERR_WAIT: ("VAR_ERR_WAIT", "a wait found the variable not holding the expected integer"),
    VAR_ERR_PARAM: ("VAR_ERR_PARAM", "a missing pointer, an over-long text, or nothing to log"),
    VAR_ERR_MISSED: ("VAR_ERR_MISSED", "the journal no longer holds the events after this position"),
    QUILLO_ERR_ARGUMENT: ("QUILLO_ERR_ARGUMENT", "a buffer and length that disagree"),
    QUILLO_ERR_NO_ITEM: ("QUILLO_ERR_NO_ITEM", "the request has no item left"),
    QUILLO_ERR_KIND: ("QUILLO_ERR_KIND", "the next item is of the other kind"),
    QUILLO_ERR_LENGTH: ("QUILLO_ERR_LENGTH", "a param item of the wrong length"),
    QUILLO_ERR_TOO_LONG: ("QUILLO_ERR_TOO_LONG", "a text over 255 bytes"),
    QUILLO_ERR_FULL: ("QUILLO_ERR_FULL", "the reply would exceed its largest size"),
    QUILLO_ERR_NO_MEMORY: ("QUILLO_ERR_NO_MEMORY", "the server ran out of memory"),
    QUILLO_ERR_BIND: ("QUILLO_ERR_BIND", "the server cannot listen on its endpoint"),
    QUILLO_ERR_NOT_SERVING: ("QUILLO_ERR_NOT_SERVING", "no server runs to publish from"),
    QUILLO_ERR_HANDLER: ("QUILLO_ERR_HANDLER", "the procedure refused the request"),
    QUILLO_ERR_UNKNOWN: ("QUILLO_ERR_UNKNOWN", "no procedure of this name is registered"),
    QUILLO_ERR_MALFORMED: ("QUILLO_ERR_MALFORMED", "the server could not read the request"),
    QUILLO_ERR_VERSION: ("QUILLO_ERR_VERSION", "the server speaks another protocol version"),
    QUILLO_ERR_TOO_MANY: ("QUILLO_ERR_TOO_MANY", "more than 64 items in a request"),
    QUILLO_ERR_ITEM_SIZE: ("QUILLO_ERR_ITEM_SIZE", "an item over 4096 bytes"),
    QUILLO_ERR_BACKLOG: ("QUILLO_ERR_BACKLOG", "the reply was withheld: too many unread replies; ask again"),
    QUILLO_ERR_BUSY: ("QUILLO_ERR_BUSY", "the reply was withheld: the server's reply memory is full; ask again later"),
    QUILLO_ERR_DENIED: ("QUILLO_ERR_DENIED", "this peer's key may only read, and the procedure writes"),
    QUILLO_ERR_ENDPOINT: ("QUILLO_ERR_ENDPOINT", "not a usable tcp:// or ipc:// address"),
    QUILLO_ERR_TIMEOUT: ("QUILLO_ERR_TIMEOUT", "no reply in time"),
    QUILLO_ERR_BAD_REPLY: ("QUILLO_ERR_BAD_REPLY", "a reply that breaks the framing"),
    QUILLO_ERR_TRANSPORT: ("QUILLO_ERR_TRANSPORT", "the connection failed"),
    QUILLO_ERR_KEY: ("QUILLO_ERR_KEY", "a key file cannot be read, holds no key, or is open to others"),
    QUILLO_ERR_REFUSED: ("QUILLO_ERR_REFUSED", "the handshake failed: the server refused this peer's keys, "
                                               "needs keys, or is not the server of the key"),
}


def code_name(code: int) -> str:
    """The symbolic name of a result code, or ``"code N"`` for one not known."""
    known = _MEANINGS.get(code)
    return known[0] if known else "code %d" % code


def code_meaning(code: int) -> str:
    """What a result code means, in a few words ("" for one not known)."""
    known = _MEANINGS.get(code)
    return known[1] if known else ""


class VarError(Exception):
    """A call that failed.

    ``code`` is the result code's number and ``name`` its symbolic name
    (``VAR_ERR_NOT_FOUND``, ``QUILLO_ERR_TIMEOUT``, ...). ``detail`` is the
    second number a transport status carries: for ``QUILLO_ERR_HANDLER`` the
    procedure's own answer, for ``QUILLO_ERR_VERSION`` the server's version;
    ``None`` otherwise. ``failed`` is set by batch writes: the names or ids of
    the items that were refused, each with its own error. ``reason``, when
    given, says what was wrong in place of the code's general meaning
    (``name is 37 bytes, over the limit of 31``).
    """

    def __init__(self, code: int, context: str = "", detail: Optional[int] = None,
                 failed: Optional[Dict[object, "VarError"]] = None, reason: str = "") -> None:
        self.code = code
        self.name = code_name(code)
        self.detail = detail
        self.failed = failed if failed is not None else {}
        self.reason = reason
        text = self.name
        meaning = reason or code_meaning(code)
        if meaning:
            text += ": " + meaning
        if detail is not None:
            text += " (%s)" % code_name(detail)
        if context:
            text = context + ": " + text
        super().__init__(text)

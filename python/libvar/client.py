"""The Client: libvar's registry on a remote host, as Python calls.

Each method sends one or a few requests over a Connection and turns the
reply into Python values: a variable's value is an ``int``, a ``float`` or a
``str`` as its type says. Every failure raises VarError with the result
code's name and number. A Client is not to be shared between threads; open
one for each.
"""

from __future__ import annotations

import os
import time
from dataclasses import dataclass
from enum import IntEnum
from typing import Dict, Iterable, List, Mapping, Optional, Tuple, Union

import zmq

from . import wire
from .connection import KEY_FILE_VARIABLE, SERVER_KEY_FILE_VARIABLE, Connection, default_endpoint
from .errors import (QUILLO_ERR_BAD_REPLY, QUILLO_ERR_HANDLER, QUILLO_ERR_TIMEOUT, QUILLO_ERR_TOO_LONG,
                     QUILLO_ERR_TRANSPORT, VAR_ERR_MISSED, VAR_ERR_NOT_FOUND, VAR_ERR_NOT_INIT, VAR_ERR_PARAM,
                     VAR_ERR_WAIT, VAR_OK, VarError)

Value = Union[int, float, str]
Target = Union[int, str]  # a variable by id (an int) or by name (a str)

DEFAULT_TIMEOUT = 5.0  # seconds to wait for each reply
PAGE_SIZE = 1000  # variables per snapshot page, events per changes call
BATCH_GET_MAX = 31  # 64 items a request: a count, then an id and a name each
BATCH_SET_MAX = 21  # a count, then an id, a name and a value each
LONGEST_HOLD_MS = 1000  # the host holds a subscribe request at most this long
IDLE_PAUSE = 0.02  # seconds between feed requests that found nothing new
RETRY_PAUSE = 0.2  # seconds between calls to a host that did not answer
# The host heartbeats about once a second on its pushed feed: a stream quiet
# for longer than this is asked whether it is alive, and a new subscriber
# waits this long at most for the stream's first message.
PUSH_SILENCE = 3.0
# Half the host's default lease (feed_lease, 60 s): a watch on the pushed
# feed renews it with one "changes" call this often.
LEASE_RENEWAL = 30.0
LAST_ID = 2**31 - 1  # the highest id a variable can have
# The registry's limits, in bytes: names and descriptions (var.h's
# VAR_NAME_SIZE and VAR_DESC_SIZE less the terminator), value texts, and any
# text the transport carries as one.
NAME_LIMIT = 31
DESCRIPTION_LIMIT = 31
VALUE_LIMIT = 255
TEXT_LIMIT = 255
# Answers a watch rides out: the host may be restarting.
_NO_ANSWER = (QUILLO_ERR_TIMEOUT, QUILLO_ERR_TRANSPORT, VAR_ERR_NOT_INIT)


class VarType(IntEnum):
    """A variable's type, as the host reports it."""

    TEXT = 0
    INTEGER = 1
    REAL = 2


class EventKind(IntEnum):
    """What an event of the feed reports."""

    WRITE = 1
    WAIT = 2
    CREATE = 3
    UPDATE = 4
    LOCK = 5
    UNLOCK = 6


def typed(var_type: int, text: str) -> Value:
    """A value's text as its type's Python value (text as it is when it does
    not read as its type)."""
    try:
        if var_type == VarType.INTEGER:
            return int(text)
        if var_type == VarType.REAL:
            return float(text)
    except ValueError:
        pass
    return text


def value_text(value: Value) -> str:
    """The text a value travels as."""
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise TypeError("a value is an int, a float or a str, not %r" % (value,))
    return value if isinstance(value, str) else repr(value)


def _over_limit(context: str, field: str, text: str, limit: int, code: int) -> Optional[VarError]:
    """The error for a text over its field's limit, None when it fits: the
    code the host would answer (``code``, or the transport's refusal of a
    text over 255 bytes), with a reason that names the field and its limit."""
    if len(text) <= limit and text.isascii():
        return None
    size = len(text.encode(wire.TEXT_ENCODING, wire.TEXT_ERRORS))
    if size <= limit:
        return None
    reason = "%s is %d bytes, over the limit of %d" % (field, size, limit)
    if size > TEXT_LIMIT:
        return VarError(QUILLO_ERR_HANDLER, context, detail=QUILLO_ERR_TOO_LONG, reason=reason)
    return VarError(code, context, reason=reason)


def _check_limit(context: str, field: str, text: str, limit: int, code: int = VAR_ERR_PARAM) -> None:
    error = _over_limit(context, field, text, limit, code)
    if error is not None:
        raise error


_BY_NAME = wire.int_item(0)
_NO_NAME = wire.text_item("")


def _target_encoded(target: Target, what: str) -> bytes:
    """A variable's id and name items, encoded, as a batch carries them."""
    if type(target) is str and len(target) <= NAME_LIMIT and target.isascii():
        return _BY_NAME + wire.text_item(target)
    if type(target) is int:
        return wire.int_item(target) + _NO_NAME
    return wire.encode_items(_target_items(target, what))


def _target_items(target: Target, what: str) -> List[wire.Item]:
    """A variable's id and name items; a name over the limit names none."""
    if type(target) is str:
        _check_limit("%s %s" % (what, target), "name", target, NAME_LIMIT, VAR_ERR_NOT_FOUND)
        return [0, target]
    if type(target) is int:
        return [target, ""]
    if isinstance(target, bool) or not isinstance(target, (int, str)):
        raise TypeError("a variable is named by its id (int) or its name (str), not %r" % (target,))
    return _target_items(int(target) if isinstance(target, int) else str(target), what)


def _check(result: int, context: str) -> None:
    if result != VAR_OK:
        raise VarError(result, context)


@dataclass(frozen=True)
class Variable:
    """A variable as the registry lists it."""

    id: int
    name: str
    description: str
    initial: str
    persist: bool


@dataclass(frozen=True)
class VarInfo:
    """Everything the host tells about one variable."""

    id: int
    name: str
    description: str
    type: VarType
    value: Value
    initial: str
    locked: bool
    persist: bool


@dataclass(frozen=True)
class VarState:
    """A variable in a snapshot."""

    id: int
    name: str
    type: VarType
    value: Value
    locked: bool
    persist: bool


@dataclass(frozen=True)
class Snapshot:
    """The registry, exact at ``seq`` of the host's feed in ``epoch``: every
    change numbered above ``seq`` came after it. ``variables`` by id."""

    epoch: int
    seq: int
    variables: Dict[int, VarState]


@dataclass(frozen=True)
class Event:
    """One item of a watch.

    ``kind`` is ``"write"``, ``"wait"``, ``"create"``, ``"update"``,
    ``"lock"`` or ``"unlock"`` for a change (``"change"`` for a kind that a
    later host may add), ``"resync"`` when the watch had to take a new snapshot (``reason``
    ``"restart"``: the host restarted; ``"missed"``: changes were lost to its
    journal), and ``"state"`` for each variable that the new snapshot shows
    changed since the watch last saw it. A resync event carries no variable.
    """

    kind: str
    epoch: int
    seq: int
    id: int = 0
    name: str = ""
    type: Optional[VarType] = None
    value: Optional[Value] = None
    reason: str = ""


@dataclass
class _Page:
    after: int
    last: int
    seq: int


@dataclass
class _Changes:
    missed: bool
    epoch: int
    seq: int
    events: List[Event]


class Client:
    """A connection to a libvar host.

    ``endpoint`` is a ``tcp://`` or ``ipc://`` address (default:
    ``QUILLO_ENDPOINT``, else ``tcp://127.0.0.1:7411``); ``timeout`` the
    seconds to wait for each reply. For a host that requires keys, give
    ``key_file`` (this peer's secret-key file) and ``server_key_file`` (the
    host's public-key file), or set ``QUILLO_CLIENT_KEY_FILE`` and
    ``QUILLO_SERVER_KEY_FILE``: both or neither, as for varctl.

    Use it as a context manager, or call ``close()``.
    """

    def __init__(self, endpoint: Optional[str] = None, timeout: float = DEFAULT_TIMEOUT,
                 key_file: Optional[str] = None, server_key_file: Optional[str] = None) -> None:
        if key_file is None and server_key_file is None:
            key_file = _environment(KEY_FILE_VARIABLE)
            server_key_file = _environment(SERVER_KEY_FILE_VARIABLE)
        self._connection = Connection(endpoint or default_endpoint(), timeout, key_file, server_key_file)

    @property
    def endpoint(self) -> str:
        return self._connection.endpoint

    @property
    def timeout(self) -> float:
        """Seconds to wait for each reply."""
        return self._connection.timeout

    def close(self) -> None:
        """Closes the connection."""
        self._connection.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _call(self, procedure: str, *items: wire.Item, timeout: Optional[float] = None) -> wire.Reader:
        return self._connection.call(procedure, list(items), timeout)

    def _result(self, procedure: str, context: str, *items: wire.Item) -> wire.Reader:
        reply = self._call(procedure, *items)
        _check(reply.int(), context)
        return reply

    # Values.

    def get(self, target: Target) -> Value:
        """The value of a variable (by id or name), as its type's Python value."""
        # get_many's work for one, without its lists: a single call is the
        # one whose every microsecond shows.
        reply = self._connection.call("batch_get", [1, wire.Encoded(_target_encoded(target, "get"))])
        return _batch_values(reply, [target])[0]

    def set(self, target: Target, value: Value) -> None:
        """Writes a variable (by id or name); ints and floats travel as their
        text, and the host reads the text as the variable's type."""
        self.set_many({target: value})

    def get_many(self, targets: Iterable[Target]) -> List[Value]:
        """The values of several variables, in the order asked, in as few
        requests as the protocol allows. The first that cannot be read raises
        VarError naming it."""
        targets = list(targets)
        chunks = [targets[start:start + BATCH_GET_MAX] for start in range(0, len(targets), BATCH_GET_MAX)]
        requests: List[List[wire.Item]] = [
            [len(chunk), wire.Encoded(b"".join([_target_encoded(target, "get") for target in chunk]))]
            for chunk in chunks]
        values: List[Value] = []
        for chunk, reply in zip(chunks, self._connection.call_many("batch_get", requests)):
            values += _batch_values(reply, chunk)
        return values

    def set_many(self, values: Mapping[Target, Value]) -> None:
        """Writes several variables, in as few requests as the protocol
        allows. Each write stands on its own: when some are refused, the
        others are done, and VarError names the first refusal and lists each
        in ``failed``."""
        refused: Dict[object, VarError] = {}
        pairs: List[Tuple[Target, bytes]] = []
        leads = wire.TEXT_LEADS
        for target, value in values.items():
            kind = type(value)
            if isinstance(value, str):
                text = value
            else:
                text = repr(value) if kind is int or kind is float else value_text(value)
            if (type(target) is str and len(target) <= NAME_LIMIT and len(text) <= VALUE_LIMIT and target.isascii()
                    and text.isascii() and "\0" not in target and "\0" not in text):
                # The common case, encoded here at once.
                pairs.append((target, b"".join((_BY_NAME, leads[len(target)], target.encode("ascii"),
                                                leads[len(text)], text.encode("ascii")))))
                continue
            try:
                if len(text) > VALUE_LIMIT or not text.isascii():
                    _check_limit("set %s" % (target,), "value", text, VALUE_LIMIT)
                pairs.append((target, _target_encoded(target, "set") + wire.text_item(text)))
            except VarError as error:
                refused[target] = error  # the host would refuse its whole request: left out
        chunks = [pairs[start:start + BATCH_SET_MAX] for start in range(0, len(pairs), BATCH_SET_MAX)]
        requests: List[List[wire.Item]] = [
            [len(chunk), wire.Encoded(b"".join([items for _, items in chunk]))] for chunk in chunks]
        for chunk, reply in zip(chunks, self._connection.call_many("batch_set", requests) if requests else []):
            _check(reply.int(), "set")
            if reply.int() != len(chunk):
                raise _bad_count("batch_set")
            for (target, _), result in zip(chunk, reply.ints(len(chunk))):
                if result != VAR_OK:
                    refused[target] = VarError(result, "set %s" % (target,))
        if not refused:
            return
        failed: Dict[object, VarError] = {target: refused[target] for target in values if target in refused}
        first = next(iter(failed.values()))
        if len(values) == 1:
            raise first
        raise VarError(first.code, "%d of %d writes refused; the first" % (len(failed), len(values)),
                       detail=first.detail, failed=failed, reason=first.reason)

    def wait(self, target: Target, expected: int, timeout: Optional[float] = None) -> None:
        """Waits until the integer variable holds ``expected`` and takes it,
        as the host's wait does (a wait that succeeds may reset the variable,
        as the host defines it). ``timeout`` in seconds (None: no end; 0: one
        look). Raises VarError VAR_ERR_WAIT when the time runs out."""
        if isinstance(target, bool) or not isinstance(target, (int, str)) or type(expected) is not int:
            raise TypeError("wait takes a variable's id (int) or name (str) and an int")
        if self._try_wait(target, expected):
            return
        if timeout == 0:
            raise VarError(VAR_ERR_WAIT, "wait %s for %d" % (target, expected))
        deadline = None if timeout is None else time.monotonic() + timeout
        # The follower stands at the host's present before each further look,
        # so a change after a look that failed, however soon, is seen.
        follower = Watch(self, None, states=False)
        try:
            while not self._try_wait(target, expected):
                while True:
                    left = None if deadline is None else deadline - time.monotonic()
                    if left is not None and left <= 0:
                        raise VarError(VAR_ERR_WAIT, "wait %s for %d" % (target, expected))
                    event = follower.next_within(left)
                    if event is not None and (event.kind == "resync" or target in (event.name, event.id)):
                        break
        finally:
            follower.close()

    def _try_wait(self, target: Target, expected: int) -> bool:
        if isinstance(target, int):
            reply = self._call("waitd_int_var", target, expected)
        else:
            context = "wait %s" % target
            try:
                block = wire.Block(target)
            except ValueError:
                raise VarError(VAR_ERR_PARAM, context, reason="name is %d bytes, over the limit of %d" % (
                    len(wire.encode_text(target)), NAME_LIMIT)) from None
            _check_limit(context, "name", target, NAME_LIMIT, VAR_ERR_NOT_FOUND)
            reply = self._call("wait_int_var", block, expected)
        result = reply.int()
        if result == VAR_ERR_WAIT:
            return False
        _check(result, "wait %s" % (target,))
        return True

    # The registry.

    def list(self) -> List[Variable]:
        """Every variable, in ascending id."""
        reply = self._call("get_var_list")
        variables = []
        for _ in range(reply.int()):
            name, description, initial = reply.text(), reply.text(), reply.text()
            variables.append(Variable(reply.int(), name, description, initial, bool(reply.int())))
        return variables

    def info(self, target: Target) -> VarInfo:
        """Everything about one variable, by id or name."""
        reply = self._result("describe_var", "info %s" % (target,), *_target_items(target, "info"))
        var_id, var_type, locked, persist = reply.int(), reply.int(), reply.int(), reply.int()
        name, description, value, initial = reply.text(), reply.text(), reply.text(), reply.text()
        return VarInfo(var_id, name, description, _var_type(var_type), typed(var_type, value), initial,
                       bool(locked), bool(persist))

    def create(self, name: str, description: str = "", initial: Value = "", persist: bool = False) -> int:
        """Creates a variable and answers its id. The initial value's text
        decides its type, as the host reads it."""
        context = "create %s" % name
        initial_text = value_text(initial)
        self._check_record(context, name, description, initial_text)
        reply = self._result("create_var", context, name, description, initial_text, int(bool(persist)))
        return reply.int()

    def update(self, var_id: int, name: Optional[str] = None, description: Optional[str] = None,
               initial: Optional[Value] = None, persist: Optional[bool] = None) -> None:
        """Gives the variable of this id a new name, description, initial
        value or persistence; what is not given keeps what the host holds
        now (read just before, so an update by another peer in between is
        overwritten)."""
        held: List[VarInfo] = []

        def now() -> VarInfo:
            if not held:
                held.append(self.info(var_id))
            return held[0]

        context = "update %d" % var_id
        new_name = name if name is not None else now().name
        new_description = description if description is not None else now().description
        new_initial = value_text(initial if initial is not None else now().initial)
        self._check_record(context, new_name, new_description, new_initial)
        self._result("update_var", context, var_id, new_name, new_description, new_initial,
                     int(bool(persist if persist is not None else now().persist)))

    @staticmethod
    def _check_record(context: str, name: str, description: str, initial: str) -> None:
        """Refuses a record's text over its limit, naming the field, with the
        code the host would answer."""
        _check_limit(context, "name", name, NAME_LIMIT)
        _check_limit(context, "description", description, DESCRIPTION_LIMIT)
        _check_limit(context, "initial value", initial, VALUE_LIMIT)

    def lock(self, target: Target) -> None:
        """Locks a variable against writes by name or id."""
        self._result("lock_var", "lock %s" % (target,), *_target_items(target, "lock"))

    def unlock(self, target: Target) -> None:
        """Lifts a lock."""
        self._result("unlock_var", "unlock %s" % (target,), *_target_items(target, "unlock"))

    def save(self) -> None:
        """Makes the host save its registry to its variable file now."""
        self._result("save", "save")

    # The feed.

    def snapshot(self) -> Snapshot:
        """Every variable with its value, exact at the snapshot's position."""
        return self._walk()[0]

    def watch(self, names: Optional[Iterable[Target]] = None, timeout: Optional[float] = None) -> "Watch":
        """An iterator of the registry's changes from now on (only those of
        ``names``, by name or id, when given). The starting snapshot is taken
        before this returns, so every change after the call is seen. When
        changes are lost, or the host restarts, it yields a ``resync`` event
        and a ``state`` event for each variable that changed meanwhile. A host
        that stops answering is asked again until it answers.

        ``timeout``: seconds to wait for each event; when none comes within
        it, the iteration ends (a ``for`` loop over the watch stops). The
        watch keeps its place: iterating it again goes on from there. None
        (the default) waits without end. ``next_within`` waits once."""
        if timeout is not None and timeout < 0:
            raise ValueError("the timeout must be 0 or more seconds, not %r" % (timeout,))
        return Watch(self, names, timeout=timeout)

    def _walk(self, states: bool = True) -> "tuple[Snapshot, List[_Page]]":
        """Every page of the snapshot; without states, one empty page past
        the last id, which says where the feed stands."""
        while True:
            pages: List[_Page] = []
            variables: Dict[int, VarState] = {}
            epoch, after, more = 0, 0 if states else LAST_ID, True
            while more:
                reply = self._call("snapshot", after, PAGE_SIZE)
                result = reply.int()
                if result == VAR_ERR_MISSED:
                    break  # writes outran the journal while the page was read: again
                _check(result, "snapshot")
                page_epoch, seq, more, count = reply.wide(), reply.wide(), bool(reply.int()), reply.int()
                if pages and page_epoch != epoch:
                    break  # the host restarted during the walk: again
                epoch = page_epoch
                last = after
                for _ in range(count):
                    name, text = reply.text(), reply.text()
                    var_id, var_type, locked, persist = reply.int(), reply.int(), reply.int(), reply.int()
                    variables[var_id] = VarState(var_id, name, _var_type(var_type), typed(var_type, text),
                                                 bool(locked), bool(persist))
                    last = var_id
                pages.append(_Page(after, last if more else LAST_ID, seq))
                after = last
            else:
                return Snapshot(epoch, min(page.seq for page in pages), variables), pages

    def _changes(self, epoch: int, after: int, limit: int, hold_ms: Optional[int]) -> _Changes:
        """Events after a position: ``changes``, or ``subscribe`` held up to
        ``hold_ms`` when given."""
        if hold_ms is None:
            reply = self._call("changes", wire.Wide(epoch), wire.Wide(after), limit)
        else:
            # The reply may come only when the hold ends.
            reply = self._call("subscribe", wire.Wide(epoch), wire.Wide(after), limit, hold_ms,
                               timeout=self.timeout + hold_ms / 1000)
        result = reply.int()
        if result not in (VAR_OK, VAR_ERR_MISSED):
            raise VarError(result, "changes")
        epoch, seq, count = reply.wide(), reply.wide(), reply.int()
        events = []
        for _ in range(count):
            event_seq, var_id, kind, var_type = reply.wide(), reply.int(), reply.int(), reply.int()
            name, text = reply.text(), reply.text()
            events.append(Event(_kind_name(kind), epoch, event_seq, var_id, name, _var_type(var_type),
                                typed(var_type, text)))
        return _Changes(result == VAR_ERR_MISSED, epoch, seq, events)


class _PushStream:
    """The host's pushed feed, found through ``quillo.publisher`` and joined
    with the client's keys; absent when the host offers none."""

    def __init__(self, client: Client) -> None:
        self._socket: "Optional[zmq.Socket[bytes]]" = None
        try:
            endpoint = client._call("quillo.publisher").text()
        except VarError:
            return
        if endpoint:
            self._socket = client._connection.subscriber(endpoint)
            # Its first message (a heartbeat or a discontinuity) shows the
            # subscription stands, so a snapshot walked after it is covered.
            self.receive(PUSH_SILENCE)

    @property
    def joined(self) -> bool:
        return self._socket is not None

    def receive(self, timeout: float) -> "Optional[Tuple[Optional[wire.Pushed]]]":
        """None when nothing came within ``timeout`` seconds; else the
        message in a tuple of one, itself None when it cannot be read."""
        if self._socket is None or not self._socket.poll(max(0, int(timeout * 1000))):
            return None
        return (wire.decode_pushed(self._socket.recv()),)

    def close(self) -> None:
        if self._socket is not None:
            self._socket.close()
            self._socket = None


class Watch:
    """The iterator that ``Client.watch`` answers; see there.

    It joins the host's pushed feed, takes a snapshot, then applies the pushed
    events in order. It asks the host for ``changes`` only to repair: a gap in
    the numbers, a heartbeat or discontinuity ahead of its position, another
    epoch, a message it cannot read, or a stream silent for ``PUSH_SILENCE``;
    and every ``LEASE_RENEWAL`` seconds, so the host keeps following the feed
    for it. A host without a publish socket is followed with ``subscribe``."""

    def __init__(self, client: Client, names: Optional[Iterable[Target]], states: bool = True,
                 timeout: Optional[float] = None) -> None:
        self._client = client
        self.timeout = timeout
        self._names = set(names) if names is not None else None
        self._states = states
        self._pending: List[Event] = []
        self._stream = _PushStream(client)
        self._take(*client._walk(states))
        self._unanswered = False  # the last repair got no answer: ask on every look
        self._heard = time.monotonic()  # the last pushed message
        self._renewal_due = self._heard + LEASE_RENEWAL

    def _take(self, snapshot: Snapshot, pages: List[_Page]) -> None:
        self.snapshot = snapshot
        self._view = dict(snapshot.variables)
        self._pages = pages
        self._position = snapshot.seq

    @property
    def epoch(self) -> int:
        return self.snapshot.epoch

    @property
    def position(self) -> int:
        """The feed's position up to which every change has been seen."""
        return self._position

    def close(self) -> None:
        """Leaves the pushed feed (the client's close does so too)."""
        self._stream.close()

    def __iter__(self) -> "Watch":
        return self

    def __next__(self) -> Event:
        """The next event; StopIteration when none came within the watch's
        ``timeout``."""
        while True:
            event = self.next_within(self.timeout)
            if event is not None:
                return event
            if self.timeout is not None:
                raise StopIteration

    def next_within(self, timeout: Optional[float]) -> Optional[Event]:
        """The next event, or None when none came within ``timeout`` seconds
        (None: no end)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        looked = False
        while not self._pending:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                if looked:
                    return None
                left = 0.0  # a timeout of 0 still takes what has come
            self._pending = self._fetch(left)
            looked = True
        return self._pending.pop(0)

    def _watched(self, var_id: int, name: str) -> bool:
        if self._names is None:
            return True
        known = self._view.get(var_id)
        return var_id in self._names or name in self._names or (known is not None and known.name in self._names)

    def _counts(self, event: Event) -> bool:
        """Whether the snapshot's page that covers the event's id predates it."""
        for page in self._pages:
            if page.after < event.id <= page.last:
                return event.seq > page.seq
        return True

    def _fetch(self, wait: Optional[float]) -> List[Event]:
        try:
            return self._follow_pushed(wait) if self._stream.joined else self._poll(wait)
        except VarError as error:
            if error.code not in _NO_ANSWER:
                raise
            time.sleep(RETRY_PAUSE)  # the host may be restarting; its new epoch will show
            return []

    def _follow_pushed(self, wait: Optional[float]) -> List[Event]:
        now = time.monotonic()
        if self._unanswered or now >= self._renewal_due or now >= self._heard + PUSH_SILENCE:
            self._heard = now
            self._unanswered = True
            out = self._repair()
            self._unanswered = False
            return out
        quiet = min(self._renewal_due, self._heard + PUSH_SILENCE) - now
        received = self._stream.receive(quiet if wait is None else min(wait, quiet))
        if received is None:
            return []
        self._heard = time.monotonic()
        return self._apply(received[0])

    def _apply(self, message: Optional[wire.Pushed]) -> List[Event]:
        """Applies one pushed message, or repairs what it shows was missed."""
        if message is None or message.epoch != self.epoch:
            return self._repair()
        if message.kind == wire.PUSHED_EVENT and message.seq == self._position + 1:
            try:
                var_type = VarType(message.type)
            except ValueError:
                return self._repair()  # a type this package does not know: the host says
            return self._take_events([Event(_kind_name(message.event_kind), message.epoch, message.seq,
                                            message.id, message.name, var_type,
                                            typed(message.type, message.value))])
        return [] if message.seq <= self._position else self._repair()

    def _repair(self) -> List[Event]:
        """Asks for changes until the watch stands where the host did when
        first asked, or an answer brings nothing new."""
        self._renewal_due = time.monotonic() + LEASE_RENEWAL
        target: Optional[int] = None
        out: List[Event] = []
        while True:
            before = self._position
            reply = self._client._changes(self.epoch, self._position, PAGE_SIZE, hold_ms=None)
            if reply.missed or reply.epoch != self.epoch:
                return out + self._resynchronise("restart" if reply.epoch != self.epoch else "missed")
            out += self._take_events(reply.events)
            target = reply.seq if target is None else target
            if self._position >= target or self._position == before:
                return out

    def _poll(self, wait: Optional[float]) -> List[Event]:
        """Without a pushed feed: one subscribe, held up to half the reply
        timeout, so that the host's silence still shows in time."""
        hold = min(LONGEST_HOLD_MS, max(1, int(self._client.timeout * 1000 / 2)))
        if wait is not None:
            hold = max(1, min(hold, int(wait * 1000)))
        reply = self._client._changes(self.epoch, self._position, PAGE_SIZE, hold_ms=hold)
        if reply.missed or reply.epoch != self.epoch:
            return self._resynchronise("restart" if reply.epoch != self.epoch else "missed")
        out = self._take_events(reply.events)
        if not reply.events:
            time.sleep(IDLE_PAUSE)
        return out

    def _take_events(self, events: List[Event]) -> List[Event]:
        out = []
        for event in events:
            if self._counts(event):
                self._view[event.id] = VarState(event.id, event.name, event.type or VarType.TEXT,
                                                event.value if event.value is not None else "",
                                                *self._flags(event.id))
                if self._watched(event.id, event.name):
                    out.append(event)
            self._position = max(self._position, event.seq)
        if all(page.seq <= self._position for page in self._pages):
            self._pages = []
        return out

    def _flags(self, var_id: int) -> "tuple[bool, bool]":
        known = self._view.get(var_id)
        return (known.locked, known.persist) if known is not None else (False, False)

    def _resynchronise(self, reason: str) -> List[Event]:
        before = self._view
        self._stream.close()  # a new host may publish elsewhere
        self._stream = _PushStream(self._client)
        self._take(*self._client._walk(self._states))
        out = [Event("resync", self.epoch, self._position, reason=reason)]
        for var_id, state in sorted(self._view.items()):
            old = before.get(var_id)
            same = old is not None and (old.name, old.type, old.value) == (state.name, state.type, state.value)
            if not same and self._watched(var_id, state.name):
                out.append(Event("state", self.epoch, self._position, var_id, state.name, state.type, state.value,
                                 reason=reason))
        return out


def _environment(variable: str) -> Optional[str]:
    return os.environ.get(variable) or None


def _var_type(number: int) -> VarType:
    try:
        return VarType(number)
    except ValueError:
        raise VarError(QUILLO_ERR_BAD_REPLY, "unknown variable type %d" % number) from None


def _kind_name(number: int) -> str:
    try:
        return EventKind(number).name.lower()
    except ValueError:
        return "change"  # a kind of a later host: still a change of the variable


def _batch_values(reply: wire.Reader, targets: List[Target]) -> List[Value]:
    """The values of a batch_get reply; the first that cannot be read
    raises VarError naming it."""
    _check(reply.int(), "get")
    if reply.int() != len(targets):
        raise _bad_count("batch_get")
    values: List[Value] = []
    for target, (result, var_type, text) in zip(targets, reply.results(len(targets))):
        if result != VAR_OK:
            raise VarError(result, "get %s" % (target,))
        values.append(typed(var_type, text))
    return values


def _bad_count(procedure: str) -> VarError:
    return VarError(QUILLO_ERR_BAD_REPLY, "%s answered another count of items than asked" % procedure)


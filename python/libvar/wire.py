"""Requests and replies of the remote-call protocol, version 2, as bytes.

A request body is a header (magic ``QL``, version, kind, request id), the
procedure's name and its items; a reply body is a header, a status, a code
and, when the status is 0, items. Each item is a tag (``P`` for a block of
bytes, ``S`` for a text without its NUL), a 4-byte length and the payload.
All integers are little-endian. ``docs/protocol.md`` describes it in full.
"""

from __future__ import annotations

import functools
import struct
from typing import List, NamedTuple, Optional, Tuple, Union

from .errors import QUILLO_ERR_BAD_REPLY, VarError

MAGIC = b"QL"
VERSION = 2
KIND_REQUEST = 1
KIND_REPLY = 2
TAG_PARAM = 0x50
TAG_STRING = 0x53
ITEM_MAX = 4096
NAME_MAX = 64
BLOCK_SIZE = 256  # a fixed text block: a NUL-terminated text padded with NULs

_HEADER = struct.Struct("<2sBBI")
_STATUS = struct.Struct("<ii")
_ITEM_LEAD = struct.Struct("<BI")
_INT = struct.Struct("<i")
_WIDE = struct.Struct("<Q")

TEXT_ENCODING = "utf-8"
TEXT_ERRORS = "surrogateescape"  # any 8-bit text comes back as it went out


def encode_text(text: str) -> bytes:
    """A text as the server stores it; NULs cannot travel."""
    data = text.encode(TEXT_ENCODING, TEXT_ERRORS)
    if b"\0" in data:
        raise ValueError("a text may not contain a NUL character: %r" % text)
    return data


def decode_text(data: bytes) -> str:
    return data.decode(TEXT_ENCODING, TEXT_ERRORS)


class Block(bytes):
    """A fixed text block of ``BLOCK_SIZE`` bytes, padded with NULs."""

    def __new__(cls, text: str) -> "Block":
        data = encode_text(text)
        if len(data) >= BLOCK_SIZE:
            raise ValueError("a text of %d bytes does not fit a block of %d" % (len(data), BLOCK_SIZE))
        return super().__new__(cls, data.ljust(BLOCK_SIZE, b"\0"))


class Wide(int):
    """An 8-byte unsigned integer item; a plain ``int`` travels as 4 bytes."""


class Encoded(bytes):
    """Items already encoded, sent as they are (a batch builds its items
    once, with ``int_item`` and ``text_item``)."""


Item = Union[int, str, Block, Wide, Encoded]


def _item(tag: int, payload: bytes) -> bytes:
    return _ITEM_LEAD.pack(tag, len(payload)) + payload


_INT_ITEM = struct.Struct("<BIi")  # a param item of 4 bytes, lead and payload at once


def int_item(value: int) -> bytes:
    """An int item, encoded."""
    return _INT_ITEM.pack(TAG_PARAM, 4, value)


# The lead of a text item of each length up to the longest a procedure takes.
TEXT_LEADS = [_ITEM_LEAD.pack(TAG_STRING, length) for length in range(256)]


def text_item(text: str) -> bytes:
    """A text item, encoded."""
    if len(text) < 256 and text.isascii() and "\0" not in text:  # the common case, and the quick one
        return TEXT_LEADS[len(text)] + text.encode("ascii")
    data = encode_text(text)
    return _ITEM_LEAD.pack(TAG_STRING, len(data)) + data


def encode_request(request_id: int, procedure: str, items: List[Item]) -> bytes:
    """The body of a request: ``int`` items travel as 4 bytes, ``str`` as texts."""
    name = procedure.encode("ascii")
    return b"".join((_HEADER.pack(MAGIC, VERSION, KIND_REQUEST, request_id), bytes([len(name)]), name,
                     encode_items(items)))


def encode_items(items: List[Item]) -> bytes:
    """Items as a request carries them, one after the other."""
    parts: List[bytes] = []
    append = parts.append
    for item in items:
        kind = type(item)  # the plain types first: a batch is made of them
        if kind is int:
            append(_INT_ITEM.pack(TAG_PARAM, 4, item))
        elif kind is Encoded:
            append(item)  # type: ignore[arg-type]
        elif kind is str:
            append(_item(TAG_STRING, encode_text(item)))  # type: ignore[arg-type]
        elif isinstance(item, Block):
            append(_item(TAG_PARAM, bytes(item)))
        elif isinstance(item, Wide):
            append(_item(TAG_PARAM, _WIDE.pack(item)))
        elif isinstance(item, bool) or not isinstance(item, (int, str)):
            raise TypeError("an item is an int, a str or a Block, not %r" % (item,))
        elif isinstance(item, int):
            append(_INT_ITEM.pack(TAG_PARAM, 4, item))
        else:
            append(_item(TAG_STRING, encode_text(item)))
    return b"".join(parts)


def _bad(why: str) -> VarError:
    return VarError(QUILLO_ERR_BAD_REPLY, why)


def decode_reply(body: bytes, request_id: int) -> Tuple[int, int, "Reader"]:
    """Status, code and a reader of the items of a reply to ``request_id``."""
    lead = _HEADER.size + _STATUS.size
    if len(body) < lead:
        raise _bad("a reply of %d bytes is shorter than its header" % len(body))
    magic, version, kind, answered = _HEADER.unpack_from(body)
    if magic != MAGIC or version != VERSION or kind != KIND_REPLY:
        raise _bad("the reply's header is not a version %d reply" % VERSION)
    if answered != request_id:
        raise _bad("the reply answers request %d, not %d" % (answered, request_id))
    status, code = _STATUS.unpack_from(body, _HEADER.size)
    return status, code, Reader(body, lead)


_Integer = int  # inside Reader, "int" names its method


@functools.lru_cache(maxsize=64)
def _int_items(count: int) -> struct.Struct:
    return struct.Struct("<" + "BIi" * count)

_RESULT_LEAD = struct.Struct("<BIiBIiBI")  # two int items, then a text item's tag and length


class Reader:
    """Takes a reply's items in order; one that is missing or of the wrong
    kind or length is a bad reply."""

    def __init__(self, body: bytes, offset: int) -> None:
        self._body = body
        self._offset = offset

    def _next(self, tag: int) -> bytes:
        if self._offset + _ITEM_LEAD.size > len(self._body):
            raise _bad("the reply ends before an item it should hold")
        found, length = _ITEM_LEAD.unpack_from(self._body, self._offset)
        start = self._offset + _ITEM_LEAD.size
        if found != tag:
            raise _bad("the reply holds an item of tag 0x%02x where 0x%02x was due" % (found, tag))
        if length > ITEM_MAX or start + length > len(self._body):
            raise _bad("an item of the reply is cut short")
        self._offset = start + length
        return self._body[start:self._offset]

    def _param(self, size: int) -> bytes:
        data = self._next(TAG_PARAM)
        if len(data) != size:
            raise _bad("a number of %d bytes where %d were due" % (len(data), size))
        return data

    def int(self) -> _Integer:
        return _Integer(_INT.unpack(self._param(_INT.size))[0])

    def wide(self) -> _Integer:
        return _Integer(_WIDE.unpack(self._param(_WIDE.size))[0])

    def text(self) -> str:
        return decode_text(self._next(TAG_STRING))

    def ints(self, count: _Integer) -> List[_Integer]:
        """``count`` int items in a row, read in one pass."""
        layout = _int_items(count)
        if self._offset + layout.size > len(self._body):
            raise _bad("the reply ends before an item it should hold")
        fields = layout.unpack_from(self._body, self._offset)
        if fields[0::3].count(TAG_PARAM) != count or fields[1::3].count(4) != count:
            return [self.int() for _ in range(count)]  # says what is wrong, as for any item
        self._offset += layout.size
        return list(fields[2::3])

    def results(self, count: _Integer) -> List[Tuple[_Integer, _Integer, str]]:
        """``count`` triples of an int result, an int type and a text: the
        items of a batch_get reply, read in one pass."""
        body, offset, end = self._body, self._offset, len(self._body)
        out: List[Tuple[_Integer, _Integer, str]] = []
        lead = _RESULT_LEAD.size
        for _ in range(count):
            if offset + lead > end:
                raise _bad("the reply ends before an item it should hold")
            tag1, size1, result, tag2, size2, var_type, tag3, length = _RESULT_LEAD.unpack_from(body, offset)
            if (tag1, size1, tag2, size2, tag3) != (TAG_PARAM, 4, TAG_PARAM, 4, TAG_STRING):
                self._offset = offset
                return out + self._results_slowly(count - len(out))
            start = offset + lead
            offset = start + length
            if length > ITEM_MAX or offset > end:
                raise _bad("an item of the reply is cut short")
            out.append((result, var_type, decode_text(body[start:offset])))
        self._offset = offset
        return out

    def _results_slowly(self, count: _Integer) -> List[Tuple[_Integer, _Integer, str]]:
        """Item by item, so that what is wrong is said as for any item."""
        return [(self.int(), self.int(), self.text()) for _ in range(count)]


# The pushed feed: a kind byte, the epoch and the number, and for an event its
# kind, id and type and its name and value, each after its 4-byte length.
PUSHED_EVENT = ord("E")
PUSHED_HEARTBEAT = ord("H")
PUSHED_DISCONTINUITY = ord("D")
_PUSHED_LEAD = struct.Struct("<BQQ")
_PUSHED_EVENT = struct.Struct("<iii")
_LENGTH = struct.Struct("<I")


class Pushed(NamedTuple):
    """A pushed message: ``kind`` is one of the PUSHED_ bytes; an event's
    fields are filled only for PUSHED_EVENT."""

    kind: int
    epoch: int
    seq: int
    event_kind: int = 0
    id: int = 0
    type: int = 0
    name: str = ""
    value: str = ""


def decode_pushed(data: bytes) -> Optional[Pushed]:
    """The message, or None when it cannot be read (or is of a kind this
    package does not know): a follower then asks the host instead."""
    if len(data) < _PUSHED_LEAD.size:
        return None
    kind, epoch, seq = _PUSHED_LEAD.unpack_from(data)
    if kind in (PUSHED_HEARTBEAT, PUSHED_DISCONTINUITY):
        return Pushed(kind, epoch, seq) if len(data) == _PUSHED_LEAD.size else None
    offset = _PUSHED_LEAD.size + _PUSHED_EVENT.size
    if kind != PUSHED_EVENT or len(data) < offset:
        return None
    event_kind, var_id, var_type = _PUSHED_EVENT.unpack_from(data, _PUSHED_LEAD.size)
    texts = []
    for _ in range(2):
        if len(data) < offset + _LENGTH.size:
            return None
        (length,) = _LENGTH.unpack_from(data, offset)
        offset += _LENGTH.size
        if len(data) < offset + length:
            return None
        texts.append(decode_text(data[offset:offset + length]))
        offset += length
    if offset != len(data):
        return None
    return Pushed(kind, epoch, seq, event_kind, var_id, var_type, texts[0], texts[1])

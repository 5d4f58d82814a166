"""The framing, byte for byte, and the replies a client must refuse."""

import struct

import pytest

from libvar import VarError
from libvar import wire
from libvar.errors import QUILLO_ERR_BAD_REPLY

GET_SPEED = bytes.fromhex("514C020107000000" "07" "6765745F766172" "530500000073706565 64".replace(" ", ""))
REPLY_HEADER = bytes.fromhex("514C020207000000" "0000000000000000")


def test_request_layout():
    assert wire.encode_request(7, "get_var", ["speed"]) == GET_SPEED
    body = wire.encode_request(9, "changes", [wire.Wide(2**64 - 1), -1, wire.Block("ab")])
    assert body[16:] == (b"P" + struct.pack("<I", 8) + b"\xff" * 8 + b"P" + struct.pack("<I", 4) + b"\xff" * 4
                         + b"P" + struct.pack("<I", 256) + b"ab" + b"\0" * 254)


def test_reply_items():
    body = REPLY_HEADER + b"P\x04\x00\x00\x00\x00\x00\x00\x00" + b"S\x0b\x00\x00\x0012.50000000"
    status, code, reader = wire.decode_reply(body, 7)
    assert (status, code, reader.int(), reader.text()) == (0, 0, 0, "12.50000000")


@pytest.mark.parametrize("body, request_id", [
    (REPLY_HEADER[:15], 7),                                   # shorter than its header
    (b"QX" + REPLY_HEADER[2:], 7),                            # wrong magic
    (REPLY_HEADER[:2] + b"\x01" + REPLY_HEADER[3:], 7),       # version 1
    (REPLY_HEADER, 8),                                        # answers another request
])
def test_bad_headers(body, request_id):
    with pytest.raises(VarError) as caught:
        wire.decode_reply(body, request_id)
    assert caught.value.code == QUILLO_ERR_BAD_REPLY


@pytest.mark.parametrize("items, take", [
    (b"", "int"),                                      # missing item
    (b"S\x01\x00\x00\x00x", "int"),                    # text where a number is due
    (b"P\x02\x00\x00\x00\x00\x00", "int"),             # number of the wrong size
    (b"S\x09\x00\x00\x00abc", "text"),                 # cut short
])
def test_bad_items(items, take):
    _, _, reader = wire.decode_reply(REPLY_HEADER + items, 7)
    with pytest.raises(VarError) as caught:
        getattr(reader, take)()
    assert caught.value.name == "QUILLO_ERR_BAD_REPLY"


INT_ITEM = b"P\x04\x00\x00\x00"
TEXT_X = b"S\x01\x00\x00\x00x"


def test_batch_items_in_one_pass():
    items = INT_ITEM + struct.pack("<i", -988) + INT_ITEM + struct.pack("<i", 1) + TEXT_X
    _, _, reader = wire.decode_reply(REPLY_HEADER + items * 2 + INT_ITEM + b"\x05\x00\x00\x00", 7)
    assert reader.results(2) == [(-988, 1, "x"), (-988, 1, "x")] and reader.ints(1) == [5]
    assert wire.encode_request(1, "batch_set", [2, wire.Encoded(wire.int_item(0) + wire.text_item("a\u00e9"))]) == \
        wire.encode_request(1, "batch_set", [2, 0, "a\u00e9"])


@pytest.mark.parametrize("items, take", [
    (INT_ITEM + b"\x00" * 4 + INT_ITEM + b"\x00" * 4, "results"),         # ends before the text
    (INT_ITEM + b"\x00" * 4 + TEXT_X + TEXT_X, "results"),                 # a text where the type is due
    (INT_ITEM + b"\x00" * 4 + INT_ITEM + b"\x00" * 4 + b"S\x09\x00\x00\x00ab", "results"),  # cut short
    (INT_ITEM + b"\x00" * 4 + TEXT_X + b"\x00" * 3, "ints"),              # a text where a number is due
    (INT_ITEM + b"\x00" * 4, "ints"),                                      # one number of two
])
def test_bad_batch_items(items, take):
    _, _, reader = wire.decode_reply(REPLY_HEADER + items, 7)
    with pytest.raises(VarError) as caught:
        getattr(reader, take)(2 if take == "ints" else 1)
    assert caught.value.name == "QUILLO_ERR_BAD_REPLY"


def test_texts_that_cannot_travel():
    with pytest.raises(ValueError):
        wire.encode_request(1, "get_var", ["a\0b"])
    with pytest.raises(ValueError):
        wire.Block("x" * wire.BLOCK_SIZE)

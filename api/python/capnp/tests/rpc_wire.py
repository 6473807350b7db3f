"""Two-party Cap'n Proto RPC written by hand, for peers that send what no honest peer would.

A message is one segment of 64-bit words laid out by `Words`; the layouts are those of
capnp/rpc.capnp. Only what the tests need is here: telling bootstraps and calls apart, answering
them, and sending calls to the bootstrap capability.
"""

import array
import struct

ABORT, CALL, RETURN, FINISH, BOOTSTRAP = 1, 2, 3, 4, 8  # members of the Message union
REFLECTION = 0xF9A52E68104BC776
GET_THE_SCHEMA = 0


class Words:
    """One segment being laid out: `alloc` reserves words, the other methods set pointers."""

    def __init__(self):
        self.words = []

    def alloc(self, count):
        start = len(self.words)
        self.words.extend([0] * count)
        return start

    def struct(self, at, target, data, pointers):
        self.words[at] = ((target - at - 1) << 2 & 0xFFFFFFFF) | data << 32 | pointers << 48

    def struct_list(self, at, tag, count, data, pointers):
        """A list of `count` structs whose tag word is at `tag`, the elements after it."""
        self.words[at] = 1 | ((tag - at - 1) << 2 & 0xFFFFFFFF) | 7 << 32 | count * (data + pointers) << 35
        self.words[tag] = count << 2 | data << 32 | pointers << 48

    def pointer_list(self, at, target, count):
        """A list of `count` pointers at `target`."""
        self.words[at] = 1 | ((target - at - 1) << 2 & 0xFFFFFFFF) | 6 << 32 | count << 35

    def list_at(self, at, target, size, count):
        """Points `at` to the list of `count` elements of element size code `size` laid out at `target`."""
        self.words[at] = 1 | ((target - at - 1) << 2 & 0xFFFFFFFF) | size << 32 | count << 35

    def float64_list(self, at, count):
        """A list of `count` Float64 zeros, laid out here."""
        target = self.alloc(count)
        self.words[at] = 1 | ((target - at - 1) << 2 & 0xFFFFFFFF) | 5 << 32 | count << 35

    def frame(self):
        return struct.pack("<II", 0, len(self.words)) + array.array("Q", self.words).tobytes()


def message(kind, data, pointers):
    """A message of union member `kind`, and where its body of `data` and `pointers` words lies."""
    words = Words()
    root, body = words.alloc(1), words.alloc(2)
    words.struct(root, body, 1, 1)
    words.words[body] = kind
    inner = words.alloc(data + pointers)
    words.struct(body + 1, inner, data, pointers)
    return words, inner


def results(answer_id):
    """A return of results to `answer_id`, and where its payload's content and cap table pointers lie."""
    words, body = message(RETURN, 2, 1)
    words.words[body] = answer_id
    payload = words.alloc(2)
    words.struct(body + 2, payload, 0, 2)
    return words, payload


def with_capability(words, payload, at, export_id=0):
    """Sets the pointer at `at` to capability 0 of the payload: the sending peer's own export."""
    words.words[at] = 3
    table = words.alloc(3)
    words.struct_list(payload + 1, table, 1, 1, 1)
    words.words[table + 1] = 1 | export_id << 32  # hosted by the sender


def bootstrap_answer(answer_id):
    words, payload = results(answer_id)
    with_capability(words, payload, payload)
    return words.frame()


def empty_answer(answer_id):
    return results(answer_id)[0].frame()


async def read_whole_frame(reader):
    """The next message as it came, and the words of its first segment."""
    head = await reader.readexactly(4)
    count = struct.unpack("<I", head)[0] + 1
    head += await reader.readexactly(4 * count + (4 if count % 2 == 0 else 0))
    sizes = struct.unpack(f"<{count}I", head[4:4 + 4 * count])
    body = await reader.readexactly(8 * sum(sizes))
    return head + body, struct.unpack(f"<{sizes[0]}Q", body[:8 * sizes[0]])


async def read_frame(reader):
    """The words of the next message: a list of 64-bit integers (one segment expected)."""
    return (await read_whole_frame(reader))[1]


def target(words, at):
    """Where the struct pointer at `at` of a segment's `words` points to."""
    offset = (words[at] & 0xFFFFFFFF) >> 2
    return at + 1 + (offset - (1 << 30) if offset >= 1 << 29 else offset)


def question(words):
    """(kind, id, interface id, method id) of a received message: the question id of a bootstrap or
    a call, the answer id of a return; the interface and method ids of a call."""

    body = target(words, 0)
    kind = words[body] & 0xFFFF
    if kind not in (BOOTSTRAP, CALL, RETURN):
        return kind, None, None, None
    inner = target(words, body + 1)
    if kind != CALL:
        return kind, words[inner] & 0xFFFFFFFF, None, None
    return kind, words[inner] & 0xFFFFFFFF, words[inner + 1], words[inner] >> 32 & 0xFFFF


def returned(words):
    """(answer id, whether it carries an exception, whether it says no Finish is needed) of a Return."""
    inner = target(words, target(words, 0) + 1)
    return words[inner] & 0xFFFFFFFF, words[inner] >> 48 == 1, bool(words[inner] >> 33 & 1)


def bootstrap(question_id):
    words, body = message(BOOTSTRAP, 1, 1)
    words.words[body] = question_id
    return words.frame()


def finish(question_id):
    words, body = message(FINISH, 1, 0)
    words.words[body] = question_id
    return words.frame()


def bootstrap_call(interface_id, method_id, question_id, pointers):
    """A call to the capability that the bootstrap question 0 yields, with parameters of `pointers`
    null pointers: (words, the call's body, its payload, its parameters)."""
    words, body = message(CALL, 3, 3)
    words.words[body] = question_id | method_id << 32
    words.words[body + 1] = interface_id
    target = words.alloc(2)
    words.struct(body + 3, target, 1, 1)
    words.words[target] = 1 << 32  # a promised answer
    promised = words.alloc(2)
    words.struct(target + 1, promised, 1, 1)
    payload = words.alloc(2)
    words.struct(body + 4, payload, 0, 2)
    params = words.alloc(pointers)
    words.struct(payload, params, 0, pointers)
    return words, body, payload, params


class CallFrame:
    """A call to the capability that the bootstrap question 0 yields, with parameters of
    `pointers` pointers whose pointer 1 is a Float64 list of `samples` zeros; `frame(id)` gives it
    for one question id."""

    def __init__(self, interface_id, method_id, pointers, samples):
        words, body, _, params = bootstrap_call(interface_id, method_id, 0, pointers)
        words.float64_list(params + 1, samples)
        self.bytes = bytearray(words.frame())
        self.question_at = 8 + 8 * body

    def frame(self, question_id):
        struct.pack_into("<I", self.bytes, self.question_at, question_id)
        return bytes(self.bytes)


def call_passing_capability(interface_id, method_id, question_id, export_id):
    """A call to the capability that the bootstrap question 0 yields whose parameters' pointer 0 is
    a capability the caller serves itself, its export `export_id`."""
    words, _, payload, params = bootstrap_call(interface_id, method_id, question_id, 2)
    with_capability(words, payload, params, export_id)
    return words.frame()


def shared_call(interface_id, method_id, fanout, samples):
    """A `CallFrame` whose parameters are `fanout` pointers to one list of `fanout` pointers to one
    Float64 list of `samples` zeros: a few words that read as fanout * fanout * samples."""
    call = CallFrame(interface_id, method_id, fanout, 0)
    words = Words()
    words.words = list(array.array("Q", bytes(call.bytes[8:])))
    params = len(words.words) - fanout  # the parameter struct's pointers end the segment
    inner = words.alloc(fanout)
    target = words.alloc(samples)
    for i in range(fanout):
        words.pointer_list(params + i, inner, fanout)
        words.list_at(inner + i, target, 5, samples)
    call.bytes = bytearray(words.frame())
    return call


def frame_bytes(words):
    return array.array("Q", words).tobytes()

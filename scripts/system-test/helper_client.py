#!/usr/bin/python3
"""A bare client of the helper's socket, for what the host never does: one
call, as whichever user runs it. Prints the reply's results as JSON, or
"closed" when the helper ends the connection without a reply.

  helper_client.py SOCKET SELECTOR [JSON-ARGS]
Exit 0 on a reply, 3 when closed, 1 on any other failure (no listener,
timeout, a reply that does not decode)."""

import json
import socket
import struct
import sys


def write_size(out, n):
    if n < 254:
        out.append(n)
    elif n <= 0xFFFF:
        out.append(254)
        out += struct.pack("<H", n)
    else:
        out.append(255)
        out += struct.pack("<I", n)


def encode(value, out):
    if value is None:
        out.append(0)
    elif value is True:
        out.append(1)
    elif value is False:
        out.append(2)
    elif isinstance(value, int):
        if -2**31 <= value < 2**31:
            out.append(3)
            out += struct.pack("<i", value)
        else:
            out.append(4)
            out += struct.pack("<q", value)
    elif isinstance(value, str):
        data = value.encode()
        out.append(7)
        write_size(out, len(data))
        out += data
    elif isinstance(value, list):
        out.append(12)
        write_size(out, len(value))
        for item in value:
            encode(item, out)
    elif isinstance(value, dict):
        out.append(13)
        write_size(out, len(value))
        for key, item in value.items():
            encode(key, out)
            encode(item, out)
    else:
        raise ValueError("cannot encode %r" % (value,))


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated value")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def align(self, n):
        self.pos += (n - self.pos % n) % n

    def size(self):
        first = self.take(1)[0]
        if first < 254:
            return first
        if first == 254:
            return struct.unpack("<H", self.take(2))[0]
        return struct.unpack("<I", self.take(4))[0]

    def value(self):
        kind = self.take(1)[0]
        if kind in (0, 1, 2):
            return [None, True, False][kind]
        if kind == 3:
            return struct.unpack("<i", self.take(4))[0]
        if kind == 4:
            return struct.unpack("<q", self.take(8))[0]
        if kind == 6:
            self.align(8)
            return struct.unpack("<d", self.take(8))[0]
        if kind == 7:
            return self.take(self.size()).decode()
        if kind == 8:
            return list(self.take(self.size()))
        if kind == 12:
            return [self.value() for _ in range(self.size())]
        if kind == 13:
            result = {}
            for _ in range(self.size()):
                key = self.value()
                result[json.dumps(key) if not isinstance(key, str) else key] = self.value()
            return result
        raise ValueError("unsupported type byte %d" % kind)


def receive_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    path, selector = sys.argv[1], sys.argv[2]
    args = json.loads(sys.argv[3]) if len(sys.argv) == 4 else []
    payload = bytearray()
    encode([0, 1, selector, args], payload)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(15)
    try:
        sock.connect(path)
        sock.sendall(struct.pack("<I", len(payload)) + payload)
        header = receive_exactly(sock, 4)
        if header is None:
            print("closed")
            return 3
        body = receive_exactly(sock, struct.unpack("<I", header)[0])
        if body is None:
            print("closed")
            return 3
    except (ConnectionResetError, BrokenPipeError):
        print("closed")
        return 3
    except OSError as error:
        print("helper_client: %s" % error, file=sys.stderr)
        return 1
    reader = Reader(body)
    frame = reader.value()
    if reader.pos != len(body) or not isinstance(frame, list) or len(frame) != 3 or frame[0] != 1:
        print("helper_client: not a reply: %r" % (frame,), file=sys.stderr)
        return 1
    print(json.dumps(frame[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

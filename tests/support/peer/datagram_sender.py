#!/usr/bin/env python3
"""Sends UDP datagrams holding one message each, built by the wire-format encoder.

The framer test's form sends one untracked event with one U32 field to 127.0.0.1:

    python3 datagram_sender.py <port> <msg id> <seq num> <field id> <value>

The discovery tests' form names everything:

    python3 datagram_sender.py --port P [--target HOST] [--broadcast] [--source ADDR]
        [--msg-id 2000] [--seq N] [--flags 2] [--type 2] [--count N]
        [--fields JSON] [--corrupt KIND] [--hex BYTES]

  --fields   a JSON list of [id, kind, value] (kind: "str", "u32", "s64", "bool", "hex" for raw bytes);
             the default is a discovery datagram of --source ("v6.7", "P2P").
  --target   the destination address (default 255.255.255.255 with --broadcast, else 127.0.0.1).
  --source   the local address to send from (bound before sending).
  --count    how many times the datagram is sent (default 1).
  --number-from K  each send i (from 0) replaces "{n}" in the text fields by K + i: a new sender each
             time (another port of the same host, say).
  --corrupt  damages the encoded bytes: "truncated" (cut in the middle), "marker" (wrong marker),
             "size" (num_bytes beyond the datagram), "tree" (the root's first child points outside),
             "trailing" (bytes after the message).
  --hex      sends these bytes as they are instead of a message.

  --print    prints the encoded bytes as hex instead of sending them.

  --listen ADDR:PORT [--seconds S] [--group G]: receives datagrams on that address for S seconds
             (joined to the multicast group G when given) and prints one JSON line per datagram:
             {"from": address, "hex": bytes}.
"""

import argparse
import json
import socket
import struct
import sys
import time

from wire import enc

KINDS = {"str": enc.STR, "u32": enc.U32, "s64": enc.S64, "bool": enc.BOOL, "hex": enc.RAW}


def legacy(argv):
    port, msg_id, seq_num, field, value = (int(a) for a in argv[:5])
    data = enc.message(msg_id, [(field, enc.U32, value)], msg_type=enc.EVENT, flags=enc.UNTRACKED, seq_num=seq_num)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sent = sock.sendto(data, ("127.0.0.1", port))
    return 0 if sent == len(data) else 1


def discovery_fields(source, port):
    return [[2000, "s64", int(time.time() * 1e6)], [2002, "str", source],
            [2015, "str", "tcp://%s:%d" % (source, port)], [2003, "str", "v6.7"], [2030, "str", "P2P"]]


def corrupt(data, kind):
    data = bytearray(data)
    if kind == "truncated":
        return bytes(data[: len(data) // 2])
    if kind == "marker":
        struct.pack_into("<I", data, 0, 0x1234)
    elif kind == "size":
        struct.pack_into("<I", data, 4, len(data) + 64)
    elif kind == "tree":
        root = struct.unpack_from("<I", data, 8)[0]
        struct.pack_into("<I", data, root + 12, 0x7FFFFF00)
    elif kind == "trailing":
        data.extend(b"\x00" * 8)
    elif kind:
        raise ValueError("unknown corruption %r" % kind)
    return bytes(data)


def listen(where, seconds, group):
    host, port = where.rsplit(":", 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, int(port)))
        if group:
            membership = socket.inet_aton(group) + socket.inet_aton("0.0.0.0")
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        print(json.dumps({"listening": where}), flush=True)
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            sock.settimeout(left)
            try:
                data, sender = sock.recvfrom(65536)
            except socket.timeout:
                break
            print(json.dumps({"from": sender[0], "hex": data.hex()}), flush=True)
    return 0


def main():
    if len(sys.argv) >= 6 and not sys.argv[1].startswith("--"):
        return legacy(sys.argv[1:])
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=54442)
    parser.add_argument("--target")
    parser.add_argument("--broadcast", action="store_true")
    parser.add_argument("--source", default="")
    parser.add_argument("--msg-id", type=int, default=2000)
    parser.add_argument("--seq", type=int, default=0)
    parser.add_argument("--flags", type=int, default=enc.UNTRACKED)
    parser.add_argument("--type", type=int, default=enc.EVENT)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--number-from", type=int)
    parser.add_argument("--fields")
    parser.add_argument("--corrupt", default="")
    parser.add_argument("--hex")
    parser.add_argument("--listen")
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--group")
    parser.add_argument("--print", action="store_true")
    args = parser.parse_args()
    if args.listen:
        return listen(args.listen, args.seconds, args.group)

    def encode(number):
        if args.hex is not None:
            return bytes.fromhex(args.hex)
        fields = json.loads(args.fields) if args.fields else discovery_fields(args.source, args.port)
        if number is not None:
            fields = [[f, k, v.replace("{n}", str(number)) if k == "str" else v] for f, k, v in fields]
        children = [(int(f), KINDS[k], bytes.fromhex(v) if k == "hex" else v) for f, k, v in fields]
        data = enc.message(args.msg_id, children, msg_type=args.type, flags=args.flags, seq_num=args.seq)
        return corrupt(data, args.corrupt)

    data = encode(args.number_from)
    if args.print:
        print(data.hex())
        return 0
    target = args.target or ("255.255.255.255" if args.broadcast else "127.0.0.1")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        if args.broadcast:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if args.source:
            sock.bind((args.source, 0))
        for i in range(args.count):
            if args.number_from is not None and i > 0:
                data = encode(args.number_from + i)
            if sock.sendto(data, (target, args.port)) != len(data):
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

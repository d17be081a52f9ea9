#!/usr/bin/env python3
"""A capture node on another computer, for the node network tests: pyzmq sockets driven line by line.

    python3 grid_peer.py

Reads one JSON command per line on standard input and answers each with one JSON line:

  {"op": "bind", "address": A, "port": P}    PULL socket bound on tcp://A:P (a free port without P)
                                                                                       -> {"endpoint": E, "port": P}
  {"op": "unbind"}                            closes the PULL socket                   -> {"ok": true}
  {"op": "connect", "endpoint": E, "source": S}
                                              PUSH socket to E, leaving from address S -> {"ok": true}
  {"op": "disconnect"}                        closes the PUSH socket                   -> {"ok": true}
  {"op": "send", "msg_id": N, "type": T, "flags": F, "seq_num": Q, "user_id": U,
   "src_session": S, "dst_session": D, "fields": [[id, kind, value], ...]}
                                              one message built by the wire encoder    -> {"ok": true}
                                              (kind: "str", "u32", "s64", "bool", "hex" for raw bytes);
                                              with "count": N, N such messages at once, the sequence
                                              number counting up from Q
  {"op": "sendraw", "hex": H}                 these bytes as one message               -> {"ok": true}
  {"op": "sendzeros", "size": N}              N zero bytes as one message              -> {"ok": true}
  {"op": "recv", "timeout": ms}               the next message read from the PULL socket
                                              -> {"msg": {header fields..., "fields": {"<id>": value},
                                                          "peer_address": the sender's address}}
                                                 or {"timeout": true}
  {"op": "connected", "count": N, "timeout": ms}
                                              waits until N connections to the PULL socket finished
                                              their handshake since the bind -> {"connected": bool}
  {"op": "quit"}

The wire format comes from msg_encoder.py beside this file.
"""

import json
import struct
import sys
import time

import zmq
from zmq.utils.monitor import recv_monitor_message

from wire import HEADER_FIELDS, enc

KINDS = {"str": enc.STR, "u32": enc.U32, "s64": enc.S64, "bool": enc.BOOL, "hex": enc.RAW}


def decode_fields(data, header):
    """The root object's children as {"<field id>": value} (scalars and texts; others as hex)."""
    out = {}
    root = header["data_offset"]
    if root == 0:
        return out
    num, field, datatype, _, nxt, base = enc.NODE.unpack_from(data, root)
    if datatype != enc.OBJECT or base == 0:
        return out
    node = root + base
    while True:
        num, field, datatype, _, nxt, base = enc.NODE.unpack_from(data, node)
        payload = data[node + base:node + base + num] if base else b""
        if datatype in enc.SCALARS:
            value = struct.unpack(enc.SCALARS[datatype][0], payload)[0]
        elif datatype == enc.STR:
            value = payload[:-1].decode("utf-8", "replace")
        else:
            value = payload.hex()
        out[str(field)] = value
        if nxt == 0:
            return out
        node += nxt


def read_message(data):
    header = dict(zip(HEADER_FIELDS, enc.HEADER.unpack_from(data, 0)))
    header.pop("reserved3", None)
    header["size"] = len(data)
    header["fields"] = decode_fields(data, header)
    return header


def build(cmd, seq_num):
    children = [(int(f), KINDS[k], bytes.fromhex(v) if k == "hex" else v) for f, k, v in cmd.get("fields", [])]
    return enc.message(int(cmd["msg_id"]), children, msg_type=int(cmd.get("type", enc.REQUEST)),
                       flags=int(cmd.get("flags", 0)), seq_num=seq_num,
                       user_id=int(cmd.get("user_id", 0)), src_session=int(cmd.get("src_session", 0)),
                       dst_session=int(cmd.get("dst_session", 0)))


def main():
    ctx = zmq.Context()
    pull = push = monitor = None
    handshakes = 0
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        reply = {"ok": True}
        if op == "bind":
            pull = ctx.socket(zmq.PULL)
            pull.setsockopt(zmq.LINGER, 0)
            monitor = pull.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
            handshakes = 0
            if "port" in cmd:
                port = int(cmd["port"])
                pull.bind("tcp://%s:%d" % (cmd["address"], port))
            else:
                port = pull.bind_to_random_port("tcp://%s" % cmd["address"])
            reply = {"endpoint": "tcp://%s:%d" % (cmd["address"], port), "port": port}
        elif op == "unbind":
            pull.disable_monitor()
            monitor.close(0)
            pull.close(0)
            pull = monitor = None
        elif op == "connect":
            push = ctx.socket(zmq.PUSH)
            push.setsockopt(zmq.LINGER, 0)
            host, port = cmd["endpoint"][len("tcp://"):].rsplit(":", 1)
            push.connect("tcp://%s:0;%s:%s" % (cmd["source"], host, port))
        elif op == "disconnect":
            push.close(0)
            push = None
        elif op == "send":
            first = int(cmd.get("seq_num", 0))
            for seq_num in range(first, first + int(cmd.get("count", 1))):
                push.send(build(cmd, seq_num))
        elif op == "sendraw":
            push.send(bytes.fromhex(cmd["hex"]))
        elif op == "sendzeros":
            push.send(bytes(int(cmd["size"])))
        elif op == "recv":
            if pull.poll(int(cmd.get("timeout", 2000)), zmq.POLLIN):
                frame = pull.recv(copy=False)
                msg = read_message(frame.bytes)
                msg["peer_address"] = frame.get("Peer-Address")
                reply = {"msg": msg}
            else:
                reply = {"timeout": True}
        elif op == "connected":
            end = time.monotonic() + int(cmd.get("timeout", 60000)) / 1000.0
            while handshakes < int(cmd.get("count", 1)):
                left = max(0, int((end - time.monotonic()) * 1000))
                if not monitor.poll(left, zmq.POLLIN):
                    break
                if recv_monitor_message(monitor)["event"] == zmq.EVENT_HANDSHAKE_SUCCEEDED:
                    handshakes += 1
            reply = {"connected": handshakes >= int(cmd.get("count", 1))}
        elif op == "quit":
            print(json.dumps(reply), flush=True)
            break
        else:
            reply = {"error": "unknown op %s" % op}
        print(json.dumps(reply), flush=True)
    for sock in (monitor, pull, push):
        if sock is not None:
            sock.close(0)
    ctx.term()
    return 0


if __name__ == "__main__":
    sys.exit(main())

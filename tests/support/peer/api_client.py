#!/usr/bin/env python3
"""An outside program driving the external API, for the API tests: pyzmq REQ and SUB sockets driven
line by line.

    python3 api_client.py

Reads one JSON command per line on standard input and answers each with one JSON line:

  {"op": "connect", "endpoint": E, "name": N}   a new REQ socket N (default "a") to E -> {"ok": true}
  {"op": "subscribe", "endpoint": E}            a SUB socket to E, every topic     -> {"ok": true}
  {"op": "subscribe", "endpoint": E, "wait": ms}
                                                the same, answered once the connection finished its
                                                handshake (its subscription is on the way)
                                                -> {"ok": true, "connected": bool}
      optional "rcvhwm": N, "rcvbuf": bytes     a subscriber with that little room (a slow reader)
  {"op": "send", "text": T, "name": N}          T as one frame on REQ socket N    -> {"ok": true}
  {"op": "send", "hex": H, "name": N}           these bytes as one frame (H may be "": a zero-byte frame)
  {"op": "recv", "timeout": ms, "name": N}      the reply on REQ socket N          -> {"reply": text}
                                                                                      or {"timeout": true}
  {"op": "events", "count": C, "timeout": ms}   up to C event texts within the time -> {"events": [...]}
  {"op": "quit"}

A REQ socket whose reply timed out stays waiting; "connect" with the same name replaces it.
"""

import json
import sys
import time

import zmq
from zmq.utils.monitor import recv_monitor_message


def main():
    ctx = zmq.Context()
    reqs = {}
    sub = None
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        name = cmd.get("name", "a")
        answer = {"ok": True}
        try:
            if op == "connect":
                if name in reqs:
                    reqs[name].close(linger=0)
                sock = ctx.socket(zmq.REQ)
                sock.setsockopt(zmq.LINGER, 0)
                sock.connect(cmd["endpoint"])
                reqs[name] = sock
            elif op == "subscribe":
                if sub is not None:
                    sub.close(linger=0)
                sub = ctx.socket(zmq.SUB)
                sub.setsockopt(zmq.LINGER, 0)
                sub.setsockopt(zmq.SUBSCRIBE, b"")
                if "rcvhwm" in cmd:
                    sub.setsockopt(zmq.RCVHWM, int(cmd["rcvhwm"]))
                if "rcvbuf" in cmd:
                    sub.setsockopt(zmq.RCVBUF, int(cmd["rcvbuf"]))
                if "wait" in cmd:
                    # The monitor is in place before the connection can start.
                    monitor = sub.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
                    sub.connect(cmd["endpoint"])
                    end = time.monotonic() + int(cmd["wait"]) / 1000.0
                    connected = False
                    while not connected:
                        left = int((end - time.monotonic()) * 1000)
                        if left <= 0 or not monitor.poll(left, zmq.POLLIN):
                            break
                        connected = recv_monitor_message(monitor)["event"] == zmq.EVENT_HANDSHAKE_SUCCEEDED
                    sub.disable_monitor()
                    monitor.close(linger=0)
                    answer = {"ok": True, "connected": connected}
                else:
                    sub.connect(cmd["endpoint"])
            elif op == "send":
                data = bytes.fromhex(cmd["hex"]) if "hex" in cmd else cmd["text"].encode("utf-8")
                reqs[name].send(data)
            elif op == "recv":
                sock = reqs[name]
                if sock.poll(cmd.get("timeout", 2000), zmq.POLLIN):
                    answer = {"reply": sock.recv().decode("utf-8")}
                else:
                    answer = {"timeout": True}
            elif op == "events":
                events = []
                count = cmd.get("count", 1)
                timeout = cmd.get("timeout", 2000)
                while len(events) < count and sub is not None and sub.poll(timeout, zmq.POLLIN):
                    events.append(sub.recv().decode("utf-8"))
                answer = {"events": events}
            elif op == "quit":
                break
            else:
                answer = {"error": "unknown op " + op}
        except (zmq.ZMQError, KeyError, ValueError) as e:
            answer = {"error": str(e)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()
    for sock in reqs.values():
        sock.close(linger=0)
    if sub is not None:
        sub.close(linger=0)
    ctx.term()
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A capture node on the far side of a message socket, for the socket tests.

    python3 ack_peer.py <zmq endpoint> <field id>

Connects a ZeroMQ PAIR socket to the endpoint, receives one request, and answers it with an ack built
by the wire-format encoder: the request's msg id, sequence number and user id, addressed back to the
request's sender and session, carrying the request's U32 field doubled. Exits 0 after sending, 1 with
a message on standard error when the request is not what it should be.
"""

import sys

import zmq

from wire import enc, find_u32, read_header

PEER_ID = 900
PEER_SESSION = 77


def main():
    endpoint, field = sys.argv[1], int(sys.argv[2])
    ctx = zmq.Context()
    sock = ctx.socket(zmq.PAIR)
    sock.setsockopt(zmq.LINGER, 5000)
    sock.setsockopt(zmq.RCVTIMEO, 10000)
    sock.connect(endpoint)
    try:
        data = sock.recv()
        header = read_header(data)
        if header["msg_type"] != enc.REQUEST:
            raise ValueError("expected a request, got type %d" % header["msg_type"])
        value = find_u32(data, header, field)
        if value is None:
            raise ValueError("request without U32 field %d" % field)
        ack = enc.message(header["msg_id"], [(field, enc.U32, value * 2)], msg_type=enc.REPLY,
                          seq_num=header["seq_num"], user_id=header["user_id"], src_id=PEER_ID,
                          src_session=PEER_SESSION, dst_id=header["src_id"], dst_session=header["src_session"])
        sock.send(ack)
    except (ValueError, zmq.ZMQError) as e:
        sys.stderr.write("ack_peer: %s\n" % e)
        return 1
    finally:
        sock.close()
        ctx.term()
    return 0


if __name__ == "__main__":
    sys.exit(main())

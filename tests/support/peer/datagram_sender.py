#!/usr/bin/env python3
"""Sends one UDP datagram holding one message to 127.0.0.1, for the framer test.

    python3 datagram_sender.py <port> <msg id> <seq num> <field id> <value>

The message is an untracked event (as a discovery datagram is) built by the wire-format encoder, with
one U32 field.
"""

import socket
import sys

from wire import enc


def main():
    port, msg_id, seq_num, field, value = (int(a) for a in sys.argv[1:6])
    data = enc.message(msg_id, [(field, enc.U32, value)], msg_type=enc.EVENT, flags=enc.UNTRACKED, seq_num=seq_num)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sent = sock.sendto(data, ("127.0.0.1", port))
    return 0 if sent == len(data) else 1


if __name__ == "__main__":
    sys.exit(main())

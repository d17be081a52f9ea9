#!/usr/bin/env python3
"""A first capture with a running headless node (orvanta6 -c -a), through its external API.

Points the simulated cameras at a folder of photos, asks for three of them, detects them, waits
until they are Ready, shoots all cameras at once, prints the path of every photo the node saved (as
its PhotoUpdated events announce them) and the number of saved photos in the node's catalogue.

    python3 tools/demo_capture.py [--server ENDPOINT] [--publisher ENDPOINT] [--photos FOLDER]
                                  [--cameras 3] [--catalogue FILE]

The endpoints default to the node's options file (apiServerEndpoint, apiPublisherEndpoint), else to
tcp://127.0.0.1:54544 and tcp://127.0.0.1:54543.

Exit status 0 when every camera's photo was saved, 1 otherwise.
"""

import argparse
import json
import os
import sqlite3
import sys
import time

import zmq

HERE = os.path.dirname(os.path.abspath(__file__))


def say(text):
    """One line of the demo, marked apart from the node's log lines that share the terminal."""
    print("[demo] " + text, flush=True)


def data_folder():
    data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, "Orvanta 6")


def option(name, default):
    """An option of the node's options file, or the default when the file or the option is missing."""
    try:
        with open(os.path.join(data_folder(), "orvanta6_options.json"), encoding="utf-8-sig") as f:
            value = json.load(f).get(name)
        return value if isinstance(value, str) and value else default
    except (OSError, ValueError, AttributeError):
        return default


class Node:
    """The node's request socket and event socket."""

    def __init__(self, server, publisher):
        self.ctx = zmq.Context()
        self.server = server
        self.req = None
        self.seq = 0
        self.sub = self.ctx.socket(zmq.SUB)
        self.sub.setsockopt(zmq.LINGER, 0)
        self.sub.setsockopt(zmq.SUBSCRIBE, b"")
        self.sub.connect(publisher)
        self.pending = []
        self._connect()

    def _connect(self):
        if self.req is not None:
            self.req.close(linger=0)
        self.req = self.ctx.socket(zmq.REQ)
        self.req.setsockopt(zmq.LINGER, 0)
        self.req.connect(self.server)

    def request(self, msg_id, timeout, **fields):
        """One request; its reply as a dict, or None when none came within the time."""
        self.seq += 1
        text = dict(msg_type="Request", msg_id=msg_id, msg_seq_num=self.seq, msg_user_id=1, **fields)
        self.req.send_string(json.dumps(text))
        if not self.req.poll(int(timeout * 1000), zmq.POLLIN):
            self._connect()  # a REQ socket without its reply cannot send again
            return None
        return json.loads(self.req.recv_string())

    def events(self, timeout):
        """The events received within the time (at least one wait)."""
        found = []
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0 or not self.sub.poll(int(left * 1000), zmq.POLLIN):
                return found
            found.append(json.loads(self.sub.recv_string()))
            while self.sub.poll(0, zmq.POLLIN):
                found.append(json.loads(self.sub.recv_string()))
            return found

    def close(self):
        self.req.close(linger=0)
        self.sub.close(linger=0)
        self.ctx.term()


def wait_for_api(node, wait):
    """Until the node answers (it may still be starting)."""
    end = time.monotonic() + wait
    while time.monotonic() < end:
        reply = node.request("SetConfig", 2.0, ConfigKey="qmdemo.started", ConfigValue=str(int(time.time())))
        if reply is not None:
            return True
    return False


def setting(node, key, value):
    reply = node.request("SetConfig", 10.0, ConfigKey=key, ConfigValue=value)
    if not reply or not reply.get("msg_result"):
        say("the node refused the setting %s = %s: %s" % (key, value, reply))
        return False
    say("set %s = %s" % (key, value))
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=option("apiServerEndpoint", "tcp://127.0.0.1:54544"))
    parser.add_argument("--publisher", default=option("apiPublisherEndpoint", "tcp://127.0.0.1:54543"))
    parser.add_argument("--photos", default=os.path.join(os.path.dirname(HERE), "resources", "demo-photos"))
    parser.add_argument("--cameras", type=int, default=3)
    parser.add_argument("--catalogue", default=os.path.join(data_folder(), "orvanta6_db.sqlite"))
    parser.add_argument("--wait", type=float, default=120.0, help="seconds to wait for the node's API")
    args = parser.parse_args()

    node = Node(args.server, args.publisher)
    try:
        say("waiting for the node's API on %s ..." % args.server)
        if not wait_for_api(node, args.wait):
            say("the node's API did not answer on %s" % args.server)
            return 1
        photos = os.path.abspath(args.photos)
        if not setting(node, "qmcamera.test_photo_path", photos):
            return 1
        if not setting(node, "qmcamera.num_test_devices", str(args.cameras)):
            return 1
        reply = node.request("DetectCameras", 10.0)
        say("detecting cameras: %s" % ("ok" if reply and reply.get("msg_result") else reply))

        ready = {}
        end = time.monotonic() + 60
        while len(ready) < args.cameras and time.monotonic() < end:
            for event in node.events(1.0):
                if event.get("msg_id") == "CameraUpdated" and "CameraStatus" in event:
                    key = event.get("CameraKey", "")
                    if event["CameraStatus"] == "Ready":
                        if key not in ready:
                            say("camera ready: %s" % key)
                        ready[key] = True
                    else:
                        ready.pop(key, None)
        if len(ready) < args.cameras:
            say("only %d of %d cameras are ready; shooting with them" % (len(ready), args.cameras))

        reply = node.request("Shoot", 60.0, CameraSelection="All")
        say("shoot all cameras: %s" % ("ok" if reply and reply.get("msg_result") else reply))

        saved = set()
        end = time.monotonic() + 60
        while len(saved) < len(ready) and time.monotonic() < end:
            for event in node.events(1.0):
                path = event.get("PhotoFilename", "")
                if event.get("msg_id") == "PhotoUpdated" and path and path not in saved:
                    saved.add(path)
                    say("saved: %s" % path)

        try:
            catalogue = sqlite3.connect("file:%s?mode=ro" % args.catalogue, uri=True, timeout=10)
            count = catalogue.execute("SELECT count(*) FROM photos WHERE is_saved = 1").fetchone()[0]
            catalogue.close()
            say("photos in the catalogue: %d (%s)" % (count, args.catalogue))
        except sqlite3.Error as error:
            say("cannot read the catalogue %s: %s" % (args.catalogue, error))

        say("The node keeps running and answering on %s; press Ctrl-C to stop it "
              "(orderly shutdown, exit status 0)." % args.server)
        return 0 if len(ready) == args.cameras and len(saved) == args.cameras else 1
    finally:
        node.close()


if __name__ == "__main__":
    sys.exit(main())

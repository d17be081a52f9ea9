"""{
    "name": "Demo capture",
    "description": "Points three simulated cameras at the demo photos, shoots them all at once and prints the path of every photo saved.",
    "ui": [
        {"name": "Shut down when done", "type": "boolean", "value": false}
    ]
}"""

# A first capture driven by a script inside the node: orvanta6 -c -r resources/scripts/demo_capture.py
#
# Points the simulated cameras at the photos in resources/demo-photos (found beside this script's
# folder), asks for three of them, detects them, waits until they are Ready (asking for the cameras'
# states, so cameras that were Ready before the script started count too), shoots all cameras at
# once and prints the path of every photo the node saved (as its PhotoUpdated events announce
# them). Run by the headless node (which passes no parameter) it then asks the node to shut down;
# run from Script Controls it does so only when "Shut down when done" is checked, so the window
# stays open.
#
# A script's top-level names are its parameters' dictionary, which its functions do not see: the
# whole demo lives in one function.


def demo_capture(shut_down):
    import json
    import os
    import sys
    import time

    import apphooks

    cameras = 3
    photos = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0]))), "demo-photos")
    numbers = {"seq": 0}

    def request(msg_id, **fields):
        """One request through the application's API; its reply as a dict (None when the node quits)."""
        numbers["seq"] += 1
        text = dict(msg_type="Request", msg_id=msg_id, msg_seq_num=numbers["seq"], **fields)
        apphooks.send_request(json.dumps(text))
        reply = apphooks.recv_reply()
        return json.loads(reply) if reply is not None else None

    def ok(reply):
        return bool(reply and reply.get("msg_result"))

    def events(seconds):
        """The events that arrive within the time."""
        found = []
        end = time.monotonic() + seconds
        while time.monotonic() < end and apphooks.check_status():
            text = apphooks.recv_event()
            if text is None:
                time.sleep(0.01)
                continue
            found.append(json.loads(text))
        return found

    print("photos: %s" % photos)
    for key, value in (("qmcamera.test_photo_path", photos), ("qmcamera.num_test_devices", str(cameras))):
        if not ok(request("SetConfig", ConfigKey=key, ConfigValue=value)):
            print("the node refused the setting %s = %s" % (key, value))
            return False
    print("detecting cameras: %s" % ("ok" if ok(request("DetectCameras")) else "failed"))

    ready = set()

    def note(key, status):
        if status == "Ready":
            if key not in ready:
                print("camera ready: %s" % key)
            ready.add(key)
        else:
            ready.discard(key)

    # Cameras that were Ready before the script started announce nothing new: ask for their states
    # first, then follow the events (and ask again now and then, in case an event came before).
    end = time.monotonic() + 60
    while len(ready) < cameras and time.monotonic() < end and apphooks.check_status():
        reply = request("GetCamera", CameraSelection="All")
        for camera in (reply or {}).get("CameraInfo", []) if ok(reply) else []:
            if "CameraStatus" in camera:
                note(camera.get("CameraKey", ""), camera["CameraStatus"])
        if len(ready) >= cameras:
            break
        for event in events(0.5):
            if event.get("msg_id") == "CameraUpdated" and "CameraStatus" in event:
                note(event.get("CameraKey", ""), event["CameraStatus"])

    print("shoot all cameras: %s" % ("ok" if ok(request("Shoot", CameraSelection="All")) else "failed"))
    saved = set()
    end = time.monotonic() + 60
    while len(saved) < len(ready) and time.monotonic() < end and apphooks.check_status():
        for event in events(0.5):
            path = event.get("PhotoFilename", "")
            if event.get("msg_id") == "PhotoUpdated" and path and path not in saved:
                saved.add(path)
                print("saved: %s" % path)

    if shut_down:
        request("Shutdown")
    return len(ready) == cameras and len(saved) == cameras


# Script Controls always passes the parameter ("1" or "0"); without it (the node's -r) the node ends.
if not demo_capture(vars().get("Shut down when done", "1") == "1"):
    raise RuntimeError("the demo capture did not save a photo from every camera")

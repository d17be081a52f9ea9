"""
{
    "name": "Timelapse",
    "description": "Shoots every camera at a fixed interval until the count is reached or the script is stopped. Shoot now takes one photo with every camera at once.",
    "ui": [
        {"name": "interval", "label": "Interval", "type": "integer", "min": 1, "max": 86400, "value": 10, "suffix": " s",
         "description": "Seconds between two shots"},
        {"name": "count", "label": "Count", "type": "integer", "min": 1, "max": 100000, "value": 100, "suffix": " shots",
         "description": "Shots before the script ends"},
        {"name": "mode", "label": "Mode", "type": "string", "ui": "list", "items": ["Interval", "Continuous"],
         "value": "Interval", "description": "Continuous shoots again as soon as the previous shot was taken"},
        {"name": "shoot_now", "label": "Shoot now", "type": "action", "value": "Shoot now"}
    ]
}
"""
# The photos are shot with the origin "api", so a script that runs for every new photo (Auto Run)
# never starts again for the photos this one takes.
#
# The parameters arrive as top-level names holding texts; the work is done in one function, which
# gets them as arguments.


def timelapse(argv, interval, count, mode):
    import json
    import time

    import apphooks

    numbers = {"seq": 0}

    def shoot():
        numbers["seq"] += 1
        request = {
            "msg_type": "Request",
            "msg_id": "Shoot",
            "msg_seq_num": numbers["seq"],
            "CameraSelection": "All",
            "PhotoOrigin": "api",
        }
        apphooks.send_request(json.dumps(request))
        reply = apphooks.recv_reply()
        if reply is None:
            return False
        answer = json.loads(reply)
        if not answer.get("msg_result"):
            print("shot %d refused: %s" % (numbers["seq"], answer.get("msg_error", reply)))
        return True

    if argv and argv[0] == "shoot_now":
        shoot()
        print("shot taken")
        return

    print("timelapse: %d shots, every %d s, mode %s" % (count, interval, mode))
    taken = 0
    next_shot = time.monotonic()
    while taken < count and apphooks.check_status():
        now = time.monotonic()
        if mode == "Continuous" or now >= next_shot:
            if not shoot():
                break
            taken += 1
            next_shot = max(next_shot + interval, now)
        else:
            time.sleep(min(0.1, next_shot - now))
    print("timelapse ended after %d shots" % taken)


def number(text, default):
    try:
        return max(1, int(text))
    except (TypeError, ValueError):
        return default


import sys  # noqa: E402

parameters = vars()
timelapse(
    sys.argv[1:],
    number(parameters.get("interval"), 10),
    number(parameters.get("count"), 100),
    parameters.get("mode", "Interval"),
)

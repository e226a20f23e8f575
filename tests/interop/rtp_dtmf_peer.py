"""RFC 2833 peer for the RTP tests, over GStreamer's own telephone-event elements.

usage: rtp_dtmf_peer.py send HOST PORT DIGITS   digits as event codes, e.g. 1,5,11
       rtp_dtmf_peer.py receive PORT SECONDS COUNT
                                                prints "ready", then one "digit N" per event,
                                                until COUNT digits came or SECONDS passed

The sender drives rtpdtmfsrc with "dtmf-event" events on its source pad (which
gst-launch-1.0 cannot send). The receiver reads the bus messages of rtpdtmfdepay.
Both end by themselves.
"""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def dtmf_event(number, start):
    s = Gst.Structure.new_empty("dtmf-event")
    s.set_value("type", 1)
    s.set_value("number", number)
    s.set_value("volume", 25)
    s.set_value("start", start)
    return Gst.Event.new_custom(Gst.EventType.CUSTOM_UPSTREAM, s)


def send(host, port, digits):
    pipeline = Gst.parse_launch(
        "rtpdtmfsrc name=src pt=101 ! udpsink host=%s port=%d sync=false" % (host, port))
    # The source makes no buffer before its first event, so the sink never prerolls:
    # waiting for the state change would only time out.
    pipeline.set_state(Gst.State.PLAYING)
    pad = pipeline.get_by_name("src").get_static_pad("src")
    time.sleep(0.3)
    for d in digits:
        pad.send_event(dtmf_event(d, True))
        time.sleep(0.2)
        pad.send_event(dtmf_event(d, False))
        time.sleep(0.15)
    time.sleep(0.5)  # the last digit's end packets
    pipeline.set_state(Gst.State.NULL)
    return 0


def receive(port, seconds, count):
    pipeline = Gst.parse_launch(
        "udpsrc port=%d reuse=false caps=\"application/x-rtp,media=(string)audio,clock-rate=(int)8000,"
        "encoding-name=(string)TELEPHONE-EVENT,payload=(int)101\" ! rtpdtmfdepay ! fakesink sync=false" % port)
    bus = pipeline.get_bus()
    pipeline.set_state(Gst.State.PLAYING)
    pipeline.get_state(5 * Gst.SECOND)
    print("ready", flush=True)
    end = time.monotonic() + seconds
    seen = 0
    while time.monotonic() < end and seen < count:
        msg = bus.timed_pop_filtered(100 * Gst.MSECOND, Gst.MessageType.ELEMENT | Gst.MessageType.ERROR)
        if msg is None:
            continue
        if msg.type == Gst.MessageType.ERROR:
            print("error", msg.parse_error()[0].message, flush=True)
            break
        s = msg.get_structure()
        if s is not None and s.get_name() == "dtmf-event":
            ok, start = s.get_boolean("start")
            if not ok or start:
                print("digit", s.get_int("number")[1], flush=True)
                seen += 1
    pipeline.set_state(Gst.State.NULL)
    return 0


def main():
    Gst.init(None)
    if sys.argv[1] == "send":
        return send(sys.argv[2], int(sys.argv[3]), [int(d) for d in sys.argv[4].split(",") if d])
    return receive(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))


if __name__ == "__main__":
    sys.exit(main())

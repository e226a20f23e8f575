#!/usr/bin/python3
"""The reference of bench_webrtc: the AI peer's pipe-to-WebRTC job done with aiortc.

    aiortc_bridge.py --port P --ca CA --sessions N --pt 8|107 [--key standin:load]

For each session it sets a call up with the Realtime stand-in the way the server's peer
does (its offer, its STUN requests, DTLS client, the channel "KezVoIP-Channel"), using
the stand-in's own smoke-test client built on aiortc. The caller's RTP comes in on a
local UDP socket (A-law, 20 ms), is decoded and handed to aiortc, which encodes it for the
negotiated codec and sends it over SRTP; what the service sends is decoded by aiortc,
encoded to A-law and sent back to the address the caller's packets came from.

Prints "session <i> feed <port> rtc <port>" per session, then "ready"; runs until its
standard input closes, then hangs every call up. All in one process and one thread."""

import argparse
import asyncio
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)
import audioop  # noqa: E402  (deprecated, still in Debian's Python 3.11)
import fractions
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))

import realtime_stand_in_smoke as smoke  # noqa: E402  (the stand-in's aiortc client)


def make_feed_track():
    import av
    from aiortc import MediaStreamTrack

    class FeedTrack(MediaStreamTrack):
        """The caller's audio as aiortc pulls it: one 20 ms frame per received packet."""

        kind = "audio"

        def __init__(self):
            super().__init__()
            self.queue = asyncio.Queue(maxsize=50)
            self.pts = 0

        def feed(self, pcm):
            if self.queue.full():
                self.queue.get_nowait()
            self.queue.put_nowait(pcm)

        async def recv(self):
            pcm = await self.queue.get()
            n = len(pcm) // 2
            frame = av.AudioFrame(format="s16", layout="mono", samples=n)
            frame.planes[0].update(pcm)
            frame.pts = self.pts
            frame.sample_rate = 8000
            frame.time_base = fractions.Fraction(1, 8000)
            self.pts += n
            return frame

    return FeedTrack


class Feed(asyncio.DatagramProtocol):
    def __init__(self, track):
        self.track = track
        self.transport = None
        self.caller = None
        self.seq = 0
        self.ts = 0
        self.fed = 0
        self.sent_back = 0
        self.samples_back = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.caller = addr
        if len(data) > 12 and data[0] & 0xC0 == 0x80 and data[1] & 0x7F == 8:
            self.fed += 1
            self.track.feed(audioop.alaw2lin(data[12:], 2))

    def send_back(self, pcm8k):
        if self.caller is None:
            return
        header = struct.pack("!BBHII", 0x80, 8, self.seq & 0xFFFF, self.ts & 0xFFFFFFFF, 0x5EED)
        self.seq += 1
        self.ts += len(pcm8k) // 2
        self.sent_back += 1
        self.samples_back += len(pcm8k) // 2
        self.transport.sendto(header + audioop.lin2alaw(pcm8k, 2), self.caller)


async def listen(track, feed):
    try:
        while True:
            frame = await track.recv()
            pcm = frame.to_ndarray().reshape(-1, len(frame.layout.channels))[:, 0]
            step = max(1, frame.sample_rate // 8000)
            feed.send_back(pcm[::step].astype("<i2").tobytes())
    except Exception:
        pass


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--sessions", type=int, default=1)
    p.add_argument("--pt", type=int, default=8)
    p.add_argument("--key", default="standin:load")
    args = p.parse_args()
    Client = smoke.make_client_classes()
    FeedTrack = make_feed_track()
    https = smoke.Https(args.port, args.ca)
    loop = asyncio.get_running_loop()
    calls = []
    for i in range(args.sessions):
        client = Client()
        track = FeedTrack()
        client.pc.getTransceivers()[0].sender.replaceTrack(track)
        transport, feed = await loop.create_datagram_endpoint(lambda: Feed(track), local_addr=("127.0.0.1", 0))
        # The smoke client keeps what it hears for its checks; here the bridge alone reads it.
        client.pc.remove_all_listeners("track")
        client.pc.on("track", lambda t, feed=feed: asyncio.ensure_future(listen(t, feed)))
        offer = await client.offer(args.pt)
        st, _, headers, body = await loop.run_in_executor(None, lambda: https.create(offer, smoke.setup_doc(), args.key))
        if st != 201:
            print("failed set-up %d" % st, flush=True)
            return 1
        await client.accept(body.decode())
        await asyncio.wait_for(client.channel_open.wait(), 30)
        gatherer = client.pc.getTransceivers()[0]._transport.transport.iceGatherer
        rtc = gatherer.getLocalCandidates()[0].port
        print("session %d feed %d rtc %d" % (i, transport.get_extra_info("sockname")[1], rtc), flush=True)
        calls.append((client, headers.get("location"), transport, feed))
    print("ready", flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    for i, (client, location, transport, feed) in enumerate(calls):
        print("session %d fed %d sent back %d (%d samples)" % (i, feed.fed, feed.sent_back, feed.samples_back), flush=True)
        await smoke.hang_up(https, location, args.key)
        await client.close()
        transport.close()
    return 0


if __name__ == "__main__":
    import logging

    logging.basicConfig(level=logging.ERROR)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    sys.exit(asyncio.run(main()))

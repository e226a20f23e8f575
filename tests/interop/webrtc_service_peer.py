"""The service's side of one AI peer's WebRTC connection, played by aiortc on loopback.

It takes the roles the Realtime service takes: ICE controlling (it nominates and sends the
SCTP INIT), DTLS server (the client is always the DTLS client), host candidates on
127.0.0.1. It answers the offer read from standard input (up to a line "END"), plays a
tone, echoes data-channel text, and measures the tone it hears.

usage: webrtc_service_peer.py [--tone HZ] [--opus-pt N] [--bad-fingerprint]
Output lines: "answer-begin", the answer, "answer-end", then "channel-open LABEL STREAM",
"text MESSAGE", "heard HZ FRAMES", "state STATE". Closing standard input ends it.
"""
import argparse
import asyncio
import fractions
import re
import sys
import time

import numpy

import aioice.ice

# aioice leaves 127.0.0.1 out of its host addresses; everything here is loopback.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from av import AudioFrame  # noqa: E402

RATE = 48000
FRAME = 960


def say(*words):
    print(*words, flush=True)


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self, hz):
        super().__init__()
        self.hz = hz
        self.sent = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        wait = self.start + self.sent / RATE - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        t = numpy.arange(self.sent, self.sent + FRAME)
        samples = (numpy.sin(2 * numpy.pi * self.hz * t / RATE) * 8000).astype(numpy.int16)
        frame = AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.sent
        frame.time_base = fractions.Fraction(1, RATE)
        self.sent += FRAME
        return frame


async def listen(track):
    """Skips the start, then measures the strongest frequency over one second."""
    skipped, samples, frames = 0, [], 0
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        pcm = frame.to_ndarray().reshape(-1)
        if frame.layout.name == "stereo":
            pcm = pcm[::2]
        if skipped < 10:
            skipped += 1
            continue
        samples.append(pcm.astype(numpy.float64))
        frames += 1
        heard = sum(len(s) for s in samples)
        if heard >= frame.sample_rate:
            x = numpy.concatenate(samples)[: frame.sample_rate]
            spectrum = numpy.abs(numpy.fft.rfft(x * numpy.hanning(len(x))))
            spectrum[:20] = 0
            hz = numpy.argmax(spectrum) * frame.sample_rate / len(x)
            say("heard %.1f %d" % (hz, frames))
            samples, frames = [], 0


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tone", type=float, default=440.0)
    parser.add_argument("--opus-pt", type=int, default=0)
    parser.add_argument("--bad-fingerprint", action="store_true")
    args = parser.parse_args()

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    lines = []
    while True:
        line = (await reader.readline()).decode()
        if not line or line.strip() == "END":
            break
        lines.append(line.rstrip("\r\n"))
    offer = "\r\n".join(lines) + "\r\n"
    if args.opus_pt:
        # As if the offer had named Opus with another number: the answer and the audio use it.
        offer = re.sub(r"(m=audio \d+ \S+) 107", r"\1 %d" % args.opus_pt, offer)
        offer = offer.replace("a=rtpmap:107 ", "a=rtpmap:%d " % args.opus_pt)

    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

    @pc.on("datachannel")
    def on_datachannel(channel):
        say("channel-open %s %s" % (channel.label, channel.id))

        @channel.on("message")
        def on_message(message):
            say("text %s" % message)
            channel.send("echo:" + message)

        channel.send("hello from service")

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(listen(track))

    @pc.on("connectionstatechange")
    def on_state():
        say("state %s" % pc.connectionState)

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    pc.addTrack(Tone(args.tone))
    # The service's roles.
    for transceiver in pc.getTransceivers():
        dtls = transceiver.receiver.transport
        dtls._set_role("server")
        ice = dtls.transport
        ice._connection.ice_controlling = True
        ice._role_set = True
    answer = await pc.createAnswer()
    await pc.setLocalDescription(answer)
    sdp = pc.localDescription.sdp
    if args.bad_fingerprint:
        sdp = re.sub(r"a=fingerprint:sha-256 ([0-9A-F]{2})", lambda m: "a=fingerprint:sha-256 %02X" % (int(m.group(1), 16) ^ 1), sdp)
    say("answer-begin")
    for line in sdp.splitlines():
        say(line)
    say("answer-end")

    while await reader.readline():
        pass
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())

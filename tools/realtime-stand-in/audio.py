"""Audio of the stand-in: what it sends (a tone or espeak-ng speech, encoded once per codec
and replayed packet by packet) and what it hears (decoded, written to a WAV file and
measured: RMS, dominant frequency, and the energy that drives its voice detection)."""

import audioop
import math
import struct
import wave

import numpy as np
from aiortc.codecs._opus import ffi, lib

PACKET_SECONDS = 0.02

# encoding name (lower case) -> (RTP clock rate, samples per 20 ms packet)
CODECS = {"opus": (48000, 960), "pcmu": (8000, 160), "pcma": (8000, 160)}


def tone_pcm(hz, rate, seconds, amplitude=0.3):
    n = int(rate * seconds)
    t = np.arange(n) / rate
    return (np.sin(2 * math.pi * hz * t) * amplitude * 32767).astype("<i2").tobytes()


def read_wav_mono(path):
    """Returns (16-bit mono PCM, rate) of a WAV file such as espeak-ng writes."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError("%s: expected 16-bit samples" % path)
        pcm = w.readframes(w.getnframes())
        if w.getnchannels() == 2:
            pcm = audioop.tomono(pcm, 2, 0.5, 0.5)
        return pcm, w.getframerate()


class OpusEncoder:
    def __init__(self):
        err = ffi.new("int *")
        self.enc = lib.opus_encoder_create(48000, 1, lib.OPUS_APPLICATION_VOIP, err)
        if err[0] != lib.OPUS_OK:
            raise RuntimeError("opus_encoder_create failed")
        self.out = ffi.new("unsigned char[]", 1500)

    def __del__(self):
        if getattr(self, "enc", None):
            lib.opus_encoder_destroy(self.enc)

    def encode(self, pcm):
        n = lib.opus_encode(self.enc, ffi.cast("int16_t *", ffi.from_buffer(pcm)), len(pcm) // 2, self.out, 1500)
        if n <= 0:
            raise RuntimeError("opus_encode failed")
        return bytes(ffi.buffer(self.out, n))


class OpusDecoder:
    """Mono at 48 kHz, any Opus frame length up to 120 ms."""

    MAX = 5760

    def __init__(self):
        err = ffi.new("int *")
        self.dec = lib.opus_decoder_create(48000, 1, err)
        if err[0] != lib.OPUS_OK:
            raise RuntimeError("opus_decoder_create failed")
        self.pcm = ffi.new("int16_t[]", self.MAX)

    def __del__(self):
        if getattr(self, "dec", None):
            lib.opus_decoder_destroy(self.dec)

    def decode(self, payload):
        n = lib.opus_decode(self.dec, payload, len(payload), self.pcm, self.MAX, 0)
        if n <= 0:
            return None
        return bytes(ffi.buffer(self.pcm, n * 2))


def make_decoder(encoding):
    """A function from an RTP payload to 16-bit PCM at the codec's rate (None when the
    payload does not decode)."""
    if encoding == "opus":
        return OpusDecoder().decode
    if encoding == "pcmu":
        return lambda p: audioop.ulaw2lin(p, 2) if p else None
    if encoding == "pcma":
        return lambda p: audioop.alaw2lin(p, 2) if p else None
    raise ValueError(encoding)


def encode_packets(encoding, pcm, rate):
    """Cuts PCM at `rate` into 20 ms packets of the codec; returns the payloads."""
    clock, spp = CODECS[encoding]
    if rate != clock:
        pcm, _ = audioop.ratecv(pcm, 2, 1, rate, clock, None)
    step = spp * 2
    if len(pcm) % step:
        pcm += bytes(step - len(pcm) % step)
    enc = OpusEncoder() if encoding == "opus" else None
    out = []
    for i in range(0, len(pcm), step):
        frame = pcm[i : i + step]
        if encoding == "opus":
            out.append(enc.encode(frame))
        elif encoding == "pcmu":
            out.append(audioop.lin2ulaw(frame, 2))
        else:
            out.append(audioop.lin2alaw(frame, 2))
    return out


class Sounds:
    """Encoded packets of each sound, made on first use and shared by every call."""

    def __init__(self, speech_path):
        self.speech_path = speech_path
        self.cache = {}

    def packets(self, encoding, sound):
        """`sound` is ("tone", hz) or ("speech",)."""
        key = (encoding, sound)
        if key not in self.cache:
            if sound[0] == "tone":
                rate = CODECS[encoding][0]
                pcm = tone_pcm(sound[1], rate, 1.0)
            else:
                pcm, rate = read_wav_mono(self.speech_path)
            self.cache[key] = encode_packets(encoding, pcm, rate)
        return self.cache[key]


def rtp_payload(packet):
    """The payload of an RTP packet (CSRCs, extension and padding removed), or None."""
    if len(packet) < 12 or packet[0] >> 6 != 2:
        return None
    cc = packet[0] & 0x0F
    pos = 12 + 4 * cc
    end = len(packet)
    if packet[0] & 0x10:
        if pos + 4 > end:
            return None
        pos += 4 + 4 * struct.unpack_from("!H", packet, pos + 2)[0]
    if packet[0] & 0x20:
        if end <= pos:
            return None
        end -= packet[-1]
    if end <= pos:
        return None
    return packet[pos:end]


class HeardAudio:
    """What one call hears: written to a WAV file and measured as it arrives."""

    LOUD = 300  # frame RMS above this counts as speech (about -40 dBFS)
    START_FRAMES = 10  # 200 ms of loud frames start speech
    STOP_FRAMES = 25  # 500 ms of quiet frames end it

    def __init__(self, path, rate):
        self.path = path
        self.rate = rate
        self.wav = wave.open(path, "wb")
        self.wav.setnchannels(1)
        self.wav.setsampwidth(2)
        self.wav.setframerate(rate)
        self.samples = 0
        self.sum_sq = 0.0
        self.active_samples = 0
        self.active_sum_sq = 0.0
        self.block = rate // 2  # 2 Hz bins
        self.window = np.hanning(self.block)
        self.spectrum = np.zeros(self.block // 2 + 1)
        self.pending = np.zeros(0, dtype=np.int16)
        self.frame = int(rate * PACKET_SECONDS)
        self.frame_rest = np.zeros(0, dtype=np.int16)
        self.speaking = False
        self.run = 0  # loud frames while quiet, quiet frames while speaking
        self.run_start = 0

    def feed(self, pcm):
        """Adds decoded audio; returns the voice events it causes as (name, ms)."""
        if self.wav is not None:
            self.wav.writeframes(pcm)
        x = np.frombuffer(pcm, dtype="<i2")
        xf = x.astype(np.float64)
        self.sum_sq += float(np.dot(xf, xf))
        self.pending = np.concatenate([self.pending, x])
        while len(self.pending) >= self.block:
            self._add_block(self.pending[: self.block])
            self.pending = self.pending[self.block :]
        events = []
        frames = np.concatenate([self.frame_rest, x])
        pos = self.samples - len(self.frame_rest)
        n = len(frames) // self.frame
        for i in range(n):
            f = frames[i * self.frame : (i + 1) * self.frame].astype(np.float64)
            energy = float(np.dot(f, f))
            loud = math.sqrt(energy / self.frame) > self.LOUD
            if loud:
                self.active_samples += self.frame
                self.active_sum_sq += energy
            at = pos + i * self.frame
            events += self._vad(loud, at)
        self.frame_rest = frames[n * self.frame :]
        self.samples += len(x)
        return events

    def _vad(self, loud, at):
        if loud != self.speaking:
            if self.run == 0:
                self.run_start = at
            self.run += 1
            needed = self.START_FRAMES if not self.speaking else self.STOP_FRAMES
            if self.run >= needed:
                self.speaking = loud
                self.run = 0
                return [("speech_started" if loud else "speech_stopped", self.run_start * 1000 // self.rate)]
        else:
            self.run = 0
        return []

    def silence_gap(self):
        """The sender stopped sending while speaking: that ends the speech."""
        if self.speaking:
            self.speaking = False
            self.run = 0
            return [("speech_stopped", self.samples * 1000 // self.rate)]
        return []

    def _add_block(self, x):
        spec = np.fft.rfft(x.astype(np.float64) * self.window[: len(x)], n=self.block)
        self.spectrum += np.abs(spec) ** 2

    def figures(self):
        spectrum = self.spectrum.copy()
        if len(self.pending):
            spec = np.fft.rfft(self.pending.astype(np.float64) * self.window[: len(self.pending)], n=self.block)
            spectrum += np.abs(spec) ** 2
        low = int(20 * self.block / self.rate) + 1  # ignore DC and rumble below 20 Hz
        freq = None
        if spectrum[low:].max(initial=0) > 0:
            freq = round(float((np.argmax(spectrum[low:]) + low) * self.rate / self.block), 1)
        return {
            "rate": self.rate,
            "seconds": round(self.samples / self.rate, 3),
            "rms": round(math.sqrt(self.sum_sq / self.samples), 1) if self.samples else 0.0,
            "rms_active": round(math.sqrt(self.active_sum_sq / self.active_samples), 1) if self.active_samples else 0.0,
            "active_seconds": round(self.active_samples / self.rate, 3),
            "frequency": freq,
        }

    def close(self):
        if self.wav is not None:
            self.wav.close()
            self.wav = None

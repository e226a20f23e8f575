"""One Realtime call on the service side: an aiortc peer that answers the client's offer,
checks what the client puts on the wire (STUN, the data-channel open, events, RTP), plays
the service's side of the event protocol and measures what it hears."""

import array
import asyncio
import binascii
import hashlib
import hmac
import os
import resource
import secrets
import struct
import time
from collections import Counter

import pylibsrtp
from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription

import audio
import scenarios as sc
from checks import CHANNEL_LABEL, CHANNEL_OPEN, CHANNEL_STREAM, CheckError, check_client_event
from records import dumps

STUN_COOKIE = b"\x21\x12\xa4\x42"
PPID_DCEP, PPID_TEXT = 50, 51
USAGE = {"total_tokens": 150, "input_tokens": 100, "output_tokens": 50}
TRANSCRIPT = "This is the stand-in transcript."
MAX_SSRCS = 32
MAX_ARRIVALS = 180000  # one hour of 20 ms packets
MAX_WAITING_RESPONSES = 4
MAX_VIOLATIONS = 64


def new_id(prefix):
    return "%s_%s" % (prefix, secrets.token_hex(10))


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return {"user": round(r.ru_utime, 3), "system": round(r.ru_stime, 3)}


class IdleAudioTrack(MediaStreamTrack):
    """Keeps the answer's audio sendrecv while the stand-in writes its own RTP packets."""

    kind = "audio"

    async def recv(self):
        await asyncio.Future()


class CountingSrtp:
    """Counts packets that do not unprotect; the client must never send one."""

    def __init__(self, inner, call):
        self.inner = inner
        self.call = call

    def unprotect(self, data):
        return self._counted(self.inner.unprotect, data)

    def unprotect_rtcp(self, data):
        return self._counted(self.inner.unprotect_rtcp, data)

    def _counted(self, unprotect, data):
        try:
            return unprotect(data)
        except pylibsrtp.Error:
            self.call.srtp_failures += 1
            raise

    def __getattr__(self, name):
        return getattr(self.inner, name)


class LoadTicker:
    """One 20 ms clock for every call of the load scenario in this process."""

    def __init__(self):
        self.calls = set()
        self.task = None

    def add(self, call):
        self.calls.add(call)
        if self.task is None or self.task.done():
            self.task = asyncio.ensure_future(self._run())

    def discard(self, call):
        self.calls.discard(call)

    async def _run(self):
        loop = asyncio.get_running_loop()
        due = loop.time()
        while self.calls:
            due += audio.PACKET_SECONDS
            for call in list(self.calls):
                call.load_tick()
            now = loop.time()
            if now > due + 0.2:
                due = now  # fell far behind: carry on from now rather than burst
            await asyncio.sleep(max(0.0, due - now))


class PeerHost:
    """The calls of one process."""

    def __init__(self, records, sounds, out_dir, idle_seconds):
        self.records = records
        self.sounds = sounds
        self.out_dir = out_dir
        self.idle_seconds = idle_seconds
        self.calls = {}
        self.load = LoadTicker()
        self.on_ended = None

    async def open(self, call_id, offer_sdp, offer, session, scenarios):
        call = Call(self, call_id, offer, session, scenarios)
        self.calls[call_id] = call
        try:
            return await call.start(offer_sdp)
        except Exception:
            await call.close("the peer could not be set up")
            raise

    async def hangup(self, call_id):
        call = self.calls.get(call_id)
        if call is None:
            return False
        await call.close("hang-up")
        return True

    def ended(self, call):
        self.calls.pop(call.id, None)
        if self.on_ended:
            self.on_ended(call.id)

    async def close_all(self):
        calls = list(self.calls.values())
        if calls:
            await asyncio.gather(*(c.close("the stand-in stops") for c in calls), return_exceptions=True)


class Call:
    def __init__(self, host, call_id, offer, session, scenarios):
        self.host = host
        self.id = call_id
        self.offer = offer
        self.session = session
        self.sc = scenarios
        self.records = host.records
        self.load = "load" in scenarios
        self.pc = None
        self.dtls = None
        self.channel = None
        self.closed = False
        self.tasks = set()
        self.violations = Counter()
        self.started = time.monotonic()
        self.last_rx = None
        self.last_rtp = None
        self.connected = False
        self.session_id = new_id("sess")
        self.update_ids = set()
        self.pending_text = None
        self.pending_tool = None
        self.response_lock = asyncio.Lock()
        self.responses_waiting = 0
        self.heard = None
        self.decode = None
        self.encoding = None
        self.pt = None
        # what the client sends
        self.rx_packets = 0
        self.rx_bytes = 0
        self.rx_rtcp = 0
        self.rx_pts = Counter()
        self.rx_ssrcs = Counter()
        self.rx_first_seq = None
        self.rx_ext_seq = None
        self.rx_undecodable = 0
        self.srtp_failures = 0
        self.arrivals = array.array("d")
        self.arrival_seqs = array.array("H")
        # what the stand-in sends
        self.tx_ssrc = None
        self.tx_seq = secrets.randbits(16)
        self.tx_ts_origin = secrets.randbits(32)
        self.tx_packets = 0
        self.tx_marker = True
        self.tx_index = 0
        self.fast = None
        self.load_packets = None

    # -- records ---------------------------------------------------------------------

    def record(self, kind, **fields):
        self.records.write(kind, call=self.id, **fields)

    def violation(self, what):
        """Something the client must never send. Each distinct one is recorded when first
        seen; the counts go into the call's last record."""
        if what not in self.violations and len(self.violations) >= MAX_VIOLATIONS:
            what = "more kinds of violation"
        self.violations[what] += 1
        if self.violations[what] == 1:
            self.record("violation", what=what)

    def spawn(self, coro):
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self._task_done)
        return task

    def _task_done(self, task):
        self.tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            self.record("error", what="%s: %s" % (type(task.exception()).__name__, task.exception()))

    # -- set-up ----------------------------------------------------------------------

    async def start(self, offer_sdp):
        sdp = offer_sdp
        if "opus-pt" in self.sc and self.offer.payload_type == 107:
            n = self.sc["opus-pt"]
            sdp = sdp.replace("RTP/AVP 107\r\n", "RTP/AVP %d\r\n" % n).replace("a=rtpmap:107 ", "a=rtpmap:%d " % n)
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.pc = pc
        pc.addTrack(IdleAudioTrack())
        pc.on("datachannel", self._on_datachannel)
        pc.on("connectionstatechange", self._on_connection_state)
        pc.on("iceconnectionstatechange", self._on_ice_state)
        await pc.setRemoteDescription(RTCSessionDescription(sdp, "offer"))
        # The client is always the DTLS client and only answers ICE checks and listens
        # for the SCTP association: the stand-in must be DTLS server, ICE controlling
        # (so it nominates) and, as aiortc derives it from the ICE role, the SCTP client.
        transports = {t._transport for t in pc.getTransceivers()}
        if pc.sctp is not None:
            transports.add(pc.sctp.transport)
            self._watch_sctp(pc.sctp)
        for dtls in transports:
            dtls._set_role("server")
            dtls.transport._connection.ice_controlling = True
        answer = await pc.createAnswer()
        await pc.setLocalDescription(answer)
        transceiver = pc.getTransceivers()[0]
        self.dtls = transceiver._transport
        codec = transceiver._codecs[0]
        self.encoding = codec.mimeType.split("/", 1)[1].lower()
        self.pt = codec.payloadType
        self.tx_ssrc = transceiver.sender._ssrc
        connection = self.dtls.transport._connection
        for protocol in connection._protocols:
            self._watch_stun(protocol, connection)
        self.dtls.on("statechange", self._on_dtls_state)
        self.dtls._handle_rtp_data = self._on_rtp
        rtcp = self.dtls._handle_rtcp_data

        async def on_rtcp(data):
            self.rx_rtcp += 1
            await rtcp(data)

        self.dtls._handle_rtcp_data = on_rtcp
        if not self.load:
            self.decode = audio.make_decoder(self.encoding)
        self.spawn(self._watchdog())
        self.record(
            "peer",
            state="answered",
            encoding=self.encoding,
            payload_type=self.pt,
            local=[list(p.transport.get_extra_info("sockname")[:2]) for p in connection._protocols],
        )
        return self._edit_answer(pc.localDescription.sdp)

    def _edit_answer(self, sdp):
        lines = sdp.split("\r\n")
        if lines and lines[-1] == "":
            lines.pop()
        if "no-audio" in self.sc:
            out, skipping, audio_mid = [], False, None
            for line in lines:
                if line.startswith("m="):
                    skipping = line.startswith("m=audio")
                if skipping and line.startswith("a=mid:"):
                    audio_mid = line[6:]
                if not skipping:
                    out.append(line)
            if audio_mid is not None:
                out = [
                    " ".join(w for w in l.split(" ") if w != audio_mid) if l.startswith("a=group:BUNDLE") else l
                    for l in out
                ]
            lines = out
        if "no-ice" in self.sc:
            lines = [l for l in lines if not l.startswith(("a=ice-ufrag:", "a=ice-pwd:"))]
        if "no-candidates" in self.sc:
            lines = [l for l in lines if not l.startswith(("a=candidate:", "a=end-of-candidates"))]
        if "bad-fingerprint" in self.sc:
            flip = str.maketrans("0123456789ABCDEFabcdef", "FEDCBA9876543210543210")
            lines = [
                (l.split(" ", 1)[0] + " " + l.split(" ", 1)[1].translate(flip)) if l.startswith("a=fingerprint:") else l
                for l in lines
            ]
        return "\r\n".join(lines) + "\r\n"

    # -- STUN -----------------------------------------------------------------------

    def _watch_stun(self, protocol, connection):
        passed_on = protocol.datagram_received

        def datagram_received(data, addr):
            if not data:
                return
            self.last_rx = time.monotonic()
            if self.fast is not None and 127 < data[0] < 192:
                self._fast_rtp(data)
                return
            if data and data[0] < 4:
                if not self._stun_ok(data, addr, protocol, connection):
                    return
            passed_on(data, addr)

        protocol.datagram_received = datagram_received
        send_stun = protocol.send_stun

        def send_if_open(message, addr):
            # aioice retransmits a pending check from a timer even after the socket
            # closed with the call; that send goes nowhere.
            if protocol.transport is not None and not protocol.transport.is_closing():
                send_stun(message, addr)

        protocol.send_stun = send_if_open

    def _stun_ok(self, data, addr, protocol, connection):
        """The client's STUN messages as it writes them: a Binding Request with USERNAME,
        USE-CANDIDATE, MESSAGE-INTEGRITY and FINGERPRINT; a Binding Success Response with
        XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT; a Binding Error Response
        with ERROR-CODE. Anything else is refused before aioice sees it."""
        if "silent" in self.sc:
            return False
        if len(data) < 20 or data[4:8] != STUN_COOKIE:
            self.violation("a datagram with a STUN first byte that is no STUN message")
            return False
        kind, length = struct.unpack_from("!HH", data)
        if length + 20 != len(data) or length % 4:
            self.violation("STUN length field %d for a datagram of %d bytes" % (length, len(data)))
            return False
        attrs = []
        pos = 20
        while pos < len(data):
            if pos + 4 > len(data):
                self.violation("STUN attribute header cut short")
                return False
            t, n = struct.unpack_from("!HH", data, pos)
            pad = (4 - n % 4) % 4
            if pos + 4 + n + pad > len(data):
                self.violation("STUN attribute 0x%04x runs past the message" % t)
                return False
            if any(data[pos + 4 + n : pos + 4 + n + pad]):
                self.violation("STUN attribute 0x%04x is not padded with zeros" % t)
                return False
            attrs.append((t, pos, data[pos + 4 : pos + 4 + n]))
            pos += 4 + n + pad
        types = [a[0] for a in attrs]
        names = ["0x%04x" % t for t in types]

        def integrity_ok(i, key):
            at = attrs[i][1]
            head = data[:2] + struct.pack("!H", at - 20 + 24) + data[4:at]
            return hmac.compare_digest(hmac.new(key.encode(), head, hashlib.sha1).digest(), attrs[i][2])

        def fingerprint_ok(i):
            at = attrs[i][1]
            head = data[:2] + struct.pack("!H", at - 20 + 8) + data[4:at]
            return attrs[i][2] == struct.pack("!I", binascii.crc32(head) ^ 0x5354554E)

        if kind == 0x0001:
            if types != [0x0006, 0x0025, 0x0008, 0x8028]:
                self.violation("Binding Request attributes %s, not USERNAME, USE-CANDIDATE, MESSAGE-INTEGRITY, FINGERPRINT" % names)
                return False
            want = "%s:%s" % (connection.local_username, self.offer.ufrag)
            if attrs[0][2] != want.encode():
                self.violation("Binding Request USERNAME %r, not %r" % (attrs[0][2][:64], want))
                return False
            if attrs[1][2]:
                self.violation("USE-CANDIDATE with a value")
                return False
            if not integrity_ok(2, connection.local_password):
                self.violation("Binding Request MESSAGE-INTEGRITY does not verify with the stand-in's password")
                return False
            if not fingerprint_ok(3):
                self.violation("Binding Request FINGERPRINT is wrong")
                return False
            return True
        if kind == 0x0101:
            if types != [0x0020, 0x0008, 0x8028]:
                what = "Binding Success Response attributes %s, not XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT"
                self.violation(what % names)
                return False
            value = attrs[0][2]
            local = protocol.transport.get_extra_info("sockname")
            if len(value) != 8 or value[:2] != b"\x00\x01":
                self.violation("XOR-MAPPED-ADDRESS is not an IPv4 address")
                return False
            port = struct.unpack_from("!H", value, 2)[0] ^ 0x2112
            ip = ".".join(str(b ^ c) for b, c in zip(value[4:8], STUN_COOKIE))
            if (ip, port) != (local[0], local[1]):
                self.violation("XOR-MAPPED-ADDRESS %s:%d is not the stand-in's %s:%d" % (ip, port, local[0], local[1]))
                return False
            if not integrity_ok(1, self.offer.pwd):
                self.violation("Binding Success Response MESSAGE-INTEGRITY does not verify with the client's password")
                return False
            if not fingerprint_ok(2):
                self.violation("Binding Success Response FINGERPRINT is wrong")
                return False
            return True
        if kind == 0x0111:
            # The client answers a request it cannot match with 500; that is the
            # stand-in's fault or a client reading the answer wrongly, worth a record.
            self.record("stun-error-response", attributes=names)
            return True
        self.violation("STUN message type 0x%04x" % kind)
        return False

    # -- data channel ----------------------------------------------------------------

    def _watch_sctp(self, sctp):
        passed_on = sctp._data_channel_receive
        opened = []

        async def data_channel_receive(stream_id, pp_id, data):
            if pp_id == PPID_DCEP:
                if data[:1] != b"\x03":
                    what = "DCEP message type %s on stream %d (the stand-in opens no channel)"
                    self.violation(what % (data[:1].hex(), stream_id))
                    return
                if opened:
                    self.violation("a second DATA_CHANNEL_OPEN")
                    return
                if data != CHANNEL_OPEN:
                    what = "DATA_CHANNEL_OPEN bytes %s, not the reliable ordered %s channel"
                    self.violation(what % (data[:64].hex(), CHANNEL_LABEL))
                    return
                if stream_id != CHANNEL_STREAM:
                    self.violation("DATA_CHANNEL_OPEN on stream %d, not %d" % (stream_id, CHANNEL_STREAM))
                    return
                opened.append(stream_id)
            elif pp_id == PPID_TEXT:
                if stream_id not in opened:
                    self.violation("text on stream %d, where no channel is open" % stream_id)
                    return
                if b"\x00" in data:
                    self.violation("text with a NUL byte")
                    return
                try:
                    data.decode("utf-8")
                except UnicodeDecodeError:
                    self.violation("text that is not UTF-8")
                    return
            else:
                self.violation("data-channel message with PPID %d" % pp_id)
                return
            await passed_on(stream_id, pp_id, data)

        sctp._data_channel_receive = data_channel_receive

    def _on_datachannel(self, channel):
        self.channel = channel
        channel.on("message", self._on_message)
        channel.on("close", lambda: self.record("peer", state="channel:closed"))
        self.record("peer", state="channel:open", label=channel.label, stream=channel.id)
        if "drop-after" in self.sc:
            self.spawn(self._drop_after(self.sc["drop-after"]))
        if "no-session-created" not in self.sc:
            created = {"type": "session.created", "event_id": new_id("event"), "session": self._session_object()}
            if "event-upper" in self.sc:
                created["type"] = "SESSION.CREATED"
            self.send_event([created] if "event-array" in self.sc else created)
        if "event-error" in self.sc:
            self.emit_error("stand_in_error", "Stand-in error event", param="stand_in_param")
        if "event-error-no-object" in self.sc:
            self.emit("error")
            self.emit("error", error=None)
        if "event-not-json" in self.sc:
            self.send_text("stand-in text that is not JSON {")
        if "event-no-type" in self.sc:
            self.send_event({"event_id": new_id("event"), "session": {"id": self.session_id}})
        if "large-event" in self.sc:
            self.send_text(self._large_event(self.sc["large-event"]))

    def _large_event(self, size):
        ev = {
            "type": "response.output_audio_transcript.done",
            "event_id": new_id("event"),
            "response_id": "resp_large",
            "item_id": "item_large",
            "output_index": 0,
            "content_index": 0,
            "transcript": "",
        }
        base = len(dumps(ev).encode())
        ev["transcript"] = ("0123456789" * (size // 10 + 1))[: max(0, size - base)]
        return dumps(ev)

    def send_event(self, obj):
        self.send_text(dumps(obj))

    def emit(self, kind, **fields):
        """An event of the service: its type, a fresh event id, then the fields."""
        self.send_event(dict({"type": kind, "event_id": new_id("event")}, **fields))

    def emit_error(self, code, message, param=None, event_id=None):
        error = {"type": "invalid_request_error", "code": code, "message": message, "param": param}
        self.emit("error", error=dict(error, event_id=event_id))

    def send_text(self, text):
        sent = self.channel is not None and self.channel.readyState == "open" and not self.closed
        self.record("dc", dir="out", text=text, **({} if sent else {"dropped": True}))
        if sent:
            self.channel.send(text)

    def _refuse(self, e, event=None):
        self.violation(e.message)
        event_id = event.get("event_id") if isinstance(event, dict) else None
        self.emit_error("stand_in_check", e.message, param=e.param, event_id=event_id)

    def _on_message(self, message):
        # This runs inside aiortc's SCTP receive path: a fault here must cost one event,
        # not the call's data channel.
        try:
            self._handle_message(message)
        except Exception as e:
            self.record("error", what="handling %r: %s: %s" % (message[:200], type(e).__name__, e))

    def _handle_message(self, message):
        if isinstance(message, bytes):
            self.violation("a binary data-channel message")
            return
        self.record("dc", dir="in", text=message)
        try:
            ev = check_client_event(message)
        except CheckError as e:
            self._refuse(e)
            return
        kind = ev["type"]
        if kind == "session.update":
            if ev["event_id"] in self.update_ids:
                self._refuse(CheckError("session.update: event_id %s was used before" % ev["event_id"], "event_id"), ev)
                return
            self.update_ids.add(ev["event_id"])
            self.session = ev["session"]
            self.emit("session.updated", session=self._session_object())
        elif kind == "conversation.item.create":
            item = ev["item"]
            if item["type"] == "message":
                self.pending_text = item["content"][0]["text"]
            else:
                tool = self.pending_tool
                call_id = item["call_id"]
                if tool is None or call_id != tool["call_id"]:
                    what = "function_call_output for call_id %s, which no function call carried" % call_id
                    self._refuse(CheckError(what, "item.call_id"), ev)
                    return
                if tool["output"] is not None:
                    what = "a second function_call_output for call_id %s" % call_id
                    self._refuse(CheckError(what, "item.call_id"), ev)
                    return
                tool["output"] = item["output"]
                tool["order"].append("function_call_output")
            created = dict({"id": new_id("item"), "object": "realtime.item", "status": "completed"}, **item)
            self.emit("conversation.item.created", previous_item_id=None, item=created)
        elif kind == "response.create":
            if self.responses_waiting >= MAX_WAITING_RESPONSES:
                waiting = "%d responses are already waiting" % self.responses_waiting
                self.emit_error("conversation_already_has_active_response", waiting)
                return
            self.spawn(self._on_response_create())

    def _session_object(self):
        return dict({"id": self.session_id, "object": "realtime.session"}, **self.session)

    async def _on_response_create(self):
        self.responses_waiting += 1
        try:
            async with self.response_lock:
                await self._respond()
        finally:
            self.responses_waiting -= 1

    async def _respond(self):
        tool = self.pending_tool
        if tool is not None:
            tool["order"].append("response.create")
            self.record("tool", **{k: tool[k] for k in ("call_id", "name", "arguments", "output", "order")})
            if tool["output"] is None:
                self.violation("response.create before the function_call_output of call_id %s" % tool["call_id"])
                await self._audio_response("Stand-in reply without the output of %s." % tool["name"])
            else:
                self.pending_tool = None
                await self._audio_response("Stand-in reply to the output of %s: %s" % (tool["name"], tool["output"]))
            return
        text, self.pending_text = self.pending_text, None
        if text is not None and text.startswith("tool:"):
            name, _, arguments = text[5:].partition(" ")
            await self._function_call(name, arguments or "{}")
        elif text is not None:
            await self._audio_response("Stand-in reply to: " + text)
        else:
            await self._audio_response("Stand-in reply.")

    # -- responses -------------------------------------------------------------------

    def _response_done(self, rid):
        response = {"id": rid, "object": "realtime.response", "status": "completed"}
        variant = sc.done_variant(self.sc)
        if variant == "done-no-response":
            self.emit("response.done")
            return
        if variant in ("done-failed-no-details", "done-failed-no-error", "done-failed-error"):
            response["status"] = "failed"
            if variant == "done-failed-no-error":
                response["status_details"] = {"type": "failed"}
            elif variant == "done-failed-error":
                error = {"type": "server_error", "code": "stand_in_failure", "message": "Stand-in response failure"}
                response["status_details"] = {"type": "failed", "error": error}
        else:
            response["status_details"] = None
            response["usage"] = {"total_tokens": USAGE["total_tokens"]} if variant == "done-total-only" else dict(USAGE)
        self.emit("response.done", response=response)

    def _rate_limits(self):
        limits = [{"name": "tokens", "limit": 40000, "remaining": 39850, "reset_seconds": 0.2}]
        self.emit("rate_limits.updated", rate_limits=limits)

    def _response_created(self, rid):
        self.emit("response.created", response={"id": rid, "object": "realtime.response", "status": "in_progress"})

    async def _audio_response(self, transcript):
        rid, item = new_id("resp"), new_id("item")
        at = {"response_id": rid, "item_id": item, "output_index": 0, "content_index": 0}
        self._response_created(rid)
        message = {"id": item, "type": "message", "role": "assistant"}
        self.emit("response.output_item.added", response_id=rid, output_index=0, item=message)
        self.emit("output_audio_buffer.started", response_id=rid)
        third = max(1, len(transcript) // 3)
        for i in range(0, len(transcript), third):
            self.emit("response.output_audio_transcript.delta", **at, delta=transcript[i : i + third])
        await self._play()
        self.emit("response.output_audio_transcript.done", **at, transcript=transcript)
        self.emit("response.output_item.done", response_id=rid, output_index=0, item=dict(message, status="completed"))
        self.emit("output_audio_buffer.stopped", response_id=rid)
        self._response_done(rid)
        self._rate_limits()

    async def _function_call(self, name, arguments):
        rid, item, call_id = new_id("resp"), new_id("item"), new_id("call")
        at = {"response_id": rid, "item_id": item, "output_index": 0, "call_id": call_id}
        self._response_created(rid)
        added = {"id": item, "type": "function_call", "call_id": call_id, "name": name}
        self.emit("response.output_item.added", response_id=rid, output_index=0, item=added)
        self.emit("response.function_call_arguments.delta", **at, delta=arguments)
        self.pending_tool = {"call_id": call_id, "name": name, "arguments": arguments, "output": None, "order": []}
        self.emit("response.function_call_arguments.done", **at, name=name, arguments=arguments)
        self._response_done(rid)
        self._rate_limits()

    async def _play(self):
        """About a second of the tone (or the speech) as RTP at 20 ms intervals."""
        if self.load or self.dtls is None or self.dtls.state != "connected":
            await asyncio.sleep(1.0)
            return
        sound = ("speech",) if "speech" in self.sc else ("tone", self.sc.get("tone", 440))
        packets = self.host.sounds.packets(self.encoding, sound)
        loop = asyncio.get_running_loop()
        start = loop.time()
        self.tx_marker = True
        for i, payload in enumerate(packets):
            delay = start + i * audio.PACKET_SECONDS - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            if self.closed:
                return
            await self._send_rtp(payload)

    async def _send_rtp(self, payload):
        try:
            await self.dtls._send_rtp(self._rtp_packet(payload))
            self.tx_packets += 1
        except ConnectionError:
            pass

    def _rtp_packet(self, payload):
        clock, spp = audio.CODECS[self.encoding]
        # The timestamp follows the wall clock, so a pause between responses shows as a
        # gap of that length, as it does from a sender that stops between talkspurts.
        if self.tx_marker:
            elapsed = int((time.monotonic() - self.started) * clock) // spp * spp
            self.tx_index = max(self.tx_index, elapsed // spp)
        ts = (self.tx_ts_origin + self.tx_index * spp) & 0xFFFFFFFF
        header = struct.pack("!BBHII", 0x80, (0x80 if self.tx_marker else 0) | self.pt, self.tx_seq, ts, self.tx_ssrc)
        self.tx_marker = False
        self.tx_seq = (self.tx_seq + 1) & 0xFFFF
        self.tx_index += 1
        return header + payload

    # The load scenario's packets go around aiortc's queues and tasks: straight from the
    # socket callback to SRTP and a counter, and from the shared clock to SRTP and the
    # socket, so the stand-in costs as little per packet as it can.

    def _start_fast_path(self):
        pair = self.dtls.transport._connection._nominated.get(1)
        if pair is None or pair.protocol.transport is None:
            return
        self.fast = (self.dtls._rx_srtp, self.dtls._tx_srtp, pair.protocol.transport, pair.remote_addr)
        self.load_packets = self.host.sounds.packets(self.encoding, ("tone", self.sc.get("tone", 440)))
        self.host.load.add(self)

    def load_tick(self):
        if self.closed or self.fast is None:
            return
        packet = self._rtp_packet(self.load_packets[self.tx_packets % len(self.load_packets)])
        try:
            self.fast[2].sendto(self.fast[1].protect(packet), self.fast[3])
            self.tx_packets += 1
        except (OSError, AttributeError, pylibsrtp.Error):
            pass

    def _fast_rtp(self, data):
        rx = self.fast[0]
        try:
            if len(data) > 1 and 192 <= data[1] <= 223:
                rx.unprotect_rtcp(data)
                self.rx_rtcp += 1
                return
            clear = rx.unprotect(data)
        except pylibsrtp.Error:
            self.srtp_failures += 1
            return
        self._count_rtp(clear)

    # -- audio from the client -------------------------------------------------------

    async def _on_rtp(self, data, arrival_time_ms):
        self._count_rtp(data)

    def _count_rtp(self, data):
        now = time.monotonic()
        self.last_rtp = now
        if len(data) < 12:
            self.violation("an RTP packet shorter than its header")
            return
        b0, b1, seq, _ts, ssrc = struct.unpack_from("!BBHII", data)
        pt = b1 & 0x7F
        self.rx_packets += 1
        self.rx_bytes += len(data)
        self.rx_pts[pt] += 1
        if ssrc in self.rx_ssrcs or len(self.rx_ssrcs) < MAX_SSRCS:
            self.rx_ssrcs[ssrc] += 1
        if pt != self.pt:
            self.violation("RTP payload type %d, the answer negotiated %d" % (pt, self.pt))
        if ssrc != self.offer.ssrc:
            self.violation("RTP SSRC %d, the offer's a=ssrc is %d" % (ssrc, self.offer.ssrc))
        if self.rx_ext_seq is None:
            self.rx_first_seq = self.rx_ext_seq = seq
        else:
            delta = (seq - (self.rx_ext_seq & 0xFFFF)) & 0xFFFF
            if delta < 0x8000:
                self.rx_ext_seq += delta
        if self.load:
            if len(self.arrivals) < MAX_ARRIVALS:
                self.arrivals.append(now - self.started)
                self.arrival_seqs.append(seq)
            return
        if pt != self.pt:
            return
        payload = audio.rtp_payload(data)
        pcm = self.decode(payload) if payload else None
        if pcm is None:
            self.rx_undecodable += 1
            return
        if self.heard is None:
            path = os.path.join(self.host.out_dir, self.id + ".wav")
            self.heard = audio.HeardAudio(path, audio.CODECS[self.encoding][0])
        self._on_voice(self.heard.feed(pcm))

    def _turn_detection(self):
        try:
            return self.session["audio"]["input"]["turn_detection"]
        except (KeyError, TypeError):
            return {}

    def _on_voice(self, events):
        if not events or not self._turn_detection():
            return
        for name, ms in events:
            if name == "speech_started":
                self.emit("input_audio_buffer.speech_started", audio_start_ms=ms, item_id=new_id("item"))
            else:
                self.emit("input_audio_buffer.speech_stopped", audio_end_ms=ms, item_id=new_id("item"))
                self.spawn(self._after_speech())

    async def _after_speech(self):
        item = new_id("item")
        self.emit("input_audio_buffer.committed", previous_item_id=None, item_id=item)
        try:
            transcription = self.session["audio"]["input"].get("transcription")
        except (KeyError, TypeError, AttributeError):
            transcription = None
        if transcription:
            done = "conversation.item.input_audio_transcription.completed"
            self.emit(done, item_id=item, content_index=0, transcript=TRANSCRIPT)
        async with self.response_lock:
            await self._audio_response("Stand-in reply to what it heard.")

    # -- life ------------------------------------------------------------------------

    def _on_ice_state(self):
        state = self.pc.iceConnectionState
        self.record("peer", state="ice:" + state)
        if state == "completed":
            self.spawn(self._nudge())

    async def _nudge(self):
        """The client starts its DTLS handshake on the first datagram after its own checks
        succeeded. When the stand-in's checks were done first, its next datagram would be
        a consent check seconds later; one check now lets the handshake start at once."""
        connection = self.dtls.transport._connection
        pair = connection._nominated.get(1)
        if pair is None:
            return
        try:
            await pair.protocol.request(
                connection.build_request(pair, nominate=False),
                pair.remote_addr,
                integrity_key=connection.remote_password.encode(),
                retransmissions=0,
            )
        except Exception:
            pass  # no answer: the client's keep-alive starts the handshake instead

    def _on_dtls_state(self):
        state = self.dtls.state
        self.record("peer", state="dtls:" + state)
        if state == "connected":
            self.connected = True
            self._check_dtls()
            if self.load:
                self._start_fast_path()
            if self.dtls._rx_srtp is not None:
                self.dtls._rx_srtp = CountingSrtp(self.dtls._rx_srtp, self)
        elif state == "failed":
            self._check_client_certificate()

    def _check_dtls(self):
        """The client speaks DTLS 1.2 only, with the one SRTP profile it offers."""
        from OpenSSL import SSL

        conn = self.dtls.ssl
        version = conn.get_protocol_version_name()
        if version != "DTLSv1.2":
            self.violation("DTLS version %s, not DTLSv1.2" % version)
        profile = SSL._lib.SSL_get_selected_srtp_profile(conn._ssl)
        name = SSL._ffi.string(profile.name).decode() if profile != SSL._ffi.NULL else None
        if name != "SRTP_AES128_CM_SHA1_80":
            self.violation("DTLS-SRTP profile %s, not SRTP_AES128_CM_SHA1_80" % name)

    def _check_client_certificate(self):
        try:
            cert = self.dtls.ssl.get_peer_certificate()
        except Exception:
            cert = None
        if cert is not None and cert.digest("SHA256").decode() != self.offer.fingerprint:
            self.violation("the client's DTLS certificate does not match the offer's fingerprint")

    def _on_connection_state(self):
        state = self.pc.connectionState
        self.record("peer", state="connection:" + state)
        if state in ("failed", "closed") and not self.closed:
            self.spawn(self.close("the connection " + state))

    async def _drop_after(self, seconds):
        await asyncio.sleep(seconds)
        await self.close("drop-after")

    async def _watchdog(self):
        idle = self.host.idle_seconds
        while not self.closed:
            await asyncio.sleep(0.2)
            now = time.monotonic()
            if self.heard is not None and self.last_rtp is not None and now - self.last_rtp > 0.5:
                self._on_voice(self.heard.silence_gap())
            if self.last_rx is None:
                if now - self.started > max(60.0, idle) + self.sc.get("slow-answer", 0):
                    self.spawn(self.close("the client never sent a datagram"))
                    return
            elif now - self.last_rx > idle:
                self.spawn(self.close("the client sent nothing for %g s" % idle))
                return

    async def close(self, reason):
        if self.closed:
            return
        self.closed = True
        self.host.load.discard(self)
        me = asyncio.current_task()
        for task in list(self.tasks):
            if task is not me:
                task.cancel()
        if self.pc is not None:
            try:
                await asyncio.wait_for(self.pc.close(), 5)
            except Exception as e:  # a peer that fails to close must not stop the others
                self.record("error", what="closing the peer: %s" % e)
        expected = self.rx_ext_seq - self.rx_first_seq + 1 if self.rx_ext_seq is not None else 0
        figures = {
            "packets": self.rx_packets,
            "bytes": self.rx_bytes,
            "lost": max(0, expected - self.rx_packets),
            "payload_types": {str(k): v for k, v in sorted(self.rx_pts.items())},
            "ssrcs": sorted(self.rx_ssrcs),
            "offer_ssrc": self.offer.ssrc,
            "negotiated": {"encoding": self.encoding, "payload_type": self.pt},
            "undecodable": self.rx_undecodable,
            "srtp_failures": self.srtp_failures,
            "rtcp": self.rx_rtcp,
            "sent_packets": self.tx_packets,
        }
        if self.heard is not None:
            self.heard.close()
            figures["wav"] = os.path.basename(self.heard.path)
            figures.update(self.heard.figures())
        if self.load:
            figures.update(self._arrival_figures())
            figures["cpu_process"] = cpu_seconds()
        self.record("audio", **figures)
        self.record("call-end", reason=reason, violations=dict(self.violations))
        self.host.ended(self)

    def _arrival_figures(self):
        """Packet timing of the load scenario; the arrivals themselves go to a file."""
        n = len(self.arrivals)
        out = {"arrivals_file": None}
        if n == 0:
            return out
        path = os.path.join(self.host.out_dir, self.id + ".arrivals")
        with open(path, "w") as f:
            for t, s in zip(self.arrivals, self.arrival_seqs):
                f.write("%.6f %d\n" % (t, s))
        out["arrivals_file"] = os.path.basename(path)
        if n > 1:
            gaps = sorted((b - a) * 1000 for a, b in zip(self.arrivals, self.arrivals[1:]))
            out["interarrival_ms"] = {
                "mean": round(sum(gaps) / len(gaps), 3),
                "p50": round(gaps[len(gaps) // 2], 3),
                "p99": round(gaps[min(len(gaps) - 1, int(len(gaps) * 0.99))], 3),
                "max": round(gaps[-1], 3),
            }
        out["arrivals_truncated"] = self.rx_packets > MAX_ARRIVALS
        return out

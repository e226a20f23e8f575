"""Strict checks of everything the voice-agent client sends to the service.

Each check raises CheckError naming what differs, so the stand-in can refuse it with a
message a test can read. The rules follow the client's own writers exactly: where the
client prints a fixed layout, anything else is refused."""

import ipaddress
import json
import re
from dataclasses import dataclass

USER_AGENT = "OpenAI SDP Sender/2.0"
BOUNDARY = "----WebKitFormBoundary7MA4YWxkTrZu0gW"
MULTIPART_TYPE = "multipart/form-data; boundary=" + BOUNDARY
SDP_PART_HEAD = (
    "--" + BOUNDARY + "\r\n"
    'Content-Disposition: form-data; name="sdp"\r\n'
    "Content-Type: application/sdp\r\n\r\n"
).encode()
SESSION_PART_HEAD = (
    "\r\n--" + BOUNDARY + "\r\n"
    'Content-Disposition: form-data; name="session"\r\n'
    "Content-Type: application/json\r\n\r\n"
).encode()
CLOSING = ("\r\n--" + BOUNDARY + "--\r\n").encode()

CNAME = "6530f785-97b6-46d2-9887-c30cc6cfec8c"
OFFER_ENCODINGS = {107: "opus/48000/2", 8: "PCMA/8000", 0: "PCMU/8000"}
CHANNEL_LABEL = "KezVoIP-Channel"
# DATA_CHANNEL_OPEN as the client writes it: reliable and ordered, priority 0, no protocol.
CHANNEL_OPEN = bytes([3, 0, 0, 0, 0, 0, 0, 0, 0, len(CHANNEL_LABEL), 0, 0]) + CHANNEL_LABEL.encode()
CHANNEL_STREAM = 1


class CheckError(Exception):
    """A request or event that differs from what the client writes."""

    def __init__(self, message, param=""):
        super().__init__(message)
        self.message = message
        self.param = param


# ---------------------------------------------------------------------------------------
# JSON read strictly: duplicate members and NaN are refused, numbers keep whether they
# were written with a fraction, and the text must be compact (no space outside strings).


class JsonFloat(float):
    """A number written with a fraction or an exponent."""


def _pairs(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise CheckError('duplicate member "%s"' % k, k)
        out[k] = v
    return out


def _constant(name):
    raise CheckError("%s is not JSON" % name)


def parse_json(text, what):
    try:
        return json.loads(text, object_pairs_hook=_pairs, parse_float=JsonFloat, parse_constant=_constant)
    except CheckError as e:
        raise CheckError("%s: %s" % (what, e.message), e.param)
    except (ValueError, RecursionError) as e:
        raise CheckError("%s is not JSON: %s" % (what, e))


def require_compact(text, what):
    in_string = escaped = False
    for i, c in enumerate(text):
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in " \t\r\n":
            raise CheckError("%s is not written compactly: white space at character %d" % (what, i))


def _is_str(v):
    return isinstance(v, str)


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _is_float_written(v):
    return isinstance(v, JsonFloat)


def _keys(obj, expected, where):
    """The object's members must be exactly `expected`, in that order."""
    if not isinstance(obj, dict):
        raise CheckError("%s must be an object" % where, where)
    if list(obj.keys()) != expected:
        raise CheckError(
            "%s must have the members %s in this order, not %s" % (where, expected, list(obj.keys())), where
        )


def _nonempty_str(obj, key, where):
    v = obj.get(key)
    if not _is_str(v) or not v:
        raise CheckError('%s."%s" must be a non-empty string' % (where, key), where + "." + key)


# ---------------------------------------------------------------------------------------
# Call set-up: the multipart body, byte for byte.


def split_multipart(body):
    """Returns (offer text, session text) of the set-up body."""
    if not body.startswith(SDP_PART_HEAD):
        at = next((i for i, (a, b) in enumerate(zip(body, SDP_PART_HEAD)) if a != b), min(len(body), len(SDP_PART_HEAD)))
        raise CheckError(
            "multipart body: the sdp part's delimiter and headers differ at byte %d" % at, "multipart"
        )
    if not body.endswith(CLOSING):
        raise CheckError("multipart body: it does not end with the closing delimiter and CRLF", "multipart")
    inner = body[len(SDP_PART_HEAD) : len(body) - len(CLOSING)]
    if inner.count(SESSION_PART_HEAD) != 1:
        raise CheckError(
            "multipart body: exactly one session part with its delimiter and headers is expected", "multipart"
        )
    sdp, session = inner.split(SESSION_PART_HEAD)
    delimiter = ("--" + BOUNDARY).encode()
    if delimiter in sdp or delimiter in session:
        raise CheckError("multipart body: a part holds the boundary", "multipart")
    try:
        return sdp.decode("utf-8"), session.decode("utf-8")
    except UnicodeDecodeError:
        raise CheckError("multipart body: a part is not UTF-8", "multipart")


# ---------------------------------------------------------------------------------------
# The SDP offer, line by line.


@dataclass
class OfferInfo:
    session_id: int
    fingerprint: str
    address: str
    port: int
    payload_type: int
    encoding: str
    ufrag: str
    pwd: str
    ssrc: int


class _Lines:
    def __init__(self, sdp):
        if not sdp.endswith("\r\n"):
            raise CheckError("offer: the last line does not end with CRLF", "sdp")
        self.lines = sdp[:-2].split("\r\n")
        for n, line in enumerate(self.lines, 1):
            if "\r" in line or "\n" in line:
                raise CheckError("offer: line %d does not end with CRLF" % n, "sdp")
        self.n = 0

    def take(self, pattern, what):
        if self.n >= len(self.lines):
            raise CheckError("offer: it ends before the %s line" % what, "sdp")
        line = self.lines[self.n]
        self.n += 1
        m = re.fullmatch(pattern, line)
        if not m:
            raise CheckError("offer: line %d should be the %s line, not %r" % (self.n, what, line[:200]), "sdp")
        return m

    def end(self):
        if self.n != len(self.lines):
            raise CheckError(
                "offer: line %d (%r) follows the last line" % (self.n + 1, self.lines[self.n][:200]), "sdp"
            )


def check_offer(sdp):
    """Checks the offer against the client's fixed layout; returns what it carries."""
    L = _Lines(sdp)
    L.take(r"v=0", "version")
    m = L.take(r"o=- (\d+) 0 IN IP4 0\.0\.0\.0", "origin")
    sid = m.group(1)
    # A counter from 10 to 429494 followed by four digits from 0 to 8.
    ms = re.fullmatch(r"([1-9]\d{1,5})([0-8]{4})", sid)
    if not ms or not 10 <= int(ms.group(1)) <= 429494:
        raise CheckError("offer: session id %s is not a counter followed by four digits 0 to 8" % sid, "sdp")
    L.take(r"s=-", "session name")
    L.take(r"t=0 0", "timing")
    L.take(r"a=sendrecv", "session a=sendrecv")
    fp = L.take(r"a=fingerprint:sha-256 ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})", "a=fingerprint").group(1)
    L.take(r"a=group:BUNDLE sdparta_0 sdparta_1", "a=group")
    L.take(r"a=ice-options:trickle", "a=ice-options")
    m = L.take(r"m=audio ([1-9]\d{0,4}) RTP/AVP (\d{1,3})", "audio m=")
    port, pt = int(m.group(1)), int(m.group(2))
    if port > 65534:
        raise CheckError("offer: port %d leaves no room for the second candidate" % port, "sdp")
    if pt not in OFFER_ENCODINGS:
        raise CheckError("offer: payload type %d is none of 107, 8 and 0" % pt, "sdp")
    addr = L.take(r"c=IN IP4 (\d+\.\d+\.\d+\.\d+)", "audio c=").group(1)
    try:
        ipaddress.IPv4Address(addr)
    except ValueError:
        raise CheckError("offer: %s is not an IPv4 address" % addr, "sdp")
    a = re.escape(addr)
    L.take(r"a=candidate:0 1 UDP 2128609535 %s %d typ host" % (a, port), "first a=candidate")
    L.take(r"a=candidate:0 2 UDP 2128609534 %s %d typ host" % (a, port + 1), "second a=candidate")
    L.take(r"a=sendrecv", "audio a=sendrecv")
    ufrag = L.take(r"a=ice-ufrag:([0-9a-f]{8})", "audio a=ice-ufrag").group(1)
    pwd = L.take(r"a=ice-pwd:([0-9a-f]{32})", "audio a=ice-pwd").group(1)
    L.take(r"a=mid:sdparta_0", "audio a=mid")
    L.take(r"a=rtcp-mux", "a=rtcp-mux")
    L.take(r"a=rtpmap:%d %s" % (pt, re.escape(OFFER_ENCODINGS[pt])), "a=rtpmap")
    L.take(r"a=setup:actpass", "audio a=setup")
    ssrc = int(L.take(r"a=ssrc:(0|[1-9]\d{0,9}) cname:\{%s\}" % CNAME, "a=ssrc").group(1))
    if ssrc > 0x7FFFFFFF:
        raise CheckError("offer: SSRC %d is above 0x7FFFFFFF" % ssrc, "sdp")
    L.take(r"m=application %d UDP/DTLS/SCTP webrtc-datachannel" % port, "application m=")
    L.take(r"c=IN IP4 %s" % a, "application c=")
    L.take(r"a=ice-ufrag:%s" % ufrag, "application a=ice-ufrag")
    L.take(r"a=ice-pwd:%s" % pwd, "application a=ice-pwd")
    L.take(r"a=mid:sdparta_1", "application a=mid")
    L.take(r"a=sctp-port:5000", "a=sctp-port")
    L.take(r"a=max-message-size:1073741823", "a=max-message-size")
    L.take(r"a=setup:actpass", "application a=setup")
    L.end()
    return OfferInfo(int(sid), fp, addr, port, pt, OFFER_ENCODINGS[pt], ufrag, pwd, ssrc)


# ---------------------------------------------------------------------------------------
# Session documents: the set-up part and the "session" of a session.update.


def _check_format(fmt, where):
    _keys(fmt, ["type", "rate"], where)
    if fmt["type"] != "audio/pcm" or not _is_int(fmt["rate"]) or fmt["rate"] != 24000:
        raise CheckError('%s must be {"type":"audio/pcm","rate":24000}' % where, where)


def _check_tools(tools, where):
    if not isinstance(tools, list):
        raise CheckError("%s must be an array" % where, where)
    seen = set()
    for i, tool in enumerate(tools):
        w = "%s[%d]" % (where, i)
        _keys(tool, ["type", "name", "description", "parameters"], w)
        if tool["type"] != "function":
            raise CheckError('%s."type" must be "function"' % w, w)
        _nonempty_str(tool, "name", w)
        _nonempty_str(tool, "description", w)
        if tool["name"].upper() in seen:
            raise CheckError("%s: a second tool named %s" % (w, tool["name"]), w)
        seen.add(tool["name"].upper())
        params = tool["parameters"]
        pw = w + ".parameters"
        _keys(params, ["type", "properties", "required"], pw)
        if params["type"] != "object":
            raise CheckError('%s."type" must be "object"' % pw, pw)
        props = params["properties"]
        if not isinstance(props, dict):
            raise CheckError("%s.properties must be an object" % pw, pw)
        for name, prop in props.items():
            qw = "%s.properties.%s" % (pw, name)
            if not name:
                raise CheckError("%s: a parameter without a name" % pw, pw)
            has_enum = isinstance(prop, dict) and "enum" in prop
            _keys(prop, ["type", "description", "enum"] if has_enum else ["type", "description"], qw)
            _nonempty_str(prop, "type", qw)
            _nonempty_str(prop, "description", qw)
            if has_enum:
                values = prop["enum"]
                if not isinstance(values, list) or not values or not all(_is_str(v) and v for v in values):
                    raise CheckError("%s.enum must be an array of non-empty strings" % qw, qw)
        if params["required"] != list(props.keys()):
            raise CheckError("%s.required must list every parameter in order" % pw, pw)


def _check_audio(audio, where, setup):
    _keys(audio, ["input", "output"], where)
    inp = audio["input"]
    iw = where + ".input"
    if not isinstance(inp, dict):
        raise CheckError("%s must be an object" % iw, iw)
    expected = ["format"] + [k for k in ("noise_reduction", "transcription") if k in inp] + ["turn_detection"]
    _keys(inp, expected, iw)
    _check_format(inp["format"], iw + ".format")
    if "noise_reduction" in inp:
        _keys(inp["noise_reduction"], ["type"], iw + ".noise_reduction")
        _nonempty_str(inp["noise_reduction"], "type", iw + ".noise_reduction")
    if "transcription" in inp:
        t = inp["transcription"]
        tw = iw + ".transcription"
        if not isinstance(t, dict):
            raise CheckError("%s must be an object" % tw, tw)
        _keys(t, ["model"] + [k for k in ("prompt", "language") if k in t], tw)
        for k in t:
            _nonempty_str(t, k, tw)
    td = inp["turn_detection"]
    dw = iw + ".turn_detection"
    if not isinstance(td, dict):
        raise CheckError("%s must be an object" % dw, dw)
    if td:
        kind = td.get("type")
        if kind == "server_vad":
            _keys(
                td,
                ["type", "threshold", "prefix_padding_ms", "silence_duration_ms", "create_response", "interrupt_response"],
                dw,
            )
            if not _is_float_written(td["threshold"]):
                raise CheckError("%s.threshold must be written with a fraction" % dw, dw)
            for k in ("prefix_padding_ms", "silence_duration_ms"):
                if not _is_int(td[k]):
                    raise CheckError("%s.%s must be an integer" % (dw, k), dw)
        elif kind == "semantic_vad":
            _keys(td, ["type"] + (["eagerness"] if "eagerness" in td else []) + ["create_response", "interrupt_response"], dw)
            if "eagerness" in td:
                _nonempty_str(td, "eagerness", dw)
        else:
            raise CheckError('%s."type" must be "server_vad" or "semantic_vad"' % dw, dw)
        if td["create_response"] is not True or td["interrupt_response"] is not True:
            raise CheckError("%s: create_response and interrupt_response must be true" % dw, dw)
    out = audio["output"]
    ow = where + ".output"
    if not isinstance(out, dict):
        raise CheckError("%s must be an object" % ow, ow)
    _keys(out, ["format", "voice", "speed"] if setup or "voice" in out else ["format", "speed"], ow)
    _check_format(out["format"], ow + ".format")
    if "voice" in out:
        _nonempty_str(out, "voice", ow)
    if not _is_float_written(out["speed"]):
        raise CheckError("%s.speed must be a number written with a fraction" % ow, ow)


def _check_session_body(doc, where, setup):
    if setup:
        _keys(doc, ["type", "model", "instructions", "tool_choice", "tools", "audio"], where)
    else:
        _keys(doc, ["type", "model", "instructions", "tools", "tool_choice", "audio"], where)
    if doc["type"] != "realtime":
        raise CheckError('%s."type" must be "realtime"' % where, where)
    _nonempty_str(doc, "model", where)
    if not _is_str(doc["instructions"]):
        raise CheckError("%s.instructions must be a string" % where, where)
    _check_tools(doc["tools"], where + ".tools")
    wanted = "auto" if doc["tools"] else "none"
    if doc["tool_choice"] != wanted:
        raise CheckError('%s.tool_choice must be "%s" with %d tools' % (where, wanted, len(doc["tools"])), where)
    _check_audio(doc["audio"], where + ".audio", setup)


def check_session_part(text):
    """The set-up document; returns it parsed."""
    require_compact(text, "session part")
    doc = parse_json(text, "session part")
    _check_session_body(doc, "session", setup=True)
    return doc


EVENT_ID = re.compile(r"([0-9a-f]{1,8})-([0-9a-f]{1,8})-([0-9a-f]{1,8})-([0-9a-f]{1,8})")


def check_client_event(text):
    """One data-channel event the client sent; returns it parsed. The client sends only
    session updates, conversation items (user text or a function output) and response
    requests, each with its members in a fixed order."""
    require_compact(text, "event")
    ev = parse_json(text, "event")
    if not isinstance(ev, dict):
        raise CheckError("event: the root must be an object", "type")
    kind = ev.get("type")
    if kind == "session.update":
        _keys(ev, ["type", "event_id", "session"], "session.update")
        m = EVENT_ID.fullmatch(ev["event_id"]) if _is_str(ev["event_id"]) else None
        if not m or any(int(g, 16) > 0x7FFFFFFF for g in m.groups()):
            raise CheckError("session.update: event_id must be four %x values up to 7fffffff", "event_id")
        _check_session_body(ev["session"], "session.update.session", setup=False)
    elif kind == "conversation.item.create":
        _keys(ev, ["type", "item"], kind)
        item = ev["item"]
        if isinstance(item, dict) and item.get("type") == "function_call_output":
            _keys(item, ["type", "call_id", "output"], kind + ".item")
            _nonempty_str(item, "call_id", kind + ".item")
            if not _is_str(item["output"]):
                raise CheckError(kind + ".item.output must be a string", "item.output")
        elif isinstance(item, dict) and item.get("type") == "message":
            _keys(item, ["type", "role", "content"], kind + ".item")
            if item["role"] != "user":
                raise CheckError(kind + '.item.role must be "user"', "item.role")
            content = item["content"]
            if not isinstance(content, list) or len(content) != 1:
                raise CheckError(kind + ".item.content must hold one input_text", "item.content")
            _keys(content[0], ["type", "text"], kind + ".item.content[0]")
            if content[0]["type"] != "input_text" or not _is_str(content[0]["text"]):
                raise CheckError(kind + '.item.content[0] must be {"type":"input_text","text":...}', "item.content")
        else:
            raise CheckError(kind + '.item.type must be "message" or "function_call_output"', "item.type")
    elif kind == "response.create":
        _keys(ev, ["type"], kind)
    else:
        raise CheckError("the client never sends an event of type %r" % (kind,), "type")
    return ev


# ---------------------------------------------------------------------------------------
# Vector-store search body: {"query":"...","max_num_results":N} or with ,"filters":{...}.

_JSON_STRING = r'"(?:[^"\\\x00-\x1f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*"'
_SEARCH = re.compile(r'\{"query":(%s),"max_num_results":(-?(?:0|[1-9]\d*))(?:,"filters":\{(.*)\})?\}' % _JSON_STRING, re.S)


def check_search_body(text):
    """Returns (query, max_num_results, filters text or None)."""
    m = _SEARCH.fullmatch(text)
    if not m:
        raise CheckError(
            'search body must be {"query":"...","max_num_results":N} or the same with ,"filters":{...}', "body"
        )
    parse_json(text, "search body")
    query = json.loads(m.group(1))
    return query, int(m.group(2)), m.group(3)

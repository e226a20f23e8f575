#!/usr/bin/python3
"""Smoke test of the Realtime stand-in (tools/realtime-stand-in), run against one that is
already running:

    realtime_stand_in_smoke.py https|call|workers --port P --dir D

"https" drives every HTTPS scenario with curl and Python clients, including hostile ones;
"call" runs one whole call with an aiortc client that takes the voice-agent client's
roles (its offer, its STUN requests, DTLS client, ICE controlled, the channel
"KezVoIP-Channel" on stream 1); "workers" runs calls on a stand-in started with
--workers, the load scenario, many calls at once and a client that vanishes.

Exits 0 when every check passed; prints each failure otherwise. Bounded in time."""

import argparse
import asyncio
import fractions
import http.client
import json
import math
import os
import re
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

import numpy as np

sys.dont_write_bytecode = True  # nothing is written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "realtime-stand-in"))

import checks  # noqa: E402  (the stand-in's own constants: boundary, user agent, label)

UA = checks.USER_AGENT
FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def step(text):
    print("--- " + text, flush=True)


# ---------------------------------------------------------------------------------------
# What the client writes: its offer, its session documents, its multipart body.


def client_offer(port, ufrag, pwd, fingerprint, ssrc, pt=107, addr="127.0.0.1", session_id=None):
    enc = checks.OFFER_ENCODINGS[pt]
    sid = session_id or "%d%04d" % (secrets.randbelow(429485) + 10, int("".join(str(secrets.randbelow(9)) for _ in range(4))))
    lines = [
        "v=0",
        "o=- %s 0 IN IP4 0.0.0.0" % sid,
        "s=-",
        "t=0 0",
        "a=sendrecv",
        "a=fingerprint:sha-256 " + fingerprint,
        "a=group:BUNDLE sdparta_0 sdparta_1",
        "a=ice-options:trickle",
        "m=audio %d RTP/AVP %d" % (port, pt),
        "c=IN IP4 " + addr,
        "a=candidate:0 1 UDP 2128609535 %s %d typ host" % (addr, port),
        "a=candidate:0 2 UDP 2128609534 %s %d typ host" % (addr, port + 1),
        "a=sendrecv",
        "a=ice-ufrag:" + ufrag,
        "a=ice-pwd:" + pwd,
        "a=mid:sdparta_0",
        "a=rtcp-mux",
        "a=rtpmap:%d %s" % (pt, enc),
        "a=setup:actpass",
        "a=ssrc:%d cname:{%s}" % (ssrc, checks.CNAME),
        "m=application %d UDP/DTLS/SCTP webrtc-datachannel" % port,
        "c=IN IP4 " + addr,
        "a=ice-ufrag:" + ufrag,
        "a=ice-pwd:" + pwd,
        "a=mid:sdparta_1",
        "a=sctp-port:5000",
        "a=max-message-size:1073741823",
        "a=setup:actpass",
    ]
    return "\r\n".join(lines) + "\r\n"


def fake_offer(pt=107):
    """A well-formed offer for a client that will never take part in the call."""
    fp = ":".join("%02X" % b for b in secrets.token_bytes(32))
    return client_offer(40000 + 2 * secrets.randbelow(5000), secrets.token_hex(4), secrets.token_hex(16), fp, secrets.randbelow(0x7FFFFFFF), pt)


def audio_doc(update=False, transcription=True, voice="coral"):
    inp = {"format": {"type": "audio/pcm", "rate": 24000}}
    if transcription:
        inp["transcription"] = {"model": "whisper-1", "language": "en"}
    inp["turn_detection"] = {"type": "server_vad", "threshold": 0.5, "prefix_padding_ms": 300, "silence_duration_ms": 500, "create_response": True, "interrupt_response": True}
    out = {"format": {"type": "audio/pcm", "rate": 24000}}
    if voice or not update:
        out["voice"] = voice or "coral"
    out["speed"] = 1.0
    return {"input": inp, "output": out}


TOOLS = [
    {
        "type": "function",
        "name": "get_weather",
        "description": "Weather of a city",
        "parameters": {
            "type": "object",
            "properties": {"city": {"type": "string", "description": "The city", "enum": ["Paris", "Oslo"]}},
            "required": ["city"],
        },
    }
]


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def setup_doc(tools=(), transcription=True):
    tools = list(tools)
    return compact(
        {
            "type": "realtime",
            "model": "gpt-realtime",
            "instructions": "Be brief.",
            "tool_choice": "auto" if tools else "none",
            "tools": tools,
            "audio": audio_doc(transcription=transcription),
        }
    )


def update_event(instructions="Be briefer."):
    ids = "-".join("%x" % secrets.randbelow(0x80000000) for _ in range(4))
    return compact(
        {
            "type": "session.update",
            "event_id": ids,
            "session": {"type": "realtime", "model": "gpt-realtime", "instructions": instructions, "tools": TOOLS, "tool_choice": "auto", "audio": audio_doc(update=True)},
        }
    )


def multipart(offer, session, boundary=checks.BOUNDARY):
    return (
        "--%s\r\nContent-Disposition: form-data; name=\"sdp\"\r\nContent-Type: application/sdp\r\n\r\n%s\r\n"
        "--%s\r\nContent-Disposition: form-data; name=\"session\"\r\nContent-Type: application/json\r\n\r\n%s\r\n--%s--\r\n"
        % (boundary, offer, boundary, session, boundary)
    ).encode()


def user_text(text):
    return [
        compact({"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": [{"type": "input_text", "text": text}]}}),
        compact({"type": "response.create"}),
    ]


def function_output(call_id, output):
    return [
        compact({"type": "conversation.item.create", "item": {"type": "function_call_output", "call_id": call_id, "output": output}}),
        compact({"type": "response.create"}),
    ]


# ---------------------------------------------------------------------------------------
# HTTPS helpers.


class Https:
    def __init__(self, port, ca):
        self.port = port
        self.ctx = ssl.create_default_context(cafile=ca)

    def connection(self, host="127.0.0.1"):
        return http.client.HTTPSConnection(host, self.port, context=self.ctx, timeout=30)

    def post(self, path, body=b"", key="standin:", headers=None, conn=None):
        h = {"User-Agent": UA}
        if key is not None:
            h["Authorization"] = "Bearer " + key
        h.update(headers or {})
        own = conn is None
        conn = conn or self.connection()
        try:
            conn.putrequest("POST", path, skip_accept_encoding=True)
            for k, v in h.items():
                conn.putheader(k, v)
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            r = conn.getresponse()
            return r.status, r.reason, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
        finally:
            if own:
                conn.close()

    def create(self, offer, session, key="standin:", conn=None):
        return self.post("/v1/realtime/calls", multipart(offer, session), key, {"Content-Type": checks.MULTIPART_TYPE}, conn)


def curl(port, ca, args, body=None):
    """Runs curl; returns (exit code, raw response head, body, seconds)."""
    d = os.path.join(os.path.dirname(ca), "curl")  # beside the stand-in's files
    os.makedirs(d, exist_ok=True)
    head = os.path.join(d, "head-%s" % secrets.token_hex(4))
    cmd = ["curl", "-sS", "--http1.1", "--max-time", "30", "--cacert", ca, "-D", head, "-o", head + ".body"] + args
    if body is not None:
        with open(head + ".req", "wb") as f:
            f.write(body)
        cmd += ["--data-binary", "@" + head + ".req"]
    t = time.monotonic()
    r = subprocess.run(cmd, capture_output=True, timeout=60)
    elapsed = time.monotonic() - t
    read = lambda p: open(p, "rb").read() if os.path.exists(p) else b""
    return r.returncode, read(head).decode("latin-1"), read(head + ".body"), elapsed


def read_log(d):
    out = []
    try:
        with open(os.path.join(d, "log.jsonl"), encoding="utf-8") as f:
            for line in f:
                out.append(json.loads(line))
    except FileNotFoundError:
        pass
    return out


def wait_log(d, pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = [r for r in read_log(d) if pred(r)]
        if found:
            return found
        time.sleep(0.1)
    return []


async def await_log(d, pred, seconds):
    """wait_log for coroutines: the aiortc clients on this loop must keep running."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = [r for r in read_log(d) if pred(r)]
        if found:
            return found
        await asyncio.sleep(0.1)
    return []


# ---------------------------------------------------------------------------------------
# The HTTPS group.


def https_group(port, d):
    ca = os.path.join(d, "ca.pem")
    url = "https://127.0.0.1:%d" % port
    base = ["-X", "POST", "-A", UA, "-H", "Expect:"]
    mp = ["-H", "Content-Type: " + checks.MULTIPART_TYPE]
    body = multipart(fake_offer(), setup_doc())

    def scenario(name, extra=()):
        return curl(port, ca, base + mp + ["-H", "Authorization: Bearer standin:" + name, *extra, url + "/v1/realtime/calls"], body)

    def status_line(head):
        return head.split("\r\n", 1)[0]

    def header(head, name):
        m = re.search(r"^%s: (.*)\r$" % re.escape(name), head, re.M | re.I)
        return m.group(1) if m else None

    step("a normal call: 201 with the SDP answer and its Location")
    rc, head, out, _ = curl(port, ca, base + mp + ["-H", "Authorization: Bearer sk-not-a-scenario", url + "/v1/realtime/calls"], body)
    check(rc == 0 and status_line(head) == "HTTP/1.1 201 Created", "normal call: %r" % status_line(head))
    check(header(head, "Content-Type") == "application/sdp", "normal call: Content-Type %r" % header(head, "Content-Type"))
    loc = header(head, "Location") or ""
    check(re.fullmatch(r"/v1/realtime/calls/rtc_[0-9a-f]{32}", loc) is not None, "normal call: Location %r" % loc)
    answer = out.decode()
    for want in ("v=0\r\n", "a=setup:passive", "a=fingerprint:sha-256 ", "a=ice-ufrag:", "a=ice-pwd:", "a=group:BUNDLE sdparta_0 sdparta_1", "a=rtpmap:107 opus/48000/2", "a=mid:sdparta_1"):
        check(want in answer, "normal call: the answer lacks %r" % want)
    check(re.search(r"a=candidate:\S+ 1 udp \d+ 127\.0\.0\.1 \d+ typ host", answer) is not None, "normal call: no 127.0.0.1 host candidate")
    check(header(head, "Content-Length") == str(len(out)), "normal call: Content-Length")
    logged = [r for r in read_log(d) if r.get("kind") == "http" and r.get("status") == 201]
    check(logged and "sk-not-a-scenario" not in json.dumps(logged[-1]), "the log shows an ordinary API key in clear")
    check(logged and logged[-1].get("parts", {}).get("sdp", "").startswith("v=0"), "the log lacks the body parts")

    step("hang-ups: the call's, a second one, an unknown id, a body, a Content-Type, another key")
    h = ["-X", "POST", "-A", UA, "-H", "Expect:", "-H", "Content-Type:"]
    rc, head, out, _ = curl(port, ca, h + ["-H", "Authorization: Bearer sk-other", url + loc + "/hangup"])
    check(status_line(head) == "HTTP/1.1 400 Bad Request", "hang-up with another key: %r" % status_line(head))
    rc, head, out, _ = curl(port, ca, h + ["-H", "Authorization: Bearer sk-not-a-scenario", "-d", "x", url + loc + "/hangup"])
    check(status_line(head) == "HTTP/1.1 400 Bad Request", "hang-up with a body: %r" % status_line(head))
    rc, head, out, _ = curl(port, ca, ["-X", "POST", "-A", UA, "-H", "Expect:", "-H", "Authorization: Bearer sk-not-a-scenario", "-d", "", url + loc + "/hangup"])
    check(status_line(head) == "HTTP/1.1 400 Bad Request" and b"Content-Type" in out, "hang-up with curl's default Content-Type: %r" % status_line(head))
    rc, head, out, _ = curl(port, ca, h + ["-H", "Authorization: Bearer sk-not-a-scenario", url + loc + "/hangup"])
    check(status_line(head) == "HTTP/1.1 200 OK", "hang-up: %r %r" % (status_line(head), out))
    rc, head, out, _ = curl(port, ca, h + ["-H", "Authorization: Bearer sk-not-a-scenario", url + loc + "/hangup"])
    check(status_line(head) == "HTTP/1.1 404 Not Found", "second hang-up: %r" % status_line(head))
    rc, head, out, _ = curl(port, ca, h + ["-H", "Authorization: Bearer sk-x", url + "/v1/realtime/calls/rtc_nosuch/hangup"])
    check(status_line(head) == "HTTP/1.1 404 Not Found", "unknown hang-up: %r" % status_line(head))
    check(wait_log(d, lambda r: r.get("kind") == "call-end" and r.get("call") == loc.rsplit("/", 1)[1] and r.get("reason") == "hang-up", 10), "the hung-up call's peer did not end")

    step("HTTPS scenarios")
    rc, head, out, _ = scenario("http-401")
    check(status_line(head) == "HTTP/1.1 401 Unauthorized" and b'"error"' in out, "http-401: %r" % status_line(head))
    rc, head, out, _ = scenario("error-object")
    err = json.loads(out or b"{}").get("error", {})
    check(status_line(head) == "HTTP/1.1 200 OK" and set(err) == {"message", "type", "code", "param"}, "error-object: %r %r" % (status_line(head), out))
    rc, head, out, _ = scenario("error-message-only")
    check(status_line(head) == "HTTP/1.1 200 OK" and json.loads(out or b"{}") == {"error": {"message": "Stand-in error message"}}, "error-message-only: %r" % out)
    rc, head, out, _ = scenario("bad-sdp")
    check(status_line(head) == "HTTP/1.1 201 Created" and out == b"this is not an SDP answer\r\n" and header(head, "Location"), "bad-sdp: %r %r" % (status_line(head), out))
    rc, head, out, _ = scenario("no-location")
    check(status_line(head) == "HTTP/1.1 201 Created" and header(head, "Location") is None and out.startswith(b"v=0\r\n"), "no-location: %r" % head)
    rc, head, out, secs = scenario("slow-answer=1.5")
    check(status_line(head) == "HTTP/1.1 201 Created" and secs >= 1.4, "slow-answer: %r after %.2f s" % (status_line(head), secs))
    rc, head, out, _ = scenario("drop")
    check(rc == 52 and head == "", "drop: curl exit %d, head %r" % (rc, head))
    rc, head, out, _ = scenario("no-reason")
    check(status_line(head) == "HTTP/1.1 500", "no-reason: %r" % status_line(head))
    rc, head, out, _ = scenario("redirect")
    check(status_line(head) == "HTTP/1.1 302 Found" and (header(head, "Location") or "").startswith("/v1/realtime/calls/rtc_"), "redirect: %r" % head)
    rc, head, out, _ = scenario("empty-204")
    check(status_line(head) == "HTTP/1.1 204 No Content" and out == b"" and header(head, "Content-Length") is None and header(head, "Location"), "empty-204: %r" % head)
    for name, want in (("unknown-thing", "unknown scenario"), ("opus-pt=7", "opus-pt"), ("drop+http-401", "at most one"), ("tone", "needs a value")):
        rc, head, out, _ = scenario(name)
        check(status_line(head) == "HTTP/1.1 400 Bad Request" and want.encode() in out, "scenario %s: %r %r" % (name, status_line(head), out))

    step("refusals: wrong boundary, Expect, user agent, key, body layout, offer, session")
    other = "----OtherBoundary"
    rc, head, out, _ = curl(port, ca, base + ["-H", "Content-Type: multipart/form-data; boundary=" + other, "-H", "Authorization: Bearer k", url + "/v1/realtime/calls"], multipart(fake_offer(), setup_doc(), other))
    check(status_line(head) == "HTTP/1.1 400 Bad Request" and b"Content-Type" in out, "wrong boundary: %r %r" % (status_line(head), out))
    rc, head, out, _ = curl(port, ca, base + mp + ["-H", "Authorization: Bearer k", url + "/v1/realtime/calls"], multipart(fake_offer(), setup_doc(), other))
    check(status_line(head) == "HTTP/1.1 400 Bad Request" and b"multipart" in out, "body with another boundary: %r %r" % (status_line(head), out))
    rc, head, out, _ = curl(port, ca, ["-X", "POST", "-A", UA, "-H", "Expect: 100-continue"] + mp + ["-H", "Authorization: Bearer k", url + "/v1/realtime/calls"], body)
    check(status_line(head) == "HTTP/1.1 400 Bad Request" and b"Expect" in out, "Expect: %r %r" % (status_line(head), out))
    rc, head, out, _ = curl(port, ca, ["-X", "POST", "-A", "curl/7.88.1", "-H", "Expect:"] + mp + ["-H", "Authorization: Bearer k", url + "/v1/realtime/calls"], body)
    check(status_line(head) == "HTTP/1.1 400 Bad Request" and b"User-Agent" in out, "user agent: %r" % out)
    for auth in (["-H", "Authorization: Bearer "], [], ["-H", "Authorization: Basic a2V5"]):
        rc, head, out, _ = curl(port, ca, base + mp + auth + [url + "/v1/realtime/calls"], body)
        check(status_line(head) == "HTTP/1.1 401 Unauthorized", "authorization %r: %r" % (auth, status_line(head)))
    rc, head, out, _ = curl(port, ca, base + mp + ["-H", "Authorization: Bearer k", "-H", "X-Extra: 1", url + "/v1/realtime/calls"], body)
    check(status_line(head) == "HTTP/1.1 400 Bad Request" and b"X-Extra" in out, "extra header: %r" % out)
    good = fake_offer()
    bad_offers = {
        "LF line ends": good.replace("\r\n", "\n"),
        "UDP/TLS/RTP/SAVPF": good.replace("RTP/AVP", "UDP/TLS/RTP/SAVPF"),
        "lower-case fingerprint": re.sub(r"(a=fingerprint:sha-256 )(\S+)", lambda m: m.group(1) + m.group(2).lower(), good),
        "a=end-of-candidates": good.replace("a=sendrecv\r\na=ice-ufrag", "a=end-of-candidates\r\na=sendrecv\r\na=ice-ufrag"),
        "opus payload type 111": good.replace("RTP/AVP 107", "RTP/AVP 111").replace("a=rtpmap:107", "a=rtpmap:111"),
        "SSRC above 2^31": re.sub(r"a=ssrc:\d+", "a=ssrc:4294967295", good),
        "session id with a 9": re.sub(r"o=- (\d+)", lambda m: "o=- " + m.group(1)[:-1] + "9", good),
    }
    for what, offer in bad_offers.items():
        st, reason, hd, out = Https(port, ca).create(offer, setup_doc(), key="k")
        check(st == 400 and b"offer" in out, "offer with %s: %d %r" % (what, st, out[:200]))
    doc = json.loads(setup_doc(tools=TOOLS))
    bad_docs = {
        "spaces": json.dumps(doc),
        "tools before tool_choice": compact({k: doc[k] for k in ("type", "model", "instructions", "tools", "tool_choice", "audio")}),
        "speed written 1": setup_doc().replace('"speed":1.0', '"speed":1'),
        "tool_choice none with tools": compact(dict(doc, tool_choice="none")),
        "not JSON": "{",
    }
    for what, text in bad_docs.items():
        st, reason, hd, out = Https(port, ca).create(fake_offer(), text, key="k")
        check(st == 400 and b"session" in out, "session part with %s: %d %r" % (what, st, out[:200]))
    for pt in (8, 0):
        st, reason, hd, out = Https(port, ca).create(fake_offer(pt), setup_doc(), key="standin:no-location")
        check(st == 201 and ("a=rtpmap:%d " % pt).encode() in out, "offer with payload type %d: %d" % (pt, st))
    st, reason, hd, out = Https(port, ca).create(fake_offer(), setup_doc(), key="standin:opus-pt=111+no-location")
    audio_section = out.split(b"m=application")[0]
    check(st == 201 and b"a=rtpmap:111 opus/48000/2" in audio_section and re.search(rb"m=audio \d+ \S+ 111\r\n", audio_section), "opus-pt=111: %r" % audio_section)
    for name, absent in (("no-ice", b"a=ice-ufrag"), ("no-candidates", b"a=candidate"), ("no-audio", b"m=audio")):
        st, reason, hd, out = Https(port, ca).create(fake_offer(), setup_doc(), key="standin:no-location+" + name)
        check(st == 201 and absent not in out, "%s: %d %r" % (name, st, out[:200]))
    st, reason, hd, out = Https(port, ca).create(fake_offer(), setup_doc(), key="standin:no-location+bad-fingerprint")
    check(st == 201 and b"a=fingerprint" in out, "bad-fingerprint: %d" % st)

    step("vector-store searches")
    filters = '"type":"eq","key":"lang","value":"en"'
    sbody = ('{"query":"say \\"hi\\"","max_num_results":3,"filters":{%s}}' % filters).encode()

    def search(store, body=sbody, key="k", ctype="application/json"):
        return curl(port, ca, ["-X", "POST", "-A", UA, "-H", "Expect:", "-H", "Content-Type: " + ctype, "-H", "Authorization: Bearer " + key, url + "/v1/vector_stores/%s/search" % store], body)

    rc, head, out, _ = search("vs_page")
    pg = json.loads(out or b"{}")
    texts = [c["text"] for e in pg.get("data", []) for c in e["content"]]
    check(status_line(head) == "HTTP/1.1 200 OK" and pg.get("object") == "vector_store.search_results.page" and len(texts) == 4 and texts[0].endswith('say "hi"'), "vs_page: %r" % out[:300])
    rec = wait_log(d, lambda r: r.get("kind") == "http" and r.get("search", {}).get("store") == "vs_page", 5)
    check(rec and rec[-1]["search"] == {"store": "vs_page", "query": 'say "hi"', "max_num_results": 3, "filters": filters}, "vs_page record: %r" % rec[-1:])
    rc, head, out, _ = search("vs_null_content", b'{"query":"q","max_num_results":1}')
    check(status_line(head) == "HTTP/1.1 200 OK" and json.loads(out)["data"][0]["content"] is None, "vs_null_content: %r" % out[:200])
    rc, head, out, _ = search("vs_not_page")
    check(status_line(head) == "HTTP/1.1 200 OK" and json.loads(out)["object"] == "list", "vs_not_page")
    rc, head, out, _ = search("vs_error")
    check(status_line(head) == "HTTP/1.1 200 OK" and "error" in json.loads(out), "vs_error")
    rc, head, out, _ = search("vs_401")
    check(status_line(head) == "HTTP/1.1 401 Unauthorized", "vs_401: %r" % status_line(head))
    rc, head, out, secs = search("vs_slow_1")
    check(status_line(head) == "HTTP/1.1 200 OK" and secs >= 0.9, "vs_slow_1: %.2f s" % secs)
    rc, head, out, _ = search("")
    check(status_line(head) == "HTTP/1.1 404 Not Found", "empty store id: %r" % status_line(head))
    for bad in (b'{"query": "q","max_num_results":1}', b'{"max_num_results":1,"query":"q"}', b'{"query":"q","max_num_results":1,"filters":{bad}}', b'{"query":"q"}'):
        rc, head, out, _ = search("vs_page", bad)
        check(status_line(head) == "HTTP/1.1 400 Bad Request", "search body %r: %r" % (bad, status_line(head)))
    rc, head, out, _ = search("vs_page", ctype="text/plain")
    check(status_line(head) == "HTTP/1.1 400 Bad Request", "search Content-Type: %r" % status_line(head))
    rc, head, out, _ = search("vs_page", key="")
    check(status_line(head) == "HTTP/1.1 401 Unauthorized", "search without a key: %r" % status_line(head))

    step("keep-alive, other methods and paths")
    h = Https(port, ca)
    conn = h.connection("localhost")
    st1 = h.post("/v1/vector_stores/vs_not_page/search", b'{"query":"a","max_num_results":1}', "k", {"Content-Type": "application/json"}, conn)[0]
    st2 = h.post("/v1/vector_stores/vs_error/search", b'{"query":"b","max_num_results":1}', "k", {"Content-Type": "application/json"}, conn)[0]
    check(st1 == 200 and st2 == 200, "two requests on one connection: %d %d" % (st1, st2))
    conn.close()
    rc, head, out, _ = curl(port, ca, [url + "/v1/realtime/calls"])
    check(status_line(head) == "HTTP/1.1 405 Method Not Allowed" and header(head, "Allow") == "POST", "GET: %r" % status_line(head))
    rc, head, out, _ = curl(port, ca, ["-X", "POST", url + "/v1/other"])
    check(status_line(head) == "HTTP/1.1 404 Not Found", "unknown path: %r" % status_line(head))
    rc, head, out, _ = curl(port, ca, ["-X", "POST", "--http1.0", url + "/v1/realtime/calls"])
    check(status_line(head).startswith("HTTP/1.1 505"), "HTTP/1.0: %r" % status_line(head))

    step("hostile clients: garbage, plain TCP, cut requests, big heads and bodies, a flood")
    ctx = ssl.create_default_context(cafile=ca)

    def raw(data, read=True, timeout=10):
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=timeout), server_hostname="localhost")
        try:
            s.sendall(data)
            if not read:
                return b""
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ConnectionError, ssl.SSLError, socket.timeout):
                    break
                if not chunk:
                    break
                out += chunk
            return out
        finally:
            s.close()

    check(raw(b"\x00\x01garbage\r\n\r\n").startswith(b"HTTP/1.1 400 Bad Request\r\n"), "garbage request line")
    check(raw(b"POST /v1/realtime/calls HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n").startswith(b"HTTP/1.1 400 "), "folded header")
    check(raw(b"POST /v1/realtime/calls HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 40000 + b"\r\n\r\n").startswith(b"HTTP/1.1 431 "), "40 KB head")
    check(raw(b"POST /v1/realtime/calls HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n").startswith(b"HTTP/1.1 413 "), "3 MB body")
    check(raw(b"POST /v1/realtime/calls HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n").startswith(b"HTTP/1.1 400 "), "bad Content-Length")
    check(raw(b"POST /v1/realtime/calls HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n").startswith(b"HTTP/1.1 400 "), "chunked body")
    raw(b"POST /v1/realtime/calls HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf", read=False)
    raw(b"POST /v1/realtime/ca", read=False)
    plain = socket.create_connection(("127.0.0.1", port), timeout=5)
    plain.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    try:
        plain.recv(100)
    except (ConnectionError, socket.timeout):
        pass
    plain.close()
    # A slow reader: the answer waits in the socket until it reads.
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname="localhost")
    s.sendall(b"POST /v1/none HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(1.0)
    check(s.recv(100).startswith(b"HTTP/1.1 404 "), "slow reader")
    s.close()
    results = []

    def one():
        try:
            st = Https(port, ca).post("/v1/vector_stores/vs_not_page/search", b'{"query":"f","max_num_results":1}', "k", {"Content-Type": "application/json"})[0]
        except Exception as e:
            st = repr(e)
        results.append(st)

    threads = [threading.Thread(target=one) for _ in range(100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    check(results.count(200) == 100, "flood of 100 requests: %r" % [r for r in results if r != 200][:5])
    st = Https(port, ca).create(fake_offer(), setup_doc(), key="standin:error-object")[0]
    check(st == 200, "the stand-in serves on after the hostile clients: %r" % st)


# ---------------------------------------------------------------------------------------
# An aiortc client in the voice-agent client's roles.


def make_client_classes():
    import av
    from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from aioice import stun

    class Tone(MediaStreamTrack):
        """20 ms frames at 48 kHz: a tone while `on_until` lies ahead, silence otherwise."""

        kind = "audio"

        def __init__(self, hz):
            super().__init__()
            self.hz = hz
            self.on_until = 0.0
            self.start = None
            self.pts = 0
            self.phase = 0

        async def recv(self):
            if self.start is None:
                self.start = time.time()
            else:
                wait = self.start + self.pts / 48000 - time.time()
                if wait > 0:
                    await asyncio.sleep(wait)
            n = 960
            if time.monotonic() < self.on_until:
                t = (self.phase + np.arange(n)) / 48000
                pcm = (np.sin(2 * math.pi * self.hz * t) * 0.3 * 32767).astype("<i2")
                self.phase += n
            else:
                pcm = np.zeros(n, dtype="<i2")
            frame = av.AudioFrame(format="s16", layout="mono", samples=n)
            frame.planes[0].update(pcm.tobytes())
            frame.pts = self.pts
            frame.sample_rate = 48000
            frame.time_base = fractions.Fraction(1, 48000)
            self.pts += n
            return frame

    class Client:
        """The voice-agent client's side, built from aiortc: it writes the client's offer,
        sends the client's form of STUN request, is ICE controlled and the DTLS client,
        waits for the service's SCTP INIT and opens "KezVoIP-Channel" on stream 1."""

        def __init__(self, tone_hz=660, label=checks.CHANNEL_LABEL, stream=1, client_stun=True):
            self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
            self.tone = Tone(tone_hz)
            self.pc.addTrack(self.tone)
            self.channel = self.pc.createDataChannel(label, id=stream)
            self.client_stun = client_stun
            self.events = asyncio.Queue()
            self.texts = []
            self.heard = []
            self.heard_packets = 0
            self.channel_open = asyncio.Event()
            self.channel_closed = asyncio.Event()
            self.channel.on("open", self.channel_open.set)
            self.channel.on("close", self.channel_closed.set)
            self.channel.on("message", self._on_message)
            self.pc.on("track", lambda track: asyncio.ensure_future(self._listen(track)))
            self.ufrag = secrets.token_hex(4)
            self.pwd = secrets.token_hex(16)
            self.ssrc = secrets.randbelow(0x7FFFFFFF)

        def _on_message(self, text):
            self.texts.append(text)
            try:
                self.events.put_nowait(json.loads(text))
            except ValueError:
                self.events.put_nowait({"type": "<not json>", "text": text})

        async def _listen(self, track):
            try:
                while True:
                    frame = await track.recv()
                    pcm = frame.to_ndarray().reshape(-1, len(frame.layout.channels))[:, 0]
                    if frame.sample_rate != 48000:  # G.711 arrives at 8 kHz
                        pcm = np.repeat(pcm, 48000 // frame.sample_rate)
                    self.heard.append(pcm.astype(np.float64))
                    self.heard_packets += 1
            except Exception:
                pass

        def heard_frequency(self):
            if not self.heard:
                return None
            x = np.concatenate(self.heard)
            spec = np.abs(np.fft.rfft(x * np.hanning(len(x))))
            low = int(20 * len(x) / 48000) + 1
            return float((np.argmax(spec[low:]) + low) * 48000 / len(x))

        async def offer(self, pt=107):
            transceiver = self.pc.getTransceivers()[0]
            transceiver.sender._ssrc = self.ssrc
            connections = {transceiver._transport.transport._connection, self.pc.sctp.transport.transport._connection}
            for c in connections:
                c.local_username, c.local_password = self.ufrag, self.pwd
                if self.client_stun:
                    self._client_requests(c)
            await self.pc.createOffer()
            gatherer = transceiver._transport.transport.iceGatherer
            await gatherer.gather()
            cand = gatherer.getLocalCandidates()[0]
            fp = transceiver._transport.getLocalParameters().fingerprints[0].value.upper()
            text = client_offer(cand.port, self.ufrag, self.pwd, fp, self.ssrc, pt, addr=cand.ip)
            await self.pc.setLocalDescription(RTCSessionDescription(text, "offer"))
            for c in connections:
                c.ice_controlling = False
            self.connection = transceiver._transport.transport._connection
            return text

        @staticmethod
        def _client_requests(connection):
            """The client's Binding Request: USERNAME and USE-CANDIDATE, then integrity and
            fingerprint; no PRIORITY and no role attribute."""

            def build_request(pair, nominate):
                request = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
                request.attributes["USERNAME"] = "%s:%s" % (connection.remote_username, connection.local_username)
                request.attributes["USE-CANDIDATE"] = None
                return request

            connection.build_request = build_request

        async def accept(self, answer):
            await self.pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))

        def send(self, text):
            self.channel.send(text)

        async def event(self, kind, seconds=20):
            """The next event of that type; earlier events of other types are kept in order."""
            end = time.monotonic() + seconds
            skipped = []
            try:
                while True:
                    left = end - time.monotonic()
                    if left <= 0:
                        return None
                    try:
                        ev = await asyncio.wait_for(self.events.get(), left)
                    except asyncio.TimeoutError:
                        return None
                    if isinstance(ev, dict) and ev.get("type") == kind:
                        return ev
                    skipped.append(ev)
            finally:
                self.skipped = skipped

        async def events_until(self, kind, seconds=20):
            """Every event up to and including the first of that type."""
            out = []
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    ev = await asyncio.wait_for(self.events.get(), end - time.monotonic())
                except asyncio.TimeoutError:
                    break
                out.append(ev)
                if isinstance(ev, dict) and ev.get("type") == kind:
                    return out
            return out

        def vanish(self):
            """Stops sending anything at all, as a process that was killed."""
            for p in self.connection._protocols:
                p.transport.abort()

        async def close(self):
            try:
                await asyncio.wait_for(self.pc.close(), 5)
            except Exception:
                pass

    return Client


async def start_call(https, Client, key="standin:", tools=TOOLS, transcription=True, pt=107, **client_args):
    client = Client(**client_args)
    offer = await client.offer(pt)
    loop = asyncio.get_running_loop()
    st, reason, headers, body = await loop.run_in_executor(None, lambda: https.create(offer, setup_doc(tools, transcription), key))
    if not check(st == 201, "set-up of a call (%s): %d %s %r" % (key, st, reason, body[:300])):
        await client.close()
        return None, None
    await client.accept(body.decode())
    return client, headers.get("location")


async def hang_up(https, location, key):
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(None, lambda: https.post(location + "/hangup", b"", key))


def types_of(events):
    return [e.get("type") if isinstance(e, dict) else "<array>" for e in events]


async def call_group(port, d):
    Client = make_client_classes()
    https = Https(port, os.path.join(d, "ca.pem"))
    step("one call with the client's roles")
    key = "standin:tone=440"
    client, location = await start_call(https, Client, key=key)
    if client is None:
        return
    call_id = location.rsplit("/", 1)[1]
    try:
        created = await client.event("session.created", 30)
        if not check(created is not None, "no session.created (log: %s)" % [r for r in read_log(d) if r.get("kind") in ("peer", "violation")]):
            return
        check(created["session"].get("model") == "gpt-realtime" and created["session"].get("tools") == TOOLS, "session.created does not echo the session")

        step("session.update and session.updated")
        client.send(update_event())
        updated = await client.event("session.updated")
        check(updated is not None and updated["session"].get("instructions") == "Be briefer.", "no session.updated echoing the update")

        step("a user text and its response")
        for t in user_text("Hello stand-in"):
            client.send(t)
        evs = await client.events_until("response.done")
        kinds = types_of(evs)
        wanted = ["output_audio_buffer.started", "response.output_audio_transcript.done", "output_audio_buffer.stopped", "response.done"]
        check([k for k in kinds if k in wanted] == wanted, "response events: %r" % kinds)
        check(any(k not in wanted for k in kinds), "no unknown events mixed into the response")
        done = evs[-1] if evs else {}
        check(done.get("response", {}).get("usage") == {"total_tokens": 150, "input_tokens": 100, "output_tokens": 50}, "response.done usage: %r" % done)
        transcript = [e for e in evs if e.get("type") == "response.output_audio_transcript.done"]
        check(transcript and transcript[0]["transcript"] == "Stand-in reply to: Hello stand-in", "transcript: %r" % transcript)
        check(client.heard_packets > 20, "the client heard %d audio frames of the response" % client.heard_packets)
        f = client.heard_frequency()
        check(f is not None and abs(f - 440) < 5, "the client heard %r Hz, not the stand-in's 440 Hz" % f)

        step("a tool call, its output and response.create in that order")
        for t in user_text('tool:get_weather {"city":"Paris"}'):
            client.send(t)
        call = await client.event("response.function_call_arguments.done")
        if check(call is not None and call.get("name") == "get_weather" and call.get("arguments") == '{"city":"Paris"}', "function call: %r" % call):
            await client.event("response.done")
            for t in function_output(call["call_id"], "Sunny, 21 degrees"):
                client.send(t)
            transcript = await client.event("response.output_audio_transcript.done")
            check(transcript is not None and transcript["transcript"].endswith("get_weather: Sunny, 21 degrees"), "tool response: %r" % transcript)
            await client.event("response.done")
            tool = await await_log(d, lambda r: r.get("kind") == "tool" and r.get("call") == call_id, 5)
            check(tool and tool[-1]["order"] == ["function_call_output", "response.create"] and tool[-1]["output"] == "Sunny, 21 degrees", "tool record: %r" % tool)

        step("a tone from the client: speech started and stopped, its transcript, a response")
        client.tone.on_until = time.monotonic() + 1.2
        evs = await client.events_until("response.done", 20)
        kinds = types_of(evs)
        wanted = ["input_audio_buffer.speech_started", "input_audio_buffer.speech_stopped", "conversation.item.input_audio_transcription.completed", "response.output_audio_transcript.done", "response.done"]
        check([k for k in kinds if k in wanted] == wanted, "voice events: %r" % kinds)
        started = [e for e in evs if e.get("type") == "input_audio_buffer.speech_started"]
        stopped = [e for e in evs if e.get("type") == "input_audio_buffer.speech_stopped"]
        if started and stopped:
            check(900 <= stopped[0]["audio_end_ms"] - started[0]["audio_start_ms"] <= 1500, "speech of %d ms for a tone of 1200 ms" % (stopped[0]["audio_end_ms"] - started[0]["audio_start_ms"]))

        step("a refused event: the stand-in answers with an error event")
        client.send('{"type": "response.create"}')
        err = await client.event("error")
        check(err is not None and err["error"]["code"] == "stand_in_check" and "compactly" in err["error"]["message"], "refused event: %r" % err)

        step("the hang-up closes the peer")
        st, reason, headers, body = await hang_up(https, location, key)
        check(st == 200 and reason == "OK", "hang-up: %d %s" % (st, reason))
        try:
            await asyncio.wait_for(client.channel_closed.wait(), 15)
        except asyncio.TimeoutError:
            check(False, "the client's channel stayed open after the hang-up")
    finally:
        await client.close()
    end = await await_log(d, lambda r: r.get("kind") == "call-end" and r.get("call") == call_id, 10)
    check(end and end[-1]["reason"] == "hang-up", "call-end: %r" % end)
    check(end and end[-1]["violations"] == {"event is not written compactly: white space at character 8": 1}, "violations: %r" % (end[-1]["violations"] if end else None))
    fig = [r for r in read_log(d) if r.get("kind") == "audio" and r.get("call") == call_id]
    if check(fig, "no audio record"):
        a = fig[-1]
        check(a.get("frequency") is not None and abs(a["frequency"] - 660) < 5, "the stand-in heard %r Hz, not the client's 660 Hz" % a.get("frequency"))
        check(a["packets"] > 100 and a["lost"] == 0 and a["payload_types"] == {"107": a["packets"]}, "received packets: %r" % a)
        check(a["ssrcs"] == [client.ssrc] and a["srtp_failures"] == 0, "SSRCs %r, SRTP failures %r" % (a["ssrcs"], a["srtp_failures"]))
        check(a.get("wav") == call_id + ".wav" and os.path.getsize(os.path.join(d, a["wav"])) > 48000, "no WAV of what it heard")
        check(a["sent_packets"] >= 150, "the stand-in sent %d packets for three responses" % a["sent_packets"])
    dc = [r for r in read_log(d) if r.get("kind") == "dc" and r.get("call") == call_id]
    check(len([r for r in dc if r["dir"] == "in"]) == 8 and len([r for r in dc if r["dir"] == "out"]) > 20, "data-channel records: %d" % len(dc))

    step("refused on the wire: aioice's STUN requests, a channel on stream 0, another label, another SSRC")
    cases = [
        ("Binding Request attributes", {"client_stun": False}),
        ("DATA_CHANNEL_OPEN on stream 0", {"stream": None}),
        ("DATA_CHANNEL_OPEN bytes", {"label": "Other"}),
        ("RTP SSRC", {}),
    ]
    started = []
    for what, args in cases:
        c, loc = await start_call(https, Client, key="standin:", **args)
        if c is not None:
            started.append((what, c, loc))
            if what == "RTP SSRC":
                c.pc.getTransceivers()[0].sender._ssrc = c.ssrc ^ 1
                c.tone.on_until = time.monotonic() + 5
    for what, c, loc in started:
        vio = await await_log(d, lambda r: r.get("kind") == "violation" and r.get("call") == loc.rsplit("/", 1)[1] and r["what"].startswith(what), 10)
        check(vio, "no violation record for %s" % what)
        if what != "RTP SSRC":
            check(not c.channel_open.is_set() and c.events.empty(), "%s: the channel opened or carried events" % what)
        await hang_up(https, loc, "standin:")
        await c.close()

    step("event variants, an upper-case session.created, PCMU")
    key = "standin:event-upper+event-error+event-error-no-object+event-not-json+event-no-type+large-event=70000+done-total-only"
    client, location = await start_call(https, Client, key=key, pt=0)
    if client is not None:
        try:
            # the large event comes last
            evs = await client.events_until("response.output_audio_transcript.done", 20)
            kinds = types_of(evs)
            check(kinds[:1] == ["SESSION.CREATED"], "upper-case session.created: %r" % kinds[:3])
            check(kinds.count("error") == 3 and "<not json>" in kinds and None in kinds, "event variants: %r" % kinds)
            large = [t for t in client.texts if len(t.encode()) == 70000]
            check(len(large) == 1, "no event of exactly 70000 bytes: %r" % [len(t) for t in client.texts])
            for t in user_text("short"):
                client.send(t)
            done = await client.event("response.done")
            check(done is not None and done["response"]["usage"] == {"total_tokens": 150}, "done-total-only: %r" % done)
            f = client.heard_frequency()
            check(f is not None and abs(f - 440) < 5, "PCMU: the client heard %r Hz" % f)
        finally:
            await hang_up(https, location, key)
            await client.close()
    step("PCMA with the speech, no session.created, a response.done without response")
    key = "standin:done-no-response+no-session-created+speech"
    client, location = await start_call(https, Client, key=key, pt=8)
    if client is not None:
        try:
            await asyncio.wait_for(client.channel_open.wait(), 30)
            for t in user_text("x"):
                client.send(t)
            evs = await client.events_until("response.done", 30)
            check("session.created" not in types_of(evs), "no-session-created sent one")
            done = evs[-1] if evs else {}
            check(done.get("type") == "response.done" and "response" not in done, "done-no-response: %r" % done)
            # espeak-ng's sentence lasts several seconds and is no 440 Hz tone
            f = client.heard_frequency()
            check(client.heard_packets > 150 and f is not None and abs(f - 440) > 5, "speech: %d frames, %r Hz" % (client.heard_packets, f))
        finally:
            await hang_up(https, location, key)
            await client.close()
    step("Opus as payload type 111, session.created in an array, a failed response.done, a peer that drops")
    client, location = await start_call(https, Client, key="standin:event-array+done-failed-no-details+drop-after=4+opus-pt=111")
    if client is not None:
        call_id = location.rsplit("/", 1)[1]
        try:
            await asyncio.wait_for(client.channel_open.wait(), 30)
            for _ in range(100):
                if client.texts:
                    break
                await asyncio.sleep(0.05)
            check(client.texts[:1] and client.texts[0].startswith('[{"type":"session.created"'), "event-array: %r" % client.texts[:1])
            for t in user_text("x"):
                client.send(t)
            done = await client.event("response.done", 5)
            check(done is not None and done["response"] == {"id": done["response"]["id"], "object": "realtime.response", "status": "failed"}, "done-failed-no-details: %r" % done)
            try:
                await asyncio.wait_for(client.channel_closed.wait(), 10)
            except asyncio.TimeoutError:
                check(False, "drop-after=4 did not close the peer")
        finally:
            await client.close()
        fig = await await_log(d, lambda r: r.get("kind") == "audio" and r.get("call") == call_id, 10)
        check(fig and list(fig[-1]["payload_types"]) == ["111"] and fig[-1]["negotiated"]["payload_type"] == 111, "opus-pt=111: %r" % fig)
        end = [r for r in read_log(d) if r.get("kind") == "call-end" and r.get("call") == call_id]
        check(end and end[-1]["reason"] == "drop-after" and end[-1]["violations"] == {}, "drop-after: %r" % end)


# ---------------------------------------------------------------------------------------
# Workers, load, many calls, a vanishing client.


async def workers_group(port, d):
    Client = make_client_classes()
    https = Https(port, os.path.join(d, "ca.pem"))
    step("calls spread over the workers")
    clients = []
    for i in range(4):
        c, loc = await start_call(https, Client)
        if c is not None:
            clients.append((c, loc))
    for c, loc in clients:
        check(await c.event("session.created", 30) is not None, "worker call without session.created")
        for t in user_text("hi"):
            c.send(t)
    for c, loc in clients:
        check(await c.event("response.done") is not None, "worker call without response.done")
        await hang_up(https, loc, "standin:")
        await c.close()
    answered = [r for r in read_log(d) if r.get("kind") == "peer" and r.get("state") == "answered"]
    check({r.get("worker") for r in answered} == {1, 2}, "calls did not use both workers: %r" % [r.get("worker") for r in answered])

    step("the load scenario: continuous audio both ways, packets counted, CPU reported")
    c, loc = await start_call(https, Client, key="standin:load")
    if c is not None:
        check(await c.event("session.created", 30) is not None, "load call without session.created")
        c.tone.on_until = time.monotonic() + 60
        await asyncio.sleep(2.0)
        check(c.heard_packets >= 40, "the load call sent %d packets in two seconds" % c.heard_packets)
        await hang_up(https, loc, "standin:load")
        await c.close()
        call_id = loc.rsplit("/", 1)[1]
        fig = await await_log(d, lambda r: r.get("kind") == "audio" and r.get("call") == call_id, 10)
        if check(fig, "no record of the load call"):
            a = fig[-1]
            check(a["packets"] >= 50 and "wav" not in a and a.get("arrivals_file") and "interarrival_ms" in a and "cpu_process" in a, "load record: %r" % a)
            lines = open(os.path.join(d, a["arrivals_file"])).read().split("\n")
            check(len([l for l in lines if l]) == a["packets"], "arrivals file")

    step("forty calls at once, then forty hang-ups")
    loop = asyncio.get_running_loop()
    made = await asyncio.gather(*(loop.run_in_executor(None, lambda: https.create(fake_offer(), setup_doc(), key="k")) for _ in range(40)))
    check([m[0] for m in made] == [201] * 40, "forty set-ups: %r" % sorted({m[0] for m in made}))
    locs = [m[2].get("location") for m in made if m[0] == 201]
    hung = await asyncio.gather(*(loop.run_in_executor(None, lambda l=l: https.post(l + "/hangup", b"", "k")) for l in locs))
    check([h[0] for h in hung] == [200] * len(locs), "forty hang-ups: %r" % sorted({h[0] for h in hung}))
    ids = {l.rsplit("/", 1)[1] for l in locs}
    ended = await await_log(d, lambda r: r.get("kind") == "call-end" and r.get("call") in ids and len(ids) == len({x.get("call") for x in read_log(d) if x.get("kind") == "call-end" and x.get("call") in ids}), 20)
    check(ended, "not every one of the forty peers ended")

    step("silent (STUN never answered) and bad-fingerprint: no channel opens")
    pairs = []
    for key in ("standin:silent", "standin:bad-fingerprint"):
        c, loc = await start_call(https, Client, key=key)
        if c is not None:
            pairs.append((key, c, loc))
    await asyncio.sleep(6)
    for key, c, loc in pairs:
        check(not c.channel_open.is_set(), "%s: the channel opened" % key)
        check((await hang_up(https, loc, key))[0] == 200, "%s: hang-up" % key)
        await c.close()

    step("a client that vanishes mid-call")
    c, loc = await start_call(https, Client)
    if c is not None:
        check(await c.event("session.created", 30) is not None, "vanishing call without session.created")
        c.vanish()
        call_id = loc.rsplit("/", 1)[1]
        end = await await_log(d, lambda r: r.get("kind") == "call-end" and r.get("call") == call_id, 20)
        check(end and "sent nothing" in end[-1]["reason"], "the vanished client's call: %r" % end)
        st = (await hang_up(https, loc, "standin:"))[0]
        check(st == 200, "a hang-up after the peer ended by itself: %d" % st)
        await c.close()


# ---------------------------------------------------------------------------------------
# The checks on hostile input: whatever arrives, a check refuses it with CheckError and
# never fails any other way (which would cost a request its answer, or a call its
# data channel).


def mutations(value, rng, depth=0):
    """A copy of a JSON value with one random change somewhere inside."""
    others = [None, True, 0, -1, 1.5, "", "x", [], {}, [1], {"a": 1}, "\u0000", 10**30]
    if depth > 6 or not isinstance(value, (dict, list)) or not value or rng.random() < 0.2:
        return rng.choice(others)
    if isinstance(value, dict):
        keys = list(value)
        k = rng.choice(keys)
        out = dict(value)
        r = rng.random()
        if r < 0.15:
            del out[k]
        elif r < 0.3:
            out[k + "x"] = rng.choice(others)
        elif r < 0.4:
            out = dict(reversed(list(out.items())))
        else:
            out[k] = mutations(value[k], rng, depth + 1)
        return out
    i = rng.randrange(len(value))
    out = list(value)
    if rng.random() < 0.2:
        out.insert(i, rng.choice(others))
    else:
        out[i] = mutations(value[i], rng, depth + 1)
    return out


def text_mutation(text, rng):
    b = bytearray(text.encode())
    for _ in range(rng.randint(1, 4)):
        if not b:
            break
        i = rng.randrange(len(b))
        r = rng.random()
        if r < 0.4:
            b[i] = rng.randrange(256)
        elif r < 0.7:
            del b[i : i + rng.randint(1, 20)]
        else:
            b[i:i] = rng.choice([b'"', b"{", b"}", b"\r\n", b" ", b"\x00", b"\xff", b"9"])
    return bytes(b)


def checks_group():
    import random

    rng = random.Random(17)
    setup = json.loads(setup_doc(tools=TOOLS))
    events = [json.loads(update_event())] + [json.loads(t) for t in user_text("hi") + function_output("call_1", "out")]
    offer = fake_offer()
    inputs = 0

    def only_check_errors(fn, arg, what):
        nonlocal inputs
        inputs += 1
        try:
            fn(arg)
        except checks.CheckError:
            pass
        except Exception as e:
            check(False, "%s raised %s: %s on %r" % (what, type(e).__name__, e, arg[:300]))

    step("the checks take hostile input")
    for _ in range(3000):
        only_check_errors(checks.check_session_part, compact(mutations(setup, rng)), "session part")
        only_check_errors(checks.check_client_event, compact(mutations(rng.choice(events), rng)), "client event")
        only_check_errors(lambda t: checks.check_session_part(t.decode("utf-8", "replace")), text_mutation(setup_doc(TOOLS), rng), "session text")
        only_check_errors(lambda t: checks.check_offer(t.decode("utf-8", "replace")), text_mutation(offer, rng), "offer")
        only_check_errors(checks.split_multipart, text_mutation(multipart(offer, setup_doc()).decode(), rng), "multipart")
        only_check_errors(lambda t: checks.check_search_body(t.decode("utf-8", "replace")), text_mutation('{"query":"q\\"","max_num_results":2,"filters":{"a":1}}', rng), "search body")
    only_check_errors(checks.check_client_event, "[" * 100000 + "]" * 100000, "deep nesting")
    # The valid forms pass, among them the client's own session documents.
    step("the client's golden session documents pass the checks")
    import glob

    goldens = sorted(glob.glob(os.path.join(HERE, "..", "webrtc", "golden", "*.json")))
    for path in goldens:
        text = open(path, encoding="utf-8").read().rstrip("\n")
        try:
            if os.path.basename(path).startswith("update_session"):
                checks.check_client_event(text.replace('"EVENT_ID"', '"1a-2b-3c-7fffffff"'))
            else:
                checks.check_session_part(text)
        except checks.CheckError as e:
            check(False, "%s: %s" % (os.path.basename(path), e.message))
    check(goldens, "no golden session documents in tests/webrtc/golden")
    print("%d golden documents" % len(goldens))
    checks.check_session_part(setup_doc(TOOLS))
    for ev in events:
        checks.check_client_event(compact(ev))
    checks.check_offer(offer)
    print("%d inputs" % inputs)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("group", choices=["checks", "https", "call", "workers"])
    p.add_argument("--port", type=int)
    p.add_argument("--dir")
    p.add_argument("--seconds", type=int, default=150)
    args = p.parse_args()
    signal.signal(signal.SIGALRM, lambda *a: (print("FAIL: the smoke test ran out of time", flush=True), os._exit(3)))
    signal.alarm(args.seconds)
    import logging

    logging.basicConfig(level=logging.ERROR)
    # aioice retransmits from a timer after a closed client's socket is gone; that noise
    # belongs to the client side of this script, not to the stand-in
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    if args.group == "checks":
        checks_group()
    elif args.group == "https":
        https_group(args.port, args.dir)
    elif args.group == "call":
        asyncio.run(call_group(args.port, args.dir))
    else:
        asyncio.run(workers_group(args.port, args.dir))
    print("%d failures" % len(FAILURES), flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())

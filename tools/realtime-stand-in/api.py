"""The service's REST side: call set-up, hang-up and vector-store search, with the
scenarios that make it answer in every way the client has to handle."""

import asyncio
import json
import re
import secrets
from collections import OrderedDict
from dataclasses import asdict

import scenarios as sc
from checks import (
    MULTIPART_TYPE,
    USER_AGENT,
    CheckError,
    check_offer,
    check_search_body,
    check_session_part,
    split_multipart,
)
from https_front import Response
from records import dumps, header_for_record, key_label

CALLS_PATH = "/v1/realtime/calls"
_HANGUP = re.compile(r"/v1/realtime/calls/([^/?#]*)/hangup")
_SEARCH = re.compile(r"/v1/vector_stores/([^/?#]*)/search")
# Headers an HTTP library adds on its own beside the ones the client sets.
_LIBRARY_HEADERS = {"host", "accept", "content-length", "connection"}
KNOWN_IDS = 10000  # ids of ended calls kept for their hang-ups


def error_body(message, kind="invalid_request_error", code="stand_in_check", param=None):
    return dumps({"error": {"message": message, "type": kind, "code": code, "param": param}}).encode()


def json_response(status, obj_or_bytes, headers=(), reason=None):
    body = obj_or_bytes if isinstance(obj_or_bytes, bytes) else dumps(obj_or_bytes).encode()
    return Response(status, body, [("Content-Type", "application/json")] + list(headers), reason=reason)


def refuse(e, status=400):
    return json_response(status, error_body(e.message, param=e.param or None))


def unauthorized(message):
    return json_response(401, error_body(message, code="invalid_api_key"))


class Api:
    def __init__(self, records, backend):
        self.records = records
        self.backend = backend
        self.calls = {}  # call id -> {"key", "active", "hung_up"}
        self.ended = OrderedDict()

    async def handle(self, req):
        rec = {
            "method": req.method,
            "path": req.target,
            "version": req.version,
            "headers": [[n, header_for_record(n, v)] for n, v in req.headers],
        }
        try:
            resp = await self._route(req, rec)
        except Exception as e:  # a fault here must cost one request, not the server
            rec["error"] = "internal: %s: %s" % (type(e).__name__, e)
            resp = json_response(500, error_body("stand-in fault: %s" % e, kind="server_error", code="stand_in_fault"))
        rec["status"] = resp.status
        if resp.status >= 400 and "check" not in rec and resp.body:
            try:
                rec["check"] = json.loads(resp.body)["error"]["message"]
            except (ValueError, KeyError, TypeError):
                pass
        if resp.drop:
            rec["dropped"] = True
        if "parts" not in rec and "body" not in rec:
            rec["body"] = req.body.decode("utf-8", "replace")
        self.records.write("http", **rec)
        return resp

    async def _route(self, req, rec):
        path = req.target
        if path == CALLS_PATH:
            kind = "create"
        elif _HANGUP.fullmatch(path):
            kind = "hangup"
        elif _SEARCH.fullmatch(path):
            kind = "search"
        else:
            return json_response(404, error_body("no such endpoint: %s" % path[:200], code="not_found"))
        if req.method != "POST":
            return json_response(405, error_body("%s takes POST" % path[:200], code="method_not_allowed"), [("Allow", "POST")])
        allowed = _LIBRARY_HEADERS | {"user-agent", "authorization"} | ({"content-type"} if kind != "hangup" else set())
        for name, _ in req.headers:
            if name.lower() not in allowed:
                return refuse(CheckError("the client never sends a %s header here" % name, "headers"))
        ua = req.values("user-agent")
        if ua != [USER_AGENT]:
            return refuse(CheckError("User-Agent must be %r, not %r" % (USER_AGENT, ua), "User-Agent"))
        auth = req.values("authorization")
        if len(auth) != 1 or not auth[0].startswith("Bearer "):
            return unauthorized("an Authorization: Bearer <key> header is required")
        key = auth[0][len("Bearer ") :]
        if not key:
            return unauthorized("the API key is empty")
        if kind == "create":
            return await self._create(req, rec, key)
        if kind == "hangup":
            return await self._hangup(req, rec, key, _HANGUP.fullmatch(path).group(1))
        return await self._search(req, rec, _SEARCH.fullmatch(path).group(1))

    # -- call set-up -----------------------------------------------------------------

    async def _create(self, req, rec, key):
        if req.values("content-type") != [MULTIPART_TYPE]:
            return refuse(CheckError("Content-Type must be %r" % MULTIPART_TYPE, "Content-Type"))
        try:
            sdp, session_text = split_multipart(req.body)
            rec["parts"] = {"sdp": sdp, "session": session_text}
            offer = check_offer(sdp)
            session = check_session_part(session_text)
            scenarios = sc.parse_key(key)
        except CheckError as e:
            rec["check"] = e.message
            return refuse(e)
        rec["scenarios"] = {k: v for k, v in scenarios.items()}
        if "http-401" in scenarios:
            return unauthorized("Incorrect API key provided (stand-in scenario)")
        if "drop" in scenarios:
            return Response(0, drop=True)
        if "error-object" in scenarios:
            return json_response(200, error_body("Stand-in error object", code="stand_in_error", param="session"))
        if "error-message-only" in scenarios:
            return json_response(200, dumps({"error": {"message": "Stand-in error message"}}).encode())
        if "no-reason" in scenarios:
            return json_response(500, error_body("Stand-in status without a reason phrase", kind="server_error"), reason="")
        call_id = "rtc_" + secrets.token_hex(16)
        rec["call"] = call_id
        location = [("Location", "%s/%s" % (CALLS_PATH, call_id))]
        if "redirect" in scenarios:
            self._register(call_id, key, active=False)
            return Response(302, b"", location)
        if "empty-204" in scenarios:
            self._register(call_id, key, active=False)
            return Response(204, b"", location)
        if "bad-sdp" in scenarios:
            self._register(call_id, key, active=False)
            return Response(201, b"this is not an SDP answer\r\n", [("Content-Type", "application/sdp")] + location)
        try:
            answer = await self.backend.open(call_id, sdp, asdict(offer), session, scenarios)
        except Exception as e:
            rec["error"] = "peer: %s: %s" % (type(e).__name__, e)
            fault = error_body("the stand-in could not answer: %s" % e, kind="server_error", code="stand_in_fault")
            return json_response(500, fault)
        self._register(call_id, key, active=True)
        rec["answer"] = answer
        if "slow-answer" in scenarios:
            await asyncio.sleep(scenarios["slow-answer"])
        headers = [("Content-Type", "application/sdp")] + ([] if "no-location" in scenarios else location)
        return Response(201, answer.encode(), headers)

    def _register(self, call_id, key, active):
        self.calls[call_id] = {"key": key, "active": active, "hung_up": False}
        if not active:
            self._forget_later(call_id)

    def call_ended(self, call_id):
        """The peer ended by itself; the id stays known for a later hang-up."""
        call = self.calls.get(call_id)
        if call is not None:
            call["active"] = False
            self._forget_later(call_id)

    # -- hang-up ---------------------------------------------------------------------

    async def _hangup(self, req, rec, key, call_id):
        rec["call"] = call_id
        if req.body:
            return refuse(CheckError("the hang-up is sent with an empty body", "body"))
        call = self.calls.get(call_id)
        if call is None:
            return json_response(404, error_body("no call %s" % call_id[:100], code="call_not_found", param="call_id"))
        if key != call["key"]:
            what = "the hang-up's key (%s) is not the call's key (%s)" % (key_label(key), key_label(call["key"]))
            return refuse(CheckError(what, "Authorization"))
        if call["hung_up"]:
            rec["repeat"] = True
            return json_response(404, error_body("call %s was already hung up" % call_id, code="call_not_found", param="call_id"))
        call["hung_up"] = True
        active = call["active"]
        call["active"] = False
        if active:
            await self.backend.hangup(call_id)
        self.records.write("hangup", call=call_id, active=active)
        self._forget_later(call_id)
        return json_response(200, {})

    def _forget_later(self, call_id):
        """Ended calls stay known for their hang-ups, the oldest going first once there are
        more than KNOWN_IDS of them."""
        self.ended[call_id] = True
        while len(self.ended) > KNOWN_IDS:
            old, _ = self.ended.popitem(last=False)
            self.calls.pop(old, None)

    # -- vector-store search ---------------------------------------------------------

    async def _search(self, req, rec, store):
        if req.values("content-type") != ["application/json"]:
            return refuse(CheckError("Content-Type must be 'application/json'", "Content-Type"))
        try:
            text = req.body.decode("utf-8")
            query, limit, filters = check_search_body(text)
        except UnicodeDecodeError:
            return refuse(CheckError("the search body is not UTF-8", "body"))
        except CheckError as e:
            rec["check"] = e.message
            return refuse(e)
        rec["search"] = {"store": store, "query": query, "max_num_results": limit, "filters": filters}
        slow = re.fullmatch(r"vs_slow(?:_(\d{1,3}))?", store)
        if slow:
            await asyncio.sleep(int(slow.group(1) or 2))
            return json_response(200, page(query))
        if store == "vs_page":
            return json_response(200, page(query))
        if store == "vs_null_content":
            return json_response(200, null_content_page())
        if store == "vs_not_page":
            return json_response(200, {"object": "list", "data": [{"content": [{"type": "text", "text": "Not a page"}]}]})
        if store == "vs_error":
            return json_response(200, error_body("Stand-in search error", code="stand_in_search", param="query"))
        if store == "vs_401":
            return unauthorized("Incorrect API key provided (stand-in search)")
        return json_response(404, error_body("no vector store %r" % store[:100], code="not_found", param="vector_store_id"))


def page(query):
    """Two results of two texts each; the client's content is the four texts in order,
    each followed by two line feeds."""
    return {
        "object": "vector_store.search_results.page",
        "search_query": [query],
        "data": [
            {
                "file_id": "file_standin_1",
                "filename": "first.txt",
                "score": 0.91,
                "attributes": {},
                "content": [
                    {"type": "text", "text": "First result, first text for: " + query},
                    {"type": "text", "text": "First result, second text"},
                ],
            },
            {
                "file_id": "file_standin_2",
                "filename": "second.txt",
                "score": 0.52,
                "attributes": {},
                "content": [
                    {"type": "text", "text": "Second result, first text"},
                    {"type": "text", "text": "Second result, second text"},
                ],
            },
        ],
        "has_more": False,
        "next_page": None,
    }


def null_content_page():
    """A page whose content the client reads as "\\n\\nKept text\\n\\n": a null content and a
    missing one add nothing, a null text adds an empty text, the walk of a content array
    stops at an element without "text", and the walk of "data" at an element that is
    not an object."""
    return {
        "object": "vector_store.search_results.page",
        "data": [
            {"file_id": "file_null", "content": None},
            {"file_id": "file_missing"},
            {
                "file_id": "file_mixed",
                "content": [
                    {"type": "text", "text": None},
                    {"type": "text", "text": "Kept text"},
                    {"type": "text"},
                    {"type": "text", "text": "Not reached"},
                ],
            },
            "not an object",
            {"file_id": "file_after", "content": [{"type": "text", "text": "Not reached either"}]},
        ],
        "has_more": False,
        "next_page": None,
    }

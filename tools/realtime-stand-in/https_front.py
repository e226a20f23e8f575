"""A small HTTP/1.1 server over TLS on plain asyncio: keep-alive, reason phrases, bounded
sizes and times, and a clear 4xx for anything it cannot read."""

import asyncio
import email.utils
import json
import http
import re
import ssl
from dataclasses import dataclass, field

MAX_HEAD = 32 * 1024
MAX_HEADERS = 100
MAX_BODY = 2 * 1024 * 1024
HEAD_SECONDS = 30.0  # to read a request head, and the longest idle keep-alive
BODY_SECONDS = 30.0
MAX_CONNECTIONS = 1000

_REQUEST_LINE = re.compile(r"([A-Z]+) (\S+) (HTTP/\d\.\d)")
_HEADER = re.compile(r"([!#$%&'*+\-.^_`|~0-9A-Za-z]+):[ \t]*(.*?)[ \t]*")


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: list
    body: bytes = b""
    peer: tuple = ()

    def values(self, name):
        name = name.lower()
        return [v for n, v in self.headers if n.lower() == name]


@dataclass
class Response:
    status: int
    body: bytes = b""
    headers: list = field(default_factory=list)
    reason: str = None  # None: the standard phrase; "": a status line without a phrase
    close: bool = False
    drop: bool = False  # close the connection without any response


class HttpError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def render(resp, closing):
    reason = http.HTTPStatus(resp.status).phrase if resp.reason is None else resp.reason
    line = "HTTP/1.1 %d %s" % (resp.status, reason) if reason else "HTTP/1.1 %d" % resp.status
    headers = [("Date", email.utils.formatdate(usegmt=True))] + list(resp.headers)
    if resp.status != 204 and not (100 <= resp.status < 200):
        headers.append(("Content-Length", str(len(resp.body))))
    if closing:
        headers.append(("Connection", "close"))
    head = line + "\r\n" + "".join("%s: %s\r\n" % h for h in headers) + "\r\n"
    return head.encode("latin-1") + (b"" if resp.status == 204 else resp.body)


def parse_head(raw):
    text = raw.decode("latin-1")
    lines = text[:-4].split("\r\n")
    m = _REQUEST_LINE.fullmatch(lines[0])
    if not m:
        raise HttpError(400, "the request line is not METHOD SP target SP HTTP-version")
    if len(lines) - 1 > MAX_HEADERS:
        raise HttpError(431, "more than %d header lines" % MAX_HEADERS)
    headers = []
    for line in lines[1:]:
        if "\n" in line or "\r" in line:
            raise HttpError(400, "a header line that does not end with CRLF")
        if line[:1] in (" ", "\t"):
            raise HttpError(400, "a folded header line")
        h = _HEADER.fullmatch(line)
        if not h:
            raise HttpError(400, "a header line that is not name: value")
        headers.append((h.group(1), h.group(2)))
    return Request(m.group(1), m.group(2), m.group(3), headers)


class HttpsFront:
    """Serves `handler(request) -> Response` on one TLS listener."""

    def __init__(self, handler, on_error):
        self.handler = handler
        self.on_error = on_error  # (peer, status, message): requests refused before the handler
        self.server = None
        self.connections = set()

    async def start(self, host, port, cert, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(cert, key)
        ctx.set_alpn_protocols(["http/1.1"])
        self.server = await asyncio.start_server(
            self._serve, host, port, ssl=ctx, limit=MAX_HEAD, ssl_handshake_timeout=10, reuse_address=True
        )
        return self.server.sockets[0].getsockname()[1]

    async def stop(self):
        if self.server is not None:
            self.server.close()
        for writer in list(self.connections):
            writer.transport.abort()
        self.connections.clear()

    async def _serve(self, reader, writer):
        if len(self.connections) >= MAX_CONNECTIONS:
            writer.transport.abort()
            return
        self.connections.add(writer)
        peer = writer.get_extra_info("peername") or ()
        try:
            while True:
                try:
                    raw = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), HEAD_SECONDS)
                except asyncio.IncompleteReadError as e:
                    if e.partial.strip():
                        self.on_error(peer, 0, "the connection closed inside a request head")
                    return
                except asyncio.LimitOverrunError:
                    await self._refuse(writer, reader, peer, HttpError(431, "the request head exceeds %d bytes" % MAX_HEAD))
                    return
                except asyncio.TimeoutError:
                    return
                try:
                    req = parse_head(raw)
                    req.peer = peer
                    self._check_framing(req)
                    n = int(req.values("content-length")[0]) if req.values("content-length") else 0
                    try:
                        req.body = await asyncio.wait_for(reader.readexactly(n), BODY_SECONDS) if n else b""
                    except asyncio.TimeoutError:
                        raise HttpError(408, "the body did not arrive within %g s" % BODY_SECONDS)
                except HttpError as e:
                    await self._refuse(writer, reader, peer, e)
                    return
                resp = await self.handler(req)
                if resp.drop:
                    writer.transport.abort()
                    return
                closing = resp.close or any(v.lower() == "close" for v in req.values("connection"))
                writer.write(render(resp, closing))
                await writer.drain()
                if closing:
                    await self._linger(reader)
                    return
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError, OSError):
            pass
        finally:
            self.connections.discard(writer)
            writer.close()
            try:
                await asyncio.wait_for(writer.wait_closed(), 2)
            except Exception:
                pass

    @staticmethod
    def _check_framing(req):
        if req.version != "HTTP/1.1":
            raise HttpError(505, "only HTTP/1.1 is served, not %s" % req.version)
        if not req.values("host") or len(req.values("host")) > 1:
            raise HttpError(400, "an HTTP/1.1 request carries exactly one Host header")
        if req.values("expect"):
            raise HttpError(400, "the client never sends Expect (got Expect: %s)" % req.values("expect")[0])
        if req.values("transfer-encoding"):
            raise HttpError(400, "the client sends its body with Content-Length, not Transfer-Encoding")
        lengths = req.values("content-length")
        if len(lengths) > 1:
            raise HttpError(400, "more than one Content-Length")
        if lengths:
            if not re.fullmatch(r"\d{1,10}", lengths[0]):
                raise HttpError(400, "Content-Length %r is not a number" % lengths[0][:40])
            if int(lengths[0]) > MAX_BODY:
                raise HttpError(413, "a body of %s bytes is more than %d" % (lengths[0], MAX_BODY))

    async def _refuse(self, writer, reader, peer, e):
        self.on_error(peer, e.status, e.message)
        error = {"message": e.message, "type": "invalid_request_error", "code": "stand_in_check", "param": "http"}
        body = json.dumps({"error": error}, ensure_ascii=False).encode()
        try:
            writer.write(render(Response(e.status, body, [("Content-Type", "application/json")]), True))
            await writer.drain()
            await self._linger(reader)
        except (ConnectionError, ssl.SSLError, OSError):
            pass

    @staticmethod
    async def _linger(reader):
        """Reads what the client still sends for a moment, so closing does not reset the
        connection before it has read the answer."""
        try:
            async with asyncio.timeout(1.0):
                while await reader.read(65536):
                    pass
        except (TimeoutError, ConnectionError, ssl.SSLError, OSError, asyncio.LimitOverrunError):
            pass

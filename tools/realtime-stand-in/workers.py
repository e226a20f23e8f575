"""Where the peers run: in the front's own process, or spread over worker processes that
the front drives over their standard input and output (one JSON object per line)."""

import asyncio
import itertools
import json
import sys

from records import dumps

PIPE_LIMIT = 64 * 1024 * 1024
OPEN_SECONDS = 30.0


class LocalBackend:
    def __init__(self, host):
        self.host = host

    async def open(self, call_id, offer_sdp, offer, session, scenarios):
        from checks import OfferInfo

        return await asyncio.wait_for(self.host.open(call_id, offer_sdp, OfferInfo(**offer), session, scenarios), OPEN_SECONDS)

    async def hangup(self, call_id):
        return await self.host.hangup(call_id)

    async def close(self):
        await self.host.close_all()


class Worker:
    def __init__(self, index, proc):
        self.index = index
        self.proc = proc
        self.active = 0
        self.ready = asyncio.get_running_loop().create_future()
        self.reader = None

    def send(self, obj):
        if self.proc.stdin is None or self.proc.stdin.is_closing():
            raise ConnectionError("worker %d is gone" % self.index)
        self.proc.stdin.write((dumps(obj) + "\n").encode())


class WorkerPool:
    """N worker processes behind the one front; each call goes to the least busy one."""

    def __init__(self, records, on_ended):
        self.records = records
        self.on_ended = on_ended
        self.workers = []
        self.owner = {}
        self.waiting = {}
        self.ids = itertools.count(1)

    async def start(self, count, argv):
        for i in range(1, count + 1):
            proc = await asyncio.create_subprocess_exec(
                *argv, "--worker", str(i), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, limit=PIPE_LIMIT
            )
            w = Worker(i, proc)
            w.reader = asyncio.ensure_future(self._read(w))
            self.workers.append(w)
        try:
            await asyncio.wait_for(asyncio.gather(*(w.ready for w in self.workers)), OPEN_SECONDS)
        except asyncio.TimeoutError:
            raise RuntimeError("a worker process did not start within %g s" % OPEN_SECONDS)

    async def _read(self, w):
        try:
            while True:
                line = await w.proc.stdout.readline()
                if not line:
                    break
                try:
                    msg = json.loads(line)
                except ValueError:
                    print("stand-in: worker %d wrote %r" % (w.index, line[:200]), file=sys.stderr)
                    continue
                self._on_message(w, msg)
        finally:
            if not w.ready.done():
                w.ready.set_exception(RuntimeError("worker %d ended before it was ready" % w.index))
            for req, (worker, fut) in list(self.waiting.items()):
                if worker is w and not fut.done():
                    fut.set_exception(ConnectionError("worker %d ended" % w.index))
            # the calls of a worker that died end with it
            for call_id, worker in list(self.owner.items()):
                if worker is w:
                    del self.owner[call_id]
                    self.on_ended(call_id)

    def _on_message(self, w, msg):
        op = msg.get("op")
        if op == "ready":
            if not w.ready.done():
                w.ready.set_result(True)
        elif op == "record":
            self.records.write_record(msg["record"])
        elif op == "reply":
            entry = self.waiting.pop(msg.get("req"), None)
            if entry and not entry[1].done():
                if "error" in msg:
                    entry[1].set_exception(RuntimeError(msg["error"]))
                else:
                    entry[1].set_result(msg.get("result"))
        elif op == "ended":
            w.active = max(0, w.active - 1)
            self.owner.pop(msg.get("call"), None)
            self.on_ended(msg.get("call"))

    async def _ask(self, w, obj):
        req = next(self.ids)
        fut = asyncio.get_running_loop().create_future()
        self.waiting[req] = (w, fut)
        w.send(dict(obj, req=req))
        try:
            return await asyncio.wait_for(fut, OPEN_SECONDS)
        finally:
            self.waiting.pop(req, None)

    async def open(self, call_id, offer_sdp, offer, session, scenarios):
        live = [w for w in self.workers if w.proc.returncode is None]
        if not live:
            raise RuntimeError("no worker process is running")
        w = min(live, key=lambda x: x.active)
        w.active += 1
        self.owner[call_id] = w
        try:
            request = {"op": "open", "call": call_id, "sdp": offer_sdp, "offer": offer, "session": session}
            return await self._ask(w, dict(request, scenarios=scenarios))
        except Exception:
            if self.owner.pop(call_id, None) is not None:
                w.active = max(0, w.active - 1)
            raise

    async def hangup(self, call_id):
        w = self.owner.get(call_id)
        if w is None or w.proc.returncode is not None:
            return False
        try:
            return await self._ask(w, {"op": "hangup", "call": call_id})
        except (ConnectionError, asyncio.TimeoutError, RuntimeError):
            return False

    async def close(self):
        for w in self.workers:
            try:
                w.send({"op": "quit"})
                w.proc.stdin.close()
            except (ConnectionError, OSError, RuntimeError):
                pass
        for w in self.workers:
            try:
                await asyncio.wait_for(w.proc.wait(), 8)
            except asyncio.TimeoutError:
                w.proc.kill()
                await w.proc.wait()
            try:
                await asyncio.wait_for(w.reader, 2)
            except (asyncio.TimeoutError, Exception):
                pass


async def worker_main(host, records_out):
    """A worker's life: serve the front's requests until it says quit or its pipe closes."""
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=PIPE_LIMIT)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    host.on_ended = lambda call_id: records_out({"op": "ended", "call": call_id})
    records_out({"op": "ready"})
    tasks = set()

    async def serve(msg):
        reply = {"op": "reply", "req": msg.get("req")}
        try:
            if msg["op"] == "open":
                from checks import OfferInfo

                reply["result"] = await host.open(msg["call"], msg["sdp"], OfferInfo(**msg["offer"]), msg["session"], msg["scenarios"])
            elif msg["op"] == "hangup":
                reply["result"] = await host.hangup(msg["call"])
        except Exception as e:
            reply["error"] = "%s: %s" % (type(e).__name__, e)
        records_out(reply)

    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if msg.get("op") == "quit":
            break
        t = asyncio.ensure_future(serve(msg))
        tasks.add(t)
        t.add_done_callback(tasks.discard)
    await host.close_all()

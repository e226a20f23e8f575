#!/usr/bin/python3
"""Local stand-in for the Realtime service, on loopback only.

    /usr/bin/python3 tools/realtime-stand-in/stand_in.py --dir D [--port P] [--workers N]

Makes D/ca.pem (the CA a client trusts) and a server certificate for 127.0.0.1 and
localhost, makes its speech with espeak-ng, serves HTTPS on 127.0.0.1, prints
"ready <port>" and runs until SIGTERM or until its standard input closes. See README.md."""

import argparse
import asyncio
import logging
import os
import signal
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

SHUTDOWN_SECONDS = 20  # after this the process leaves whatever is still closing


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local stand-in for the Realtime service (loopback only).")
    p.add_argument("--dir", required=True, help="folder for the CA, certificates, speech, log.jsonl and WAV files")
    p.add_argument("--port", type=int, default=0, help="HTTPS port on 127.0.0.1 (default: a free one)")
    p.add_argument("--workers", type=int, default=0, help="spread the peers over N worker processes (default: none)")
    p.add_argument("--idle-seconds", type=float, default=15.0, help="end a call whose client sent nothing for this long")
    p.add_argument("--worker", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--t0", type=float, default=0.0, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if not 0 <= args.port <= 65535:
        p.error("--port must be 0 to 65535")
    if not 0 <= args.workers <= 64:
        p.error("--workers must be 0 to 64")
    if args.idle_seconds <= 0:
        p.error("--idle-seconds must be positive")
    return args


def leave_when_stuck():
    """Once stopping has begun, nothing may keep the process alive for long."""
    t = threading.Timer(SHUTDOWN_SECONDS, lambda: os._exit(3))
    t.daemon = True
    t.start()


def quiet_closing_errors(loop):
    """aiortc leaves tasks that fail with these once a peer was closed under them; they
    say nothing about the client."""
    from aiortc.exceptions import InvalidStateError

    def handler(loop, context):
        if isinstance(context.get("exception"), (InvalidStateError, ConnectionError)):
            return
        loop.default_exception_handler(context)

    loop.set_exception_handler(handler)


def watch_stdin(loop, stop):
    def run():
        try:
            while os.read(0, 65536):
                pass
        except OSError:
            pass
        loop.call_soon_threadsafe(stop.set)

    threading.Thread(target=run, name="stdin", daemon=True).start()


async def front(args):
    from api import Api
    from certs import SetupError, make_certificates, make_speech
    from https_front import HttpsFront
    from records import Records

    d = os.path.abspath(args.dir)
    os.makedirs(d, exist_ok=True)
    t0 = time.time()
    records = Records(t0, path=os.path.join(d, "log.jsonl"))
    try:
        files = make_certificates(d)
        speech = make_speech(d)
    except SetupError as e:
        print("stand-in: %s" % e, file=sys.stderr)
        return 2
    loop = asyncio.get_running_loop()
    quiet_closing_errors(loop)
    stop = asyncio.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    watch_stdin(loop, stop)

    api = Api(records, None)
    if args.workers:
        from workers import WorkerPool

        backend = WorkerPool(records, api.call_ended)
        argv = [sys.executable, os.path.abspath(__file__), "--dir", d, "--t0", repr(t0), "--idle-seconds", repr(args.idle_seconds)]
        try:
            await backend.start(args.workers, argv)
        except RuntimeError as e:
            print("stand-in: %s" % e, file=sys.stderr)
            await backend.close()
            return 2
    else:
        from audio import Sounds
        from peer import PeerHost
        from workers import LocalBackend

        host = PeerHost(records, Sounds(speech), d, args.idle_seconds)
        host.on_ended = api.call_ended
        backend = LocalBackend(host)
    api.backend = backend

    def refused(peer, status, message):
        records.write("http", peer=list(peer[:2]), status=status, check=message)

    server = HttpsFront(api.handle, refused)
    try:
        port = await server.start("127.0.0.1", args.port, files["server.pem"], files["server.key"])
    except OSError as e:
        print("stand-in: cannot listen on 127.0.0.1:%d: %s" % (args.port, e.strerror or e), file=sys.stderr)
        await backend.close()
        return 2
    records.write("ready", port=port, workers=args.workers, dir=d)
    print("ready %d" % port, flush=True)

    await stop.wait()
    leave_when_stuck()
    await server.stop()
    try:
        await asyncio.wait_for(backend.close(), SHUTDOWN_SECONDS - 5)
    except asyncio.TimeoutError:
        print("stand-in: calls still closing after %d s" % (SHUTDOWN_SECONDS - 5), file=sys.stderr)
    from peer import cpu_seconds

    records.write("cpu", process="front", **cpu_seconds())
    records.write("stopped")
    records.close()
    return 0


async def worker(args):
    from audio import Sounds
    from peer import PeerHost, cpu_seconds
    from records import Records, dumps
    from workers import worker_main

    out = sys.stdout.buffer

    def send(obj):
        try:
            out.write((dumps(obj) + "\n").encode())
            out.flush()
        except (OSError, ValueError):
            pass

    records = Records(args.t0, sink=lambda rec: send({"op": "record", "record": rec}), worker=args.worker)
    d = os.path.abspath(args.dir)
    host = PeerHost(records, Sounds(os.path.join(d, "speech.wav")), d, args.idle_seconds)
    loop = asyncio.get_running_loop()
    quiet_closing_errors(loop)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    serving = asyncio.ensure_future(worker_main(host, send))
    stopping = asyncio.ensure_future(stop.wait())
    await asyncio.wait({serving, stopping}, return_when=asyncio.FIRST_COMPLETED)
    leave_when_stuck()
    if not serving.done():
        serving.cancel()
        await host.close_all()
    records.write("cpu", process="worker-%d" % args.worker, **cpu_seconds())
    return 0


def main(argv):
    args = parse_args(argv)
    from webrtc_env import check_versions, host_addresses_on_loopback

    problem = check_versions()
    if problem:
        print("stand-in: refusing to run: %s" % problem, file=sys.stderr)
        return 2
    host_addresses_on_loopback()
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr, format="stand-in %(name)s: %(message)s")
    if args.worker:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the front stops its workers
        return asyncio.run(worker(args))
    return asyncio.run(front(args))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

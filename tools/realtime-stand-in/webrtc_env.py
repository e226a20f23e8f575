"""The WebRTC stack the stand-in runs on, and the one process-wide adjustment it makes.

The peers reach into a few private parts of aiortc and aioice (roles, the transport's
receive hooks, the STUN sockets), so only the versions whose insides were read are
accepted."""

REQUIRED = {"aiortc": "1.4.0", "aioice": "0.8.0"}


def check_versions():
    """Returns None when the stack is the expected one, else a message saying what differs."""
    problems = []
    found = {}
    for name, version in REQUIRED.items():
        try:
            module = __import__(name)
        except ImportError as e:
            problems.append("%s is not importable (%s); install python3-%s (scripts/bootstrap)" % (name, e, name))
            continue
        found[name] = getattr(module, "__version__", "unknown")
        if found[name] != version:
            problems.append("%s %s is installed, the stand-in needs %s" % (name, found[name], version))
    if problems:
        return "; ".join(problems) + " (run it with /usr/bin/python3 and Debian's python3-aiortc 1.4.0)"
    import aioice.ice
    import aiortc.rtcdtlstransport
    import aiortc.rtcsctptransport

    needed = [
        (aioice.ice, "get_host_addresses"),
        (aioice.ice.Connection, "build_request"),
        (aiortc.rtcdtlstransport.RTCDtlsTransport, "_set_role"),
        (aiortc.rtcdtlstransport.RTCDtlsTransport, "_handle_rtp_data"),
        (aiortc.rtcdtlstransport.RTCDtlsTransport, "_send_rtp"),
        (aiortc.rtcsctptransport.RTCSctpTransport, "_data_channel_receive"),
    ]
    missing = [getattr(o, "__name__", str(o)) + "." + a for o, a in needed if not hasattr(o, a)]
    if missing:
        return "aiortc/aioice lack %s" % ", ".join(missing)
    return None


def host_addresses_on_loopback():
    """aioice gathers host candidates on every interface but 127.0.0.1; the stand-in and
    its clients live on loopback only, so 127.0.0.1 is the one host address."""
    import aioice.ice

    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

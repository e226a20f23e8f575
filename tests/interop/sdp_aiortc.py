"""Reads an SDP text from standard input with aiortc's parser and prints what it found,
one "key value" line per item, so a test can compare it with what was meant."""
import sys

from aiortc import sdp


def main():
    d = sdp.SessionDescription.parse(sys.stdin.read())
    for g in d.group:
        print("group %s %s" % (g.semantic, " ".join(g.items)))
    for m in d.media:
        print("media %s %d %s %s" % (m.kind, m.port, m.profile, " ".join(map(str, m.fmt))))
        print("host %s" % m.host)
        print("mid %s" % m.rtp.muxId)
        print("direction %s" % m.direction)
        for c in m.rtp.codecs:
            print("codec %d %s %d %s" % (c.payloadType, c.mimeType, c.clockRate, c.channels))
        for s in m.ssrc:
            print("ssrc %d %s" % (s.ssrc, s.cname))
        if m.rtcp_mux:
            print("rtcp-mux")
        if m.ice:
            print("ice %s %s" % (m.ice.usernameFragment, m.ice.password))
        for c in m.ice_candidates:
            print("candidate %d %s %s %d %d %s" % (c.component, c.protocol, c.ip, c.port, c.priority, c.type))
        if m.dtls:
            print("dtls %s %s" % (m.dtls.role, " ".join("%s=%s" % (f.algorithm, f.value) for f in m.dtls.fingerprints)))
        if m.sctp_port is not None:
            print("sctp-port %d" % m.sctp_port)
        if m.sctpCapabilities:
            print("max-message-size %d" % m.sctpCapabilities.maxMessageSize)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Far end of an SRTP stream for the cross-check: protects or unprotects packets.

usage: srtp_peer.py protect|unprotect KEY_HEX < packets
Each input line is one packet in hex; each output line is the result in hex, or
"FAIL <reason>" when libsrtp refused it.
"""
import sys

import pylibsrtp


def main():
    mode, key_hex = sys.argv[1], sys.argv[2]
    policy = pylibsrtp.Policy(
        key=bytes.fromhex(key_hex),
        ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND if mode == "protect" else pylibsrtp.Policy.SSRC_ANY_INBOUND,
    )
    policy.window_size = 128
    session = pylibsrtp.Session(policy=policy)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        packet = bytes.fromhex(line)
        try:
            out = session.protect(packet) if mode == "protect" else session.unprotect(packet)
            print(out.hex())
        except pylibsrtp.Error as e:
            print("FAIL", e)
    return 0


if __name__ == "__main__":
    sys.exit(main())

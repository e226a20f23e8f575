"""Far end of the STUN cross-check: aioice's own codec reads our messages and builds its own.

Each input line is a command; each gives one output line.
  verify HEX KEY            -> "ok CLASS USERNAME USE-CANDIDATE XOR-ADDRESS" or "FAIL reason"
                               (MESSAGE-INTEGRITY keyed with KEY and FINGERPRINT must be there and match)
  request REMOTE LOCAL KEY  -> HEX of a Binding Request as aioice's checks build it
  response TID IP PORT KEY  -> HEX of a Binding Success Response to transaction TID
"""
import sys
from collections import OrderedDict

from aioice import stun


def verify(data, key):
    try:
        m = stun.parse_message(data, integrity_key=key.encode())
    except ValueError as e:
        return "FAIL %s" % e
    for needed in ("MESSAGE-INTEGRITY", "FINGERPRINT"):
        if needed not in m.attributes:
            return "FAIL no %s" % needed
    xor = m.attributes.get("XOR-MAPPED-ADDRESS")
    return "ok %s %s %d %s" % (
        m.message_class.name,
        m.attributes.get("USERNAME", "-"),
        1 if "USE-CANDIDATE" in m.attributes else 0,
        "%s:%d" % xor if xor else "-",
    )


def request(remote, local, key):
    m = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
    m.attributes["USERNAME"] = "%s:%s" % (remote, local)
    m.attributes["PRIORITY"] = 1853824767
    m.attributes["ICE-CONTROLLING"] = 0x1122334455667788
    m.attributes["USE-CANDIDATE"] = None
    m.add_message_integrity(key.encode())
    return bytes(m).hex()


def response(tid, ip, port, key):
    m = stun.Message(
        message_method=stun.Method.BINDING,
        message_class=stun.Class.RESPONSE,
        transaction_id=bytes.fromhex(tid),
        attributes=OrderedDict(),
    )
    m.attributes["XOR-MAPPED-ADDRESS"] = (ip, int(port))
    m.add_message_integrity(key.encode())
    return bytes(m).hex()


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "verify":
            print(verify(bytes.fromhex(words[1]), words[2]))
        elif words[0] == "request":
            print(request(*words[1:4]))
        elif words[0] == "response":
            print(response(*words[1:5]))
        else:
            print("FAIL unknown command")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Scenarios chosen by the API key: "standin:<name>[+<name>...]", a name optionally with
"=<value>". Any other non-empty key is a normal call."""

from checks import CheckError

PREFIX = "standin:"

# HTTPS outcomes of the set-up request; at most one per key.
HTTP = {
    "http-401",
    "error-object",
    "error-message-only",
    "bad-sdp",
    "no-location",
    "drop",
    "no-reason",
    "redirect",
    "empty-204",
}


def _number(lo, hi, kind=float):
    def parse(text):
        try:
            v = kind(text)
        except ValueError:
            raise ValueError("a number")
        if not lo <= v <= hi:
            raise ValueError("from %s to %s" % (lo, hi))
        return v

    return parse


# Names that take a value, with its parser; the others are flags.
VALUED = {
    "slow-answer": _number(0, 120),
    "opus-pt": _number(96, 127, int),
    "drop-after": _number(0.1, 3600),
    "large-event": _number(64, 4 * 1024 * 1024, int),
    "tone": _number(50, 3800, int),
}

FLAGS = HTTP | {
    # answer edits
    "no-audio",
    "no-ice",
    "no-candidates",
    "bad-fingerprint",
    # peer behaviour
    "no-session-created",
    "silent",
    "speech",
    "load",
    # response.done variants
    "done-failed-no-details",
    "done-failed-no-error",
    "done-failed-error",
    "done-no-response",
    "done-total-only",
    # event variants
    "event-error",
    "event-error-no-object",
    "event-upper",
    "event-array",
    "event-not-json",
    "event-no-type",
}


def parse_key(key):
    """Returns the scenario dict of an API key (empty for a normal call). Raises
    CheckError for an unknown name or a bad value."""
    if not key.startswith(PREFIX):
        return {}
    out = {}
    rest = key[len(PREFIX) :]
    if not rest:
        return out
    for item in rest.split("+"):
        name, eq, value = item.partition("=")
        if name in VALUED:
            if not eq:
                raise CheckError('scenario "%s" needs a value: %s=<value>' % (name, name), "scenario")
            try:
                out[name] = VALUED[name](value)
            except ValueError as e:
                raise CheckError('scenario "%s": the value must be %s' % (name, e), "scenario")
        elif name in FLAGS:
            if eq:
                raise CheckError('scenario "%s" takes no value' % name, "scenario")
            out[name] = True
        else:
            raise CheckError('unknown scenario "%s"' % name, "scenario")
    if len([n for n in out if n in HTTP]) > 1:
        raise CheckError("at most one HTTPS outcome per key: %s" % ", ".join(sorted(n for n in out if n in HTTP)), "scenario")
    return out


def done_variant(scenarios):
    for name in ("done-failed-no-details", "done-failed-no-error", "done-failed-error", "done-no-response", "done-total-only"):
        if name in scenarios:
            return name
    return None

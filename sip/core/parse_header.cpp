/*
 * Keeps a table of on/off switches per request kind and header, and turns one received message
 * into a series of OnParseHeader events for the headers switched on. Report first walks the
 * headers that have no field of their own, then reads the dedicated fields in order of id. The
 * events are raised synchronously through the virtual method, so the derived class sees them all
 * before Report returns.
 */
#include "sip/core/parse_header.h"

#include "runtime/string_list.h"

bool CParseHeaderSIP::SetParseHeader(bool activate, int32_t kind, int32_t header) {
    if (kind < 0 || kind >= kKinds || header < 0 || header >= kHeaders) return false;
    switches_[kind][header] = activate ? 1 : 0;
    return true;
}

bool CParseHeaderSIP::IsParseHeaderOn(int32_t kind, int32_t header) const {
    return kind >= 0 && kind < kKinds && header >= 0 && header < kHeaders && switches_[kind][header];
}

void CParseHeaderSIP::Report(bool withCall, int32_t id, int32_t kind, const CMsgSIP& msg) {
    if (kind < 0 || kind >= kKinds) return;
    const uint8_t* on = switches_[kind];
    // Ids 6 to 8 have no getter here and are searched for in the same lists as id 0, so the lists
    // are built only when one of these four is on.
    if (on[0] || on[6] || on[7] || on[8]) {
        CSysStringList names, values;
        msg.GetOtherHeaders(names, values);
        // Names and values are paired by position; with unequal counts the pairs would be
        // unreliable, so these events are skipped while ids 1 to 5 are still reported.
        if (names.GetCount() == values.GetCount()) {
            static constexpr struct {
                int32_t header;
                const char* name;
            } kNamed[] = {{6, "p-asserted-identity"}, {7, "User-Agent"}, {8, "History-Info"}};
            for (auto *n = names.GetHead(), *v = values.GetHead(); n && v; n = n->next, v = v->next) {
                if (on[0]) OnParseHeader(withCall, id, kind, 0, n->text.GetText(), v->text.GetText());
                // Independent of the test above: with 0 and 7 both on, one User-Agent header
                // raises two events, first under id 0 with the name as received, then under id 7
                // with the fixed spelling.
                for (const auto& named : kNamed)
                    if (on[named.header] && n->text.EqualsNoCase(named.name))
                        OnParseHeader(withCall, id, kind, named.header, named.name, v->text.GetText());
            }
        }
    }
    CSysStringA value;
    if (on[1]) {
        msg.GetRequestUri(value);
        OnParseHeader(withCall, id, kind, 1, "ReqURI", value.GetText());
    }
    if (on[2]) {
        msg.GetCallId(value);
        OnParseHeader(withCall, id, kind, 2, "Call-ID", value.GetText());
    }
    if (on[3]) {
        msg.GetFrom(value);
        OnParseHeader(withCall, id, kind, 3, "From", value.GetText());
    }
    if (on[4]) {
        msg.GetTo(value);
        OnParseHeader(withCall, id, kind, 4, "To", value.GetText());
    }
    if (on[5]) {
        msg.GetContact(value);
        OnParseHeader(withCall, id, kind, 5, "Contact", value.GetText());
    }
}

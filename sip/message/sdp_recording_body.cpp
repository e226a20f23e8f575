// The recording leg's body: an SDP offer with one send-only audio line per party and the
// recording metadata document, framed as one multipart body.
#include <initializer_list>

#include "runtime/kez_random.h"
#include "runtime/secure_random.h"
#include "runtime/system_info.h"
#include "sip/message/session_sdp.h"
#include "sip/message/xml_writer.h"

namespace {

// The function-local static is built on first use, so it exists whenever the setter or a metadata
// build first asks for it. One value serves the whole process.
CSysStringA& VendorNamespace() {
    static CSysStringA uri("urn:x-recording-vendor:extension");
    return uri;
}

// Identifiers of recording metadata; SIP server thread only.
uint32_t g_recordingCounter = 0;

// BuildMetadata passes associated_ for the session and the participants: true while the full body
// is built, false for the later metadata-only document.
void TimeElement(CXmlWriterSIP& xml, bool associated) {
    char when[kLocalTimeTextSize];
    FormatLocalTime(when, sizeof when);
    xml.Element(associated ? "associate-time" : "disassociate-time", when);
}

// The text is "kez-" plus two hex digits for each of 16 bytes, 36 characters, so the 48-byte
// buffer also holds the terminator. When no secure random bytes can be had it fails, and the
// caller then builds no body.
bool MakeBoundary(CSysStringA& out) {
    uint8_t bytes[16];
    if (!SecureRandomBytes(bytes, sizeof bytes)) return false;
    char text[48];
    int n = FormatText(text, sizeof text, "%s", "kez-");
    for (uint8_t b : bytes) n += FormatText(text + n, static_cast<int>(sizeof text) - n, "%02x", b);
    out.AssignText(text);
    return true;
}

}  // namespace

void SetVendorNamespaceSIPREC(const char* uri) {
    VendorNamespace().AssignText(uri);
}

// The counter moves on with each call, so two identifiers made within the same millisecond still
// begin with different counts.
void CSessionSDP::NextIdentifier(CSysStringA& out) {
    const uint32_t value = g_recordingCounter++;
    out.Format("%u%x%x%x==", value, static_cast<uint32_t>(GetTickCountMs()), RandomUInt31(),
               static_cast<uint32_t>(GetUnixTime()));
}

// Labels draw on the same counter as identifiers. If it stands at 100 when a full body starts, the
// recording, participants and streams use 100 to 104, and the labels become "105" and "106".
void CSessionSDP::NextLabel(CSysStringA& out) {
    out.Format("%u", g_recordingCounter++);
}

// The stream id written in the send element is the one BuildMetadata repeats on the matching
// stream element; that link, with the label, ties a party to its audio line.
void CSessionSDP::AppendParticipant(CXmlWriterSIP& xml, int p) {
    if (participantId_[p].IsEmpty()) NextIdentifier(participantId_[p]);
    if (streamId_[p].IsEmpty()) NextIdentifier(streamId_[p]);
    xml.Start("participant", {{"id", participantId_[p].GetText()}, {"session", recordingId_.GetText()}});
    xml.Start("nameID", {{"aor", partyAor_[p].GetText()}});
    xml.Element("name", partyName_[p].GetText());
    xml.End();
    xml.Element("send", streamId_[p].GetText());
    TimeElement(xml, associated_);
    if (extensionOn_) {
        // A prepared extension replaces the default element, which marks party 0 as the calling
        // one.
        if (!extension_.IsEmpty()) {
            xml.Fragment(extension_.GetText());
        } else {
            xml.Start("extensiondata", {{"xmlns:apkt", VendorNamespace().GetText()}});
            xml.Element("apkt:callingParty", p == 0 ? "true" : "false");
            xml.End();
        }
    }
    xml.End();
}

// Identifiers are made only where the field is still empty, so a second document built after the
// full body names the same recording, parties and streams.
void CSessionSDP::BuildMetadata(bool framing, const CSysStringA& boundary) {
    CXmlWriterSIP xml;
    xml.Declaration();
    xml.Start("recording", {{"xmlns", "urn:ietf:params:xml:ns:recording", '\''}});
    xml.Element("datamode", complete_ ? "complete" : "partial");
    if (recordingId_.IsEmpty()) NextIdentifier(recordingId_);
    xml.Start("session", {{"id", recordingId_.GetText()}});
    TimeElement(xml, associated_);
    xml.End();
    for (int p = 0; p < 2; ++p) AppendParticipant(xml, p);
    for (int p = 0; p < 2; ++p) {
        if (label_[p].IsEmpty()) NextLabel(label_[p]);
        xml.Start("stream", {{"id", streamId_[p].GetText()}, {"session", recordingId_.GetText()}});
        xml.Element("label", label_[p].GetText());
        xml.Element("mode", "separate");
        TimeElement(xml, true);
        xml.End();
    }
    CSysStringA document;
    xml.Finish(document);
    CSysStringA& m = metadata_;
    m.Empty();
    // With framing, the text is the last part of the multipart body and carries the closing
    // delimiter; the caller supplies the line break before the opening one.
    if (framing) {
        m += "--";
        m += boundary;
        m +=
            "\r\nContent-Type: application/rs-metadata+xml\r\nContent-Disposition: recording-session\r\n\r\n";
    }
    m += document;
    if (framing) {
        m += "\r\n--";
        m += boundary;
        m += "--\r\n";
    }
}

// Every field of the previous recording is emptied first, so each call starts a new recording with
// new identifiers. On failure both outputs stay empty.
bool CSessionSDP::BuildRecordingBodySIPREC(const char* party1Name, const char* party1Aor,
                                           const char* party2Name, const char* party2Aor,
                                           const char* originUser, const char* direction,
                                           const char* connectionAddr, const char* originAddr, int port,
                                           const CCodecListSIP& codecs, CCryptoMediaSIP& crypto,
                                           CSysStringA& body, CSysStringA& contentType) {
    body.Empty();
    contentType.Empty();
    while (g_recordingCounter == 0) g_recordingCounter = RandomUInt31();
    extensionOn_ = associated_ = complete_ = framing_ = true;
    for (CSysStringA* s : {&recordingId_, &participantId_[0], &participantId_[1], &streamId_[0],
                           &streamId_[1], &label_[0], &label_[1], &metadata_})
        s->Empty();
    partyName_[0].AssignText(party1Name);
    partyAor_[0].AssignText(party1Aor);
    partyName_[1].AssignText(party2Name);
    partyAor_[1].AssignText(party2Aor);
    // The second party's line uses port + 1, so 65534 is the highest port accepted.
    if (port < 0 || port >= 65535) return false;
    CSysStringA boundary;
    if (!MakeBoundary(boundary)) return false;
    // The metadata must come before the audio lines: building it creates the labels that those
    // lines carry in their label attribute.
    BuildMetadata(true, boundary);
    CSysStringA sdp;
    if (!StartTree(originUser, connectionAddr)) return false;
    for (int p = 0; p < 2; ++p)
        if (!AddAudioLine(port + p, codecs, false, direction, label_[p].GetText(), crypto)) return false;
    if (!Finish(originAddr, sdp)) return false;
    const CSysStringA delimiter = CSysStringA::ConcatTextString("--", boundary);
    body = delimiter;
    body += "\r\nContent-Type: application/sdp\r\n\r\n";
    body += sdp;
    body += "\r\n";
    body += metadata_;
    // A 128-bit random boundary cannot be guessed by a caller, but a part that happened
    // to hold it would end the body early: the framing's three delimiters must be the
    // only ones, or nothing is sent.
    int delimiters = 0;
    for (int at = body.Find(delimiter.GetText()); at >= 0; at = body.Find(delimiter.GetText(), at + 1))
        ++delimiters;
    // The three expected hits are the SDP part's opening, the metadata part's opening and the
    // closing delimiter, which begins with the same text.
    if (delimiters != 3) {
        body.Empty();
        return false;
    }
    contentType.Format("multipart/mixed;boundary=%s", boundary.GetText());
    return true;
}

// Identifiers and labels are left as the full body set them, so the receiver can match this
// partial document to the recording it already knows.
bool CSessionSDP::BuildRecordingMetadataSIPREC(CSysStringA& out) {
    extensionOn_ = false;
    associated_ = false;
    complete_ = false;
    framing_ = false;
    metadata_.Empty();
    BuildMetadata(false, CSysStringA());
    out = metadata_;
    return true;
}

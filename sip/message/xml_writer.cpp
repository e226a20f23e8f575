/*
 * Builds an XML text by appending to one string, while a stack of open element names decides what
 * each closing tag says. Start pushes a name, End pops it, and Finish closes whatever remains
 * before handing the string over. Character data and attribute values pass through one shared
 * escaping routine; names and fragments are appended as they are.
 */
#include "sip/message/xml_writer.h"

#include "runtime/utf_text.h"

namespace {

void AppendEscaped(std::string& s, const char* text) {
    const int length = TextLength(text);
    // Validity is judged once for the whole text, so a single bad sequence drops all bytes from
    // 0x80 up, well-formed characters included.
    const bool utf8 = length == 0 || Utf8ToUtf16(text, static_cast<size_t>(length)) >= 0;
    for (int i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&':
                s += "&amp;";
                break;
            case '<':
                s += "&lt;";
                break;
            case '>':
                s += "&gt;";
                break;
            case '"':
                s += "&quot;";
                break;
            case '\'':
                s += "&apos;";
                break;
            default:
                if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') break;
                if (c == 0x7F || (c >= 0x80 && !utf8)) break;
                s += static_cast<char>(c);
        }
    }
}

}  // namespace

void EscapeXmlSIP(const char* text, CSysStringA& out) {
    std::string s;
    s.reserve(static_cast<size_t>(TextLength(text)) + 16);
    AppendEscaped(s, text);
    out.SetText(s.data(), static_cast<int>(s.size()));
}

void CXmlWriterSIP::Declaration() {
    out_ += "<?xml version='1.0' encoding='UTF-8'?>";
}

void CXmlWriterSIP::Start(const char* name, std::initializer_list<Attr> attrs) {
    out_ += '<';
    out_ += name;
    for (const Attr& a : attrs) {
        out_ += ' ';
        out_ += a.name;
        out_ += '=';
        out_ += a.quote;
        AppendEscaped(out_, a.value);
        out_ += a.quote;
    }
    out_ += '>';
    // Only the pointer is kept, so the name must stay alive until End or Finish has written its
    // closing tag.
    open_.push_back(name);
}

void CXmlWriterSIP::Text(const char* text) {
    AppendEscaped(out_, text);
}

void CXmlWriterSIP::End() {
    if (open_.empty()) return;
    out_ += "</";
    out_ += open_.back();
    out_ += '>';
    open_.pop_back();
}

void CXmlWriterSIP::Element(const char* name, const char* text) {
    Start(name);
    Text(text);
    End();
}

void CXmlWriterSIP::Fragment(const char* xml) {
    if (xml) out_ += xml;
}

void CXmlWriterSIP::Finish(CSysStringA& out) {
    while (!open_.empty()) End();
    out.SetText(out_.data(), static_cast<int>(out_.size()));
}

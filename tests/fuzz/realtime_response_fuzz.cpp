// What the HTTPS client and the REST side read from a response, on any bytes: the head
// line by line (status line, reason phrase, Location), the text decoded from UTF-8 with
// replacements, the error-object check of a 2xx body and the content of a search page.
// Every decoded text must be valid UTF-16, and the content never longer than its body
// allows (each text is part of the body, each followed by two line feeds).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/utf_text.h"
#include "webrtc/html_thread.h"
#include "webrtc/openai_rest.h"
#include "webrtc/vector_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    // The head: lines as curl hands them over, up to and including each line feed.
    KezSystemWebRTC::CHtmlResponseHead head;
    std::size_t from = 0;
    while (from < size) {
        std::size_t end = from;
        while (end < size && text[end] != '\n') ++end;
        if (end < size) ++end;
        head.TakeLine(text + from, end - from);
        from = end;
    }
    if (head.complete && head.statusText.empty()) std::abort();

    // The body as the opener gets it.
    CSysStringW body;
    KezSystemWebRTC::DecodeHtmlTextWebRTC(text, size, body);
    const std::size_t units = static_cast<std::size_t>(body.GetLength());
    if (units > size) std::abort();
    if (units && Utf16ToUtf8(body.GetText(), units) < 0) std::abort();

    KezOpenHtml::CRestFailureOpenAI failure;
    KezOpenHtml::ReadErrorObjectOpenAI(body.GetText(), units, failure);
    const std::u16string content = KezOpenHtml::ReadSearchContentOpenAI(body.GetText(), units);
    if (content.size() > 2 * units + 2) std::abort();
    return 0;
}

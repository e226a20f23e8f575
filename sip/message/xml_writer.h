#pragma once
// Writes an XML document whose every character data and attribute value is escaped on its
// way in, so that nothing a caller supplies can end an element or start one of its own.
// Element and attribute names are the program's own constants.

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/kez_string.h"

class CXmlWriterSIP {
  public:
    struct Attr {
        const char* name;
        const char* value;
        char quote = '"';
    };

    // <?xml version='1.0' encoding='UTF-8'?>
    void Declaration();
    // <name a="v" ...>; the element stays open until End.
    void Start(const char* name, std::initializer_list<Attr> attrs = {});
    // Character data of the element open now.
    void Text(const char* text);
    // </name> of the element opened last.
    void End();
    // <name>text</name>
    void Element(const char* name, const char* text);
    // A fragment of XML that the host configured as a whole (written as given).
    void Fragment(const char* xml);

    // The document so far; elements still open are closed first.
    void Finish(CSysStringA& out);

  private:
    std::string out_;
    std::vector<const char*> open_;
};

// Text made safe for XML character data and attribute values: & < > " ' become
// entities, control characters other than tab, CR and LF are dropped, and a text that is
// not valid UTF-8 keeps only its ASCII characters.
void EscapeXmlSIP(const char* text, CSysStringA& out);

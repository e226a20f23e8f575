#pragma once
// JSON documents of the AI side: RapidJSON documents over UTF-16 (char16_t; wchar_t is
// 32-bit here), each with its own memory-pool allocator. Writers set members through one
// rule whatever the target is; readers read string members one way. Texts are UTF-16 in
// memory and UTF-8 on the wire.
//
// Every RapidJSON include of the library goes through this header, so that the assert
// hook below is the same in every translation unit.

#include <cstddef>
#include <cstdint>

// RapidJSON asserts on some hostile input (an escaped low surrogate without its high
// half, for one). Nothing read from the network may stop the process: the readers check
// types before they read, and text that does not convert is refused when it is read.
#ifndef RAPIDJSON_ASSERT
#define RAPIDJSON_ASSERT(x) static_cast<void>(0)
#endif
#include <rapidjson/document.h>

#include "runtime/kez_string.h"

using KezJsonEncoding = rapidjson::UTF16<char16_t>;
using KezJsonDocument = rapidjson::GenericDocument<KezJsonEncoding>;
using KezJsonValue = KezJsonDocument::ValueType;

// Longest text the parsers take, in UTF-16 units (and in bytes for UTF-8 input): far
// above any service event, REST answer or function argument, and it bounds the memory a
// hostile text can make the parser use.
inline constexpr std::size_t kJsonMaxParseLength = std::size_t{4} << 20;
// Deepest nesting of objects and arrays the parsers take. Walks over a document
// (writing, copying, comparing) recurse once per level; this bound keeps every such walk
// a small part of any thread's stack, far above what a service event or a function's
// arguments nest.
inline constexpr unsigned kJsonMaxParseDepth = 256;

// Makes the document an empty object (the state a writer starts from).
void JsonResetDocument(KezJsonDocument& doc);

// Setters. With `target` null the root is the target. An array target gets the value
// pushed at its end (the name is ignored); an object target has the named member's value
// replaced in place when it exists, and gets the member appended otherwise. A target that
// is neither becomes an empty object first. Texts are copied into the document; null
// reads as empty. Each returns true.
bool JsonSetString(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name, const char16_t* text);
// Name and text converted from UTF-8; text that does not convert is set as "".
bool JsonSetNarrowString(KezJsonDocument& doc, KezJsonValue* target, const char* name, const char* text);
bool JsonSetTrue(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name);
bool JsonSetInt(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name, int32_t value);
bool JsonSetDouble(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name, double value);

// Containers. An array target gets a new empty object pushed, which is returned;
// otherwise the named member is added as an empty object when absent, replaced by one
// when it is not an object, and returned. The reference stays valid until its parent
// gets another member or element.
KezJsonValue& JsonGetOrCreateObject(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name);
// The same for arrays; an array target gets a new empty array pushed.
KezJsonValue& JsonGetOrCreateArray(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name);

// The member of the object `object` named by `length` UTF-16 units of `name`, or null
// (also when `object` is not an object).
const KezJsonValue* JsonFindMember(const KezJsonValue& object, const char16_t* name, std::size_t length);
KezJsonValue* JsonFindMember(KezJsonValue& object, const char16_t* name, std::size_t length);

// The string member `name` of `value` (the root when null; for an array, its first
// element) as UTF-8 in `out`. False, `out` unchanged, when the member is absent, not a
// string, empty, or does not convert.
bool JsonGetString(const KezJsonDocument& doc, const KezJsonValue* value, const char* name, CSysStringA& out);

// Compact text (no spaces, no line breaks), RapidJSON's standard escaping, doubles in
// their shortest exact form with a fractional part (1 is 1.0). False, `out` unchanged,
// when the writer stops: a NaN or infinite number cannot be written.
bool JsonSerialize(const KezJsonDocument& doc, CSysStringW& out);
// The same text written straight as UTF-8 (a surrogate pair becomes one 4-byte
// sequence). False also when a text holds an unpaired surrogate.
bool JsonSerializeUTF8(const KezJsonDocument& doc, CSysStringA& out);

// Parses `length` UTF-16 units into `doc` with RapidJSON's iterative parser, so that
// parsing never recurses. False (the text is not JSON, `doc` is null) for a syntax
// error, invalid UTF-16, text after the value (a zero unit included), anything longer
// than kJsonMaxParseLength and nesting deeper than kJsonMaxParseDepth.
bool JsonParse(KezJsonDocument& doc, const char16_t* text, std::size_t length);
// UTF-8 input (what the wire carries), converted strictly first.
bool JsonParseUTF8(KezJsonDocument& doc, const char* data, std::size_t length);

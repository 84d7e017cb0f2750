#pragma once
// The reader of the XML form of property lists: one pass over the bytes, straight into
// Values, without a document tree and without recursion (open containers are kept on a
// stack of at most kMaxDepth entries). Internal to platform/plist; callers use parse().
//
// It takes an optional byte-order mark, XML declaration, comments, processing
// instructions and a document type line around the value; one value, inside <plist> or
// on its own; the elements dict, array, key, string, integer, real, date, data, true and
// false (attributes are ignored, names are case-sensitive); in text the five named
// entities, numeric character references, CDATA sections and comments. Text keeps its
// whitespace and line ends as written; bytes that are not UTF-8 read as U+FFFD.
//
// Errors (kMalformed unless said): an unknown element, text between elements, a tag
// that closes another element, a key outside a dictionary or without its value, a
// second top-level value, a document that ends inside a value, a NUL byte or an unknown
// entity in text, an integer that is not a decimal or "0x" hex number within 64 bits,
// a real that is not a number, a date not of the form 2001-01-01T00:00:00Z, data that
// is not base64, and containers nested deeper than kMaxDepth (kTooDeep). What follows
// the complete document, other than another element, is ignored.
//
// Integers above INT64_MAX (up to UINT64_MAX) read back wrapped, as the binary form
// stores them. Dates are read exactly, whole seconds; a later dictionary key replaces
// an earlier one of the same name.
//
// Thread-safe: shares no state.

#include <string_view>

#include "platform/plist/Value.h"

namespace platform::plist::internal {

Expected<Value> parseXml(std::string_view text);

}  // namespace platform::plist::internal

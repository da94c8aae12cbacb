#pragma once

#include <string>

#include <json/json.h>

// Parses text as one JSON document with jsoncpp's classic reader in its default
// mode (comments allowed and collected, text after the first value not looked
// at). Returns false, with root null, when the text does not parse; that
// includes every exception the library throws on hostile text, such as nesting
// deeper than its reader's stack limit. Nothing the library throws leaves this
// function, so callers built without exception support may use it.
bool parseJsonText(const std::string& text, Json::Value& root) noexcept;

// The module's only call into the JSON reader. This file alone is compiled with
// exception support (see CMakeLists.txt): jsoncpp reports some faults of its
// input, such as nesting past its reader's stack limit, by throwing, and an
// exception that reaches code built without exceptions ends the process.
#include "dov2eror/JsonText.h"

// The classic reader gives exactly the accepted syntax: comments, and text after
// the document left unread.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

bool parseJsonText(const std::string& text, Json::Value& root) noexcept {
  try {
    Json::Reader reader;
    if (reader.parse(text, root, true)) return true;
  } catch (...) {
  }
  // A parse that failed or threw may have left part of a document behind.
  root = Json::Value();
  return false;
}

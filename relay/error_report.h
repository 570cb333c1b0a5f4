#pragma once
// The relay's error printers.
#include <cstdint>
#include <string>

namespace korvane::relay {

// Prints "error: " + text on standard error (text cut to at most 511 bytes without splitting a
// UTF-8 character) and, while a service runs, stores the same text as its status message.
void reportError(const std::string& text);
// The same with fmt's one "%s" filled in with arg.
void reportError(const char* fmt, const std::string& arg);

// Prints "error: WHAT failed (hr=0xXXXXXXXX)" on standard error; stores nothing.
void printHresultError(const char* what, std::int32_t hr);

// text cut to at most maxBytes bytes, never inside a UTF-8 sequence.
std::string cutUtf8(const std::string& text, std::size_t maxBytes);

}  // namespace korvane::relay

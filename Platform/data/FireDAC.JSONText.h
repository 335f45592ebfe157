// FireDAC.JSONText: JSON text of values and names, written straight into a string (internal to
// the data layer; ValueJSON and AppendValueJSON in FireDAC.Model.h are built on it). Plain
// functions of their arguments: any thread, nothing thrown but std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace FireDAC::JSONText {

// Appends text as a JSON string: quotes, backslashes and control characters escaped, every
// other byte as it is.
void AppendString(std::string& out, std::string_view text);

// Appends {"<member>":"<Base64 of the bytes>"}: a blob ($blob), or a text whose bytes are not
// UTF-8 ($text).
void AppendBytes(std::string& out, const char* member, const void* data, std::size_t size);

} // namespace FireDAC::JSONText

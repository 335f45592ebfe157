// SystemWindows: helpers the Windows files of the platform folders share.
//
// Contract
// - Wide/Narrow convert between UTF-8 and UTF-16 (wchar_t); invalid input is replaced, never
//   rejected (MultiByteToWideChar/WideCharToMultiByte without MB_ERR_INVALID_CHARS).
// - ErrorText: the system's message for a Win32 error code, without the trailing line end.
// - Windows only; any thread.
#pragma once

#include <string>
#include <string_view>

namespace System {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
std::string ErrorText(unsigned long error);

} // namespace System

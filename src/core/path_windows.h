// The Windows side of the path rule: UTF-8 text to the wide strings of the Win32 API and back,
// and the system's own messages read as UTF-8. Only *_windows.cpp files include this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelorix::core {

std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);

// The wide path that Win32 file functions get. A long absolute path (near MAX_PATH and beyond)
// is made full and given the "\\?\" prefix (UNC paths "\\?\UNC\"), which lifts the 260
// character limit on every Windows without the machine's long-path policy.
std::wstring NativeWidePath(std::string_view utf8);

// The running executable's own path (GetModuleFileNameW, any length); empty when unknown.
std::wstring ExecutablePath();

// FormatMessageW of a Win32 error code in the language the system shows its messages in,
// as UTF-8 without the trailing line break and full stop; "ошибка Windows N" when there is none.
std::string SystemMessage(uint32_t code);

}  // namespace pelorix::core

/*
 * Reads and writes named string values under the per-user registry key kSettingsKey. Read returns
 * an empty string on any failure: a missing key or value, a non-string type, or a value too long
 * for the buffer. Writing an empty value deletes the entry instead of storing it. Write creates
 * the key when it is missing.
 */
#include <windows.h>

#include <algorithm>

#include "platform/win32/win32_platform.h"

namespace fw {

namespace {
constexpr DWORD kMaxValueChars = 256;
}

std::string Win32Settings::Read(const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char buffer[kMaxValueChars + 1] = {};
  DWORD type = 0;
  // The query may store at most kMaxValueChars bytes, so the extra last byte of buffer is always
  // free for a terminator.
  DWORD size = kMaxValueChars;  // in bytes; room for the terminating zero stays
  LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  // Registry strings need not be stored zero-terminated, so one is placed after the bytes
  // returned. For "COM3" stored with its zero, size is 5 and buffer[5] is cleared.
  buffer[std::min<DWORD>(size, kMaxValueChars)] = '\0';
  return std::string(buffer);
}

bool Win32Settings::Write(const std::string& name, const std::string& value) {
  if (value.empty()) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key);
    // With no key there is nothing to delete, so an empty write already holds.
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS) return false;
    rc = RegDeleteValueA(key, name.c_str());
    RegCloseKey(key);
    // A value that was never there also counts as deleted.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return false;
  LONG rc = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           DWORD(value.size() + 1));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

}  // namespace fw

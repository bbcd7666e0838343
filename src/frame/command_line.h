// The command line: option groups, value options, the port and the
// parameter file name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/options.h"

namespace fw {

class Frame;
class FileSystem;

// The version the banner shows: 6.11r04.
inline constexpr int kVersionMajor = 6;
inline constexpr int kVersionMinor = 11;
inline constexpr int kVersionRelease = 4;
std::string BannerLine();   // "Flashwright 6.11r04" + CR LF
std::string UsageText();    // the usage lines, each ending with CR LF

// A number as the command line reads it: leading blanks and tabs skipped,
// an optional '-', then digits up to the first non-digit; no digits give 0.
int32_t ParseNumber(std::string_view text);

// True when an argument beginning with '/' is a file name rather than an
// option group: it holds a second '/', or it names an existing file.
// (Only on POSIX; Windows reads every '/' argument as an option group.)
bool IsAbsolutePathArgument(std::string_view arg, FileSystem& fs);

// Reads arguments 1..n into the run options and link fields. Returns false
// at the first bad argument (options read until then stay set, the
// parameter file name included).
bool ParseArguments(const std::vector<std::string>& args, Options& options, LinkArguments& link,
                    FileSystem& fs);

// ParseArguments, and on a bad argument the usage and the fatal error
// "Incorrect arguments".
void ParseCommandLine(Frame& frame, const std::vector<std::string>& args, LinkArguments& link);
// The usage on the console, then the fatal error "Incorrect arguments".
[[noreturn]] void ShowUsage(Frame& frame);

}  // namespace fw

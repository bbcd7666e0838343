// The external boot programmer (primewright): finding it, running it, and the
// two jobs it does for the program in manufacturing mode: programming the
// boot loader into a blank chip, and building the flash programmer of a
// pre-production board.
//
// It is started without a shell, with an argument vector, and waited for. An
// exit code other than 0 ends the run with that code. Paths use the
// platform's own forms:
//
//                      POSIX                          Windows
//   default home       /opt/corvanta/current          F:\EPROM\Corvanta\Current
//   program            <home>/bin/primewright         <home>\bin\Primewright.exe
//   transfer file      $TEMP/FlashwirghtXXXXXXXX.tmp  %TEMP%\FlashwirghtXXXXXXXX.tmp
//
// (on POSIX TEMP falls back to TMPDIR, and an empty one to /tmp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "link/serial_link.h"
#include "platform/process.h"
#include "unit/unit_info.h"

namespace fw {

#ifdef _WIN32
inline constexpr const char* kDefaultCorvantaHome = "F:\\EPROM\\Corvanta\\Current";
inline constexpr const char* kPrimewrightProgramName = "Primewright.exe";
#else
inline constexpr const char* kDefaultCorvantaHome = "/opt/corvanta/current";
inline constexpr const char* kPrimewrightProgramName = "primewright";
#endif
inline constexpr const char* kPrimewrightBinFolder = "bin";
// The capacity of the programmer buffer the update passes in.
inline constexpr std::size_t kPrimewrightProgrammerCapacity = 1000001;
// The most arguments (the program included) a command line is split into.
inline constexpr std::size_t kPrimewrightMaxArguments = 20;

// One argument of the command line; quoted ones are shown in double quotes.
struct PrimewrightArgument {
  std::string text;
  bool quoted = false;
};

// The home folder: CORVANTAPATH, else "CorvantaHomeDir" of the parameter
// file, else the default.
std::string CorvantaHomeFolder(Frame& frame);
// The program path: "PrimewrightEXE" of the parameter file unchanged when it
// is set; else home/bin/primewright, which must exist ("Cannot find
// Primewright in " + home/bin ends the run otherwise).
std::string FindPrimewright(Frame& frame);

// The command line text (for the trace) and the argument vector handed to
// the child: the path, the arguments, then -dd or -d, -y, and -s as the run
// options say.
struct PrimewrightCommand {
  std::string text;
  std::vector<std::string> argv;
};
PrimewrightCommand BuildPrimewrightCommand(const Options& options, const std::string& path,
                                           const std::vector<PrimewrightArgument>& arguments);
// Splits a command line at runs of blanks; a token that starts with a double
// quote runs to the next one and keeps its quotes. At most `limit` tokens.
std::vector<std::string> SplitCommandLine(const std::string& line, std::size_t limit);

// Runs the boot programmer and waits for it. Returns only on exit code 0; a
// program that cannot be started is the fatal error "FAILURE - cannot run
// Primewright: " + path; any other code writes "Primewright returned an
// error: N", pauses, and ends the run with that code (no "Message").
void RunPrimewright(Frame& frame, Processes& processes, const std::string& path,
                    const std::vector<PrimewrightArgument>& arguments);

// Closes the port, has the boot programmer write the boot loader into the
// blank chip on it, and opens the port again (a failed re-open is left to
// the identification that follows).
void ProgramBlankChip(Frame& frame, Processes& processes, SerialLink& link);

// The transfer file's name: TEMP, a separator unless TEMP ends in one,
// "Flashwirght", the tick count as hex8, ".tmp".
std::string PrimewrightTransferFileName(Frame& frame, uint32_t ticks);
// The -g argument: the transfer file and the unit's description.
std::string PrimewrightProgrammerRequest(const std::string& file, const UnitInfo& unit);

// Has the boot programmer write the flash programmer for the unit into a
// transfer file created for it, and reads it into buffer (at most capacity
// bytes; size = bytes read). The file is removed on every way out. A file
// that is missing, unreadable, empty or not a well-formed image record
// stream ends the run with a fatal error. True when the buffer holds it.
bool GetProgrammerFromPrimewright(Frame& frame, Processes& processes, const UnitInfo& unit, uint8_t* buffer,
                                  std::size_t capacity, std::size_t& size);

}  // namespace fw

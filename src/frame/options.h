// Run options: set while the command line and the parameter file are read,
// then only read.
#pragma once

#include <cstdint>
#include <string>

namespace fw {

struct Options {
  bool interrogateOnly = false;          // -i
  bool extractLogs = false;              // -x
  bool yesToPrompts = false;             // -y
  bool verifyOn = false;                 // -v
  bool silent = false;                   // -s
  bool writeAlways = false;              // -w
  bool firstUnitOnly = false;            // -f
  bool debugOn = false;                  // -d, -dd
  bool detailedDebugOn = false;          // -dd
  bool overlappedWrites = false;         // -o
  bool updateBootLoaderIfOlder = false;  // -l
  bool unitIdGiven = false;              // -u
  std::string parameterFile;             // bare file name
  bool manufacturingMode = false;        // "Forgewright" key of the parameter file
  int8_t packetTraceDepth = 0;           // packet dumps only while above 0
};

// Serial link fields that the command line sets before the link exists.
struct LinkArguments {
  int16_t portNumber = 0;            // 0 = search
  int32_t connectionBaudRate = 19200;
  bool baudRateGiven = false;
  bool evenParity = false;
  int32_t programmerBaudRate = 0;    // 0 = not set
  uint8_t currentUnitAddress = 0;    // -u
};

}  // namespace fw

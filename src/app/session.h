// One run of the program: the serial link of the run and the record of the
// directly connected unit, with the entry's steps (find, identify, connect,
// read the information, run one run mode, close the port) on them. The run
// modes themselves live in update/, one file each.
#pragma once

#include <memory>

#include "app/unit_services.h"
#include "connect/connection.h"
#include "files/remote_file.h"
#include "link/serial_link.h"
#include "platform/platform.h"

namespace fw {

// The fatal error of a plain run (the update) while updating is not built.
inline constexpr const char* kUpdateNotAvailable = "Updating units is not available in this version";

class Session : public UnitServices {
 public:
  // Takes the link fields the command line set.
  Session(Frame& frame, LinkArguments& arguments, Platform& platform, PortOpener& opener);
  ~Session() override;

  void FindUnit() override;
  uint8_t SoftwareMode() override { return unit_.Mode; }
  void ResetUnit() override;
  void ProgramBlankChip() override;
  void IdentifyUnit() override;
  bool ConnectUnit() override;
  void ReadExtendedInfo() override;
  void ReadAdvancedInfo() override;
  void PrintUnitReport() override;
  void Interrogate() override;
  void ExtractLogs() override;
  void FieldUpdateUnit(bool firstUnitOnly) override;
  void ClosePort() override;

  // For the run modes and tests.
  Frame& frame() { return frame_; }
  Platform& platform() { return platform_; }
  SerialLink& link() { return link_; }
  Rpc& rpc() { return rpc_; }
  Connection& connection() { return connection_; }
  UnitInfo& unit() { return unit_; }
  RemoteFiles& files() { return files_; }

 private:
  Frame& frame_;
  Platform& platform_;
  SerialLink link_;
  Rpc rpc_;
  Connection connection_;
  UnitInfo unit_;
  RemoteFiles files_{rpc_};  // the one remote file of the run
};

// The factory the entry takes: the program's services on the given platform
// and port opener (both outlive the run).
UnitServicesFactory SessionFactory(Platform& platform, PortOpener& opener);

}  // namespace fw

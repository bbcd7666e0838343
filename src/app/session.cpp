#include "app/session.h"

#include "connect/port_search.h"
#include "unit/calls.h"
#include "unit/info_calls.h"
#include "unit/unit_report.h"
#include "update/boot_programmer.h"
#include "update/extract_logs.h"
#include "update/interrogate.h"

namespace fw {

Session::Session(Frame& frame, LinkArguments& arguments, Platform& platform, PortOpener& opener)
    : frame_(frame), platform_(platform), link_(frame, opener), rpc_(frame, link_), connection_(rpc_, platform.settings) {
  link_.PortNumber = arguments.portNumber;
  link_.ConnectionBaudRate = arguments.connectionBaudRate;
  link_.BaudRateGiven = arguments.baudRateGiven;
  link_.EvenParity = arguments.evenParity;
  link_.ProgrammerBaudRate = arguments.programmerBaudRate;
  link_.currentUnitAddress = arguments.currentUnitAddress;
}

Session::~Session() = default;

void Session::FindUnit() { fw::FindUnit(connection_, unit_); }

void Session::ResetUnit() { Reset(rpc_, unit_); }

void Session::ProgramBlankChip() { fw::ProgramBlankChip(frame_, platform_.processes, link_); }

void Session::IdentifyUnit() { fw::IdentifyUnit(connection_, unit_); }

bool Session::ConnectUnit() { return fw::ConnectUnit(connection_, unit_); }

void Session::ReadExtendedInfo() { fw::ReadExtendedInfo(rpc_, unit_); }

void Session::ReadAdvancedInfo() { fw::ReadAdvancedInfo(rpc_, unit_); }

void Session::PrintUnitReport() { fw::PrintUnitReport(frame_, unit_, false); }

void Session::Interrogate() {
  InterrogateUnit(rpc_, unit_, [this](UnitInfo& unit) { return fw::InitialiseForUpdate(connection_, unit); });
}

// Run modes this version does not carry yet end the run with a fatal error,
// so that neither a user nor a calling program can take the run for a
// successful update. The run modes below are filled in by the update layer.

void Session::ExtractLogs() {
  files_.software604OrLater = connection_.software604OrLater;
  ExtractAllLogFiles(files_, unit_);
}

void Session::FieldUpdateUnit(bool) { frame_.FatalError(kUpdateNotAvailable); }

void Session::ClosePort() { link_.ClosePort(); }

UnitServicesFactory SessionFactory(Platform& platform, PortOpener& opener) {
  return [&platform, &opener](Frame& frame, LinkArguments& arguments) -> std::unique_ptr<UnitServices> {
    return std::make_unique<Session>(frame, arguments, platform, opener);
  };
}

}  // namespace fw

/*
 * Implements the update run's actions on the program's own link by handing each call to a free
 * function of the same name, with the connection's rpc, frame, link or the whole connection as
 * context. Most methods add nothing but that forwarding. Three kinds of state are kept here: a
 * buffer for the programmer fetched from the boot programmer, the file layer's software604OrLater
 * copy, and the sleep going through the frame's clock.
 */
#include "update/session_update_actions.h"

#include "files/file_update.h"
#include "files/remote_file.h"
#include "program/download.h"
#include "program/selection.h"
#include "unit/calls.h"
#include "unit/info_calls.h"
#include "unit/unit_report.h"
#include "update/boot_programmer.h"

namespace fw {


// The address is read from the link at each call, so a ping after a reconnect goes to whatever
// address the link holds by then.
bool SessionUpdateActions::PingCurrentUnit() { return fw::Ping(c_.rpc, c_.link.currentUnitAddress); }
bool SessionUpdateActions::IsVComPort(const UnitInfo& unit) { return fw::IsVComPort(c_.rpc, unit); }
bool SessionUpdateActions::InitialiseForUpdate(UnitInfo& unit) { return fw::InitialiseForUpdate(c_, unit); }
bool SessionUpdateActions::Reset(UnitInfo& unit) { return fw::Reset(c_.rpc, unit); }
bool SessionUpdateActions::ResetSystem(UnitInfo& unit) { return fw::ResetSystem(c_.rpc, unit); }
bool SessionUpdateActions::ReconnectUnit(UnitInfo& unit) { return fw::ReconnectUnit(c_, unit); }
void SessionUpdateActions::WaitForUnit(const UnitInfo& unit) { fw::WaitForUnit(c_.rpc, unit); }
bool SessionUpdateActions::EraseFMS(const UnitInfo& unit, uint8_t area) { return fw::EraseFMS(c_.rpc, unit, area); }
bool SessionUpdateActions::ReadUnitInfo(UnitInfo& unit) { return fw::ReadUnitInfo(c_.rpc, unit); }
bool SessionUpdateActions::ReadExtendedInfo(UnitInfo& unit) { return fw::ReadExtendedInfo(c_.rpc, unit); }
bool SessionUpdateActions::ReadAdvancedInfo(UnitInfo& unit) { return fw::ReadAdvancedInfo(c_.rpc, unit); }
void SessionUpdateActions::PrintUnitReport(const UnitInfo& unit) { fw::PrintUnitReport(c_.frame, unit, false); }
bool SessionUpdateActions::ListRemoteUnits(std::vector<uint8_t>& addresses) {
  return fw::ListRemoteUnits(c_.rpc, addresses);
}
bool SessionUpdateActions::SetUnitBaudRate(const UnitInfo& unit, int32_t rate) {
  return fw::SetUnitBaudRate(c_.rpc, unit, rate);
}
// Both rates are read straight from the link's fields on each call, with no query to the unit.
int32_t SessionUpdateActions::ConnectionBaudRate() { return c_.link.ConnectionBaudRate; }
int32_t SessionUpdateActions::ProgrammerBaudRate() { return c_.link.ProgrammerBaudRate; }

bool SessionUpdateActions::CheckUpdateFileSupport(const UnitInfo& unit) {
  return fw::CheckUpdateFileSupport(c_.frame, unit);
}
bool SessionUpdateActions::SelectProgrammer(UnitInfo& unit, bool softwareFlagsCurrent) {
  return fw::SelectProgrammer(c_.frame, unit, softwareFlagsCurrent);
}
bool SessionUpdateActions::SelectBootLoaderImage(UnitInfo& unit) { return fw::SelectBootLoaderImage(c_.frame, unit); }
bool SessionUpdateActions::SelectSoftwareImage(UnitInfo& unit) { return fw::SelectSoftwareImage(c_.frame, unit); }
// The buffer is refilled with zeros up to kPrimewrightProgrammerCapacity on every call. The
// returned image points into programmerBuffer_, so it lives only as long as this object and is
// overwritten by the next call. When the fetch returns false, the size is forced to 0 so the
// caller gets an empty image rather than a stale length.
ImageRef SessionUpdateActions::GetProgrammerFromPrimewright(const UnitInfo& unit) {
  programmerBuffer_.assign(kPrimewrightProgrammerCapacity, 0);
  std::size_t size = 0;
  if (!fw::GetProgrammerFromPrimewright(c_.frame, processes_, unit, programmerBuffer_.data(), programmerBuffer_.size(),
                                        size))
    size = 0;
  return {programmerBuffer_.data(), uint32_t(size)};
}

bool SessionUpdateActions::DownloadProgrammer(UnitInfo& unit, const ImageRef& image) {
  return fw::DownloadProgrammer(c_, unit, image, "");
}
bool SessionUpdateActions::ResetProgrammer(UnitInfo& unit) { return fw::ResetProgrammer(c_, unit); }

bool SessionUpdateActions::IsFileDifferent(const UnitInfo& unit, uint8_t drive, uint16_t file,
                                           std::span<const uint8_t> bytes, bool checkCrc) {
  // The flag is copied from the connection on every call to each of the three file methods, so the
  // file layer always sees the connection's current value rather than one captured at
  // construction.
  files_.software604OrLater = c_.software604OrLater;
  return fw::IsFileDifferent(files_, unit, drive, file, bytes.data(), uint32_t(bytes.size()), checkCrc);
}
bool SessionUpdateActions::UpdateFile(const UnitInfo& unit, uint8_t drive, uint16_t file, std::span<const uint8_t> bytes,
                                      bool addCrc) {
  files_.software604OrLater = c_.software604OrLater;
  return fw::UpdateFile(files_, unit, drive, file, bytes.data(), uint32_t(bytes.size()), addCrc);
}
bool SessionUpdateActions::SendFileToDrive(const UnitInfo& unit, uint8_t drive, uint16_t file,
                                           std::span<const uint8_t> bytes, FileTrailer trailer) {
  files_.software604OrLater = c_.software604OrLater;
  // The cast passes the numeric value across, so None=0, Crc=1 and Checksum=2 must keep the same
  // values in Trailer.
  return fw::SendFileToDrive(files_, unit, drive, file, bytes.data(), uint32_t(bytes.size()), Trailer(uint8_t(trailer)));
}

void SessionUpdateActions::Sleep(uint32_t ms) { c_.frame.clock.Sleep(ms); }

}  // namespace fw

/*
 * Drives the default update run through context.actions. FieldUpdateUnit first updates an old
 * LPC2478 display on its own and restarts it. It then either updates the whole installation
 * through the connected unit or updates the connected unit alone. UpdateInstallation lists the
 * units, asks whether to update and whether to restart, and calls UpdateRemoteUnit for each listed
 * address. context.flashWritten decides whether RestartUnit insists that the unit come back
 * running the carried software. A failure to restart, reconnect or change the rate ends the run
 * through FatalError.
 */
#include "update/field_update.h"

#include <string>
#include <vector>

#include "link/transfer_policy.h"

namespace fw {

namespace {

void Always(Frame& frame, std::string_view text) { frame.out.Write(Level::Always, text); }
void Debug(Frame& frame, std::string_view text) { frame.out.Write(Level::Debug, text); }

// Shown when a unit cannot be updated remotely.
void ConnectDirectly(Frame& frame, uint8_t address) {
  Always(frame, "\r\n");
  Always(frame,
         "IMPORTANT: Please connect the serial port to the COM1 RS232 port on the unit and run Flashwright again to "
         "update unit " +
             Dec(address) + "\r\n");
  Always(frame, "\r\n");
}

// A record for a unit behind the connected unit: blank, software running,
// addressed by its own address.
UnitInfo RemoteRecord(uint8_t address) {
  UnitInfo unit;
  unit.Mode = modeCorvanta;
  unit.UnitId = address;
  return unit;
}

void Row(Frame& frame, uint8_t address, const std::string& information) {
  Always(frame, "   " + PadDec(address, 4, ' ') + "  " + information + "\r\n");
}

// Restarts the unit after its update and finds it again. A unit whose flash
// was written must come back running the carried software: a boot loader
// that answers because the software it found fails its check is not an
// updated unit, whatever every block's acknowledgement said.
void RestartUnit(UpdateContext& context, UnitInfo& unit) {
  Always(context.frame, "restarting unit...\r\n");
  if (!context.actions.Reset(unit)) context.frame.FatalError("Unable to restart unit");
  Debug(context.frame, "Pausing to bypass boot loader and unit startup\r\n");
  context.actions.Sleep(kRestartPauseMs);
  if (context.flashWritten) {
    // What the unit said before the update must not pass for what it says now.
    unit.SoftwareChecksum = 0;
    unit.SoftwareCrc = 0;
  }
  if (!context.actions.ReconnectUnit(unit)) context.frame.FatalError("Unable to reconnect to unit");
  // Nothing is checked when no flash was written. A second read of the advanced info is tried only
  // when the version already matches kNewSoftwareVersion. Any other outcome reports the difference
  // and ends the run.
  if (!context.flashWritten || RunsCarriedSoftware(unit)) return;
  // The software's own details may have been lost on the line: read once more.
  if (unit.SoftwareVersion == kNewSoftwareVersion && context.actions.ReadAdvancedInfo(unit) &&
      RunsCarriedSoftware(unit))
    return;
  Debug(context.frame, "-- the unit does not run the new software after its restart\r\n");
  Debug(context.frame, "Current software version= " + SoftwareVersionText(unit.SoftwareVersion, unit.SoftwareRelease,
                                                                          unit.SoftwareVariant) + "\r\n");
  SoftwareIsDifferent(context.frame, unit);
  context.frame.FatalError("Unable to write new software");
}

// A unit left in its boot loader or the programmer by an update that stopped.
void RestartIfNotRunning(UpdateContext& context, UnitInfo& unit) {
  // A unit already in modeCorvanta is left running, and only a unit in another mode is reset.
  if (unit.Mode != modeCorvanta && !context.actions.Reset(unit)) context.frame.FatalError("Unable to restart unit");
}

void SetRate(UpdateContext& context, const UnitInfo& unit, int32_t rate) {
  if (!context.actions.SetUnitBaudRate(unit, rate)) context.frame.FatalError("Unable to change baud rate");
}

// The installation update; true when every unit was updated.
bool UpdateInstallation(UpdateContext& context, UnitInfo& unit, const std::vector<uint8_t>& remote,
                        int32_t connectionRate, bool keepNewer) {
  Frame& frame = context.frame;
  SetRate(context, unit, context.actions.ProgrammerBaudRate());
  Always(frame, "Corvanta Unit(s) found:\r\n");
  Always(frame, "Address  Information\r\n");
  std::vector<uint8_t> updates;
  bool connectedPlaced = false;
  if (unit.CardNumber == kCardTestJig) {
    Debug(frame, "-- KG2 at address " + Dec(unit.UnitId) + " ignored\r\n");
    connectedPlaced = true;
  }
  const auto placeConnected = [&] {
    updates.push_back(unit.ModbusAddress);
    Row(frame, unit.ModbusAddress, unit.InformationText);
    connectedPlaced = true;
  };
  for (uint8_t address : remote) {
    if (!connectedPlaced && address > unit.ModbusAddress) placeConnected();
    UnitInfo listed = RemoteRecord(address);
    if (!context.actions.ReadUnitInfo(listed)) {
      Debug(frame, "-- skipped address " + Dec(address) + "\r\n");
    } else if (listed.CardNumber == kCardTestJig) {
      Debug(frame, "-- KG2 at address " + Dec(address) + " ignored\r\n");
    } else {
      context.actions.ReadExtendedInfo(listed);
      updates.push_back(address);
      Row(frame, address, listed.InformationText);
    }
  }
  if (!connectedPlaced) placeConnected();
  Always(frame, "\r\n");
  if (!AskYesNo(frame, "Do you wish to update the software in these Corvanta units?")) {
    SetRate(context, unit, connectionRate);
    throw ProgramExit{1};
  }
  Always(frame, "1. The software update will be downloaded to the above units.\r\n");
  Always(frame, "2. After the download is complete the software update will be applied \r\n");
  Always(frame, "   the next time the units are restarted.\r\n");
  Always(frame, "3. You can either restart the units immediately after the download is \r\n");
  Always(frame, "   complete, or wait until a convenient time and restart them yourself.\r\n");
  Always(frame, "\r\n");
  const bool restartNow =
      AskYesNo(frame, "Do you wish to restart the units when the download is finished \r\nand apply the software update immediately?");
  Always(frame, "Downloading software updates...\r\n");
  bool allUpdated = true;
  for (uint8_t address : updates) {
    UnitInfo remoteUnit = RemoteRecord(address);
    // The user has already agreed for all units, so askFirst is false here. A failed unit does not
    // stop the others.
    if (UpdateRemoteUnit(context, remoteUnit, false, keepNewer)) {
      Always(frame, "Corvanta Unit: " + Dec(address) + " updated\r\n");
    } else {
      Always(frame, "Unable to update Corvanta Unit: " + Dec(address) + "\r\n");
      allUpdated = false;
    }
    Always(frame, "\r\n");
  }
  if (restartNow) {
    // The updates take effect only with this restart: a failed one must not
    // end in the success line.
    if (!context.actions.ResetSystem(unit)) frame.FatalError("Unable to restart unit");
  } else {
    Always(frame, "Software update will be applied the next time Corvanta is restarted\r\n");
    SetRate(context, unit, connectionRate);
  }
  return allUpdated;
}

}  // namespace

// A remote update needs software at 6.00 or above, a unit in modeCorvanta, and a yes from
// CheckUpdateFileSupport. Every other case prints its reason, asks for a direct connection, and
// returns false.
bool UpdateRemoteUnit(UpdateContext& context, UnitInfo& unit, bool askFirst, bool keepNewer) {
  Frame& frame = context.frame;
  UpdateActions& actions = context.actions;
  if (!actions.ReadUnitInfo(unit)) return false;
  actions.ReadExtendedInfo(unit);
  actions.ReadAdvancedInfo(unit);
  actions.PrintUnitReport(unit);
  if (unit.Mode == modeCorvanta && unit.SoftwareVersion >= kRemoteUpdateSoftware) {
    if (actions.CheckUpdateFileSupport(unit)) return UpdateUnit(context, unit, false, true, askFirst, keepNewer);
    Always(frame, "Corvanta Unit " + Dec(unit.UnitId) + " must have boot loader release 14 or later for remote update.\r\n");
  } else {
    Always(frame, "Corvanta Unit " + Dec(unit.UnitId) +
                      " must be running version 6.00 or later of the Corvanta software for remote update.\r\n");
  }
  ConnectDirectly(frame, unit.UnitId);
  return false;
}

bool FieldUpdateUnit(UpdateContext& context, UnitInfo& unit, bool askFirst, bool firstUnitOnly, bool keepNewer) {
  Frame& frame = context.frame;
  UpdateActions& actions = context.actions;
  Debug(frame, "FieldUpdateUnit\r\n");
  const int32_t connectionRate = actions.ConnectionBaudRate();

  // A unit meets this test when either figure is low. For example, software 600 with boot loader
  // release 17 still takes this path. After a successful update the unit is restarted and waited
  // for, and after a failed one it is only reset out of a boot loader or programmer mode. With
  // firstUnitOnly the run ends here with the success line.
  if (unit.McuType == mcuLPC2478 &&
      (unit.SoftwareVersion < kRemoteUpdateSoftware || unit.BootLoaderRelease < kImmediateUpdateBootLoaderRelease)) {
    actions.PrintUnitReport(unit);
    Always(frame, "\r\n");
    Always(frame, "This KE2 display unit needs to be updated immediately. It will be restarted\r\n");
    Always(frame, "after the update is complete. You may need to rerun Flashwright again after\r\n");
    Always(frame, "the update.\r\n");
    Always(frame, "\r\n");
    Always(frame, "IMPORTANT: do not turn off the power during the update.\r\n");
    Always(frame, "\r\n");
    if (UpdateUnit(context, unit, true, false, askFirst, keepNewer)) {
      RestartUnit(context, unit);
      actions.WaitForUnit(unit);
    } else {
      RestartIfNotRunning(context, unit);
    }
    if (firstUnitOnly) {
      Always(frame, kAllOperationsComplete);
      return true;
    }
  }

  // Only the installation path can clear allUpdated. Otherwise the connected unit is updated
  // alone, and its report is printed again first.
  bool allUpdated = true;
  std::vector<uint8_t> remote;
  if (!firstUnitOnly && unit.Mode == modeCorvanta && unit.SoftwareVersion >= kRemoteUpdateSoftware &&
      actions.ListRemoteUnits(remote)) {
    allUpdated = UpdateInstallation(context, unit, remote, connectionRate, keepNewer);
  } else {
    actions.PrintUnitReport(unit);
    if (UpdateUnit(context, unit, false, false, askFirst, keepNewer))
      RestartUnit(context, unit);
    else
      RestartIfNotRunning(context, unit);
  }
  Always(frame, allUpdated ? kAllOperationsComplete : kSomeUnitsNotUpdated);
  return allUpdated;
}

}  // namespace fw

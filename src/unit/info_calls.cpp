/*
 * Reads identification data from the unit into UnitInfo: the boot-loader version byte and release
 * block, the basic unit info, the extended info with its information text, and the advanced info.
 * Each reader parses into locals or a scratch record and copies into the unit only after an
 * accepted reply, with two exceptions. The boot-loader release reader falls back to fields derived
 * from BootVersionByte, so ReadBootLoaderVersion must have succeeded first for that fallback to be
 * meaningful. ReadInformationText clears the text before trying. ReadExtendedInfo chains into
 * ReadInformationText when the reply says there is text.
 */
#include "unit/info_calls.h"

namespace fw {

namespace {

void TraceBootLoader(Rpc& rpc, const UnitInfo& unit) {
  rpc.Debug("MCUType=" + Dec(unit.McuType) + " " + McuName(unit.McuType) + "\r\n");
  rpc.Debug("Boot loader version=" + Dec(unit.BootLoaderVersion) + "\r\n");
  rpc.Debug("Boot loader release=" + Dec(unit.BootLoaderRelease) + "\r\n");
}

void TraceBootFlags(Rpc& rpc, uint8_t flags) {
  rpc.Debug("BootFlags=" + Hex2(flags) + "\r\n");
  // A zero byte logs only the hex line, even though a clear checksum-enabled bit would otherwise
  // be reported.
  if (flags == 0) return;
  if (flags & bootFlagNoSoftware) rpc.Debug("- No corvanta software present\r\n");
  // The sense is inverted: the message appears when this bit is clear.
  if (!(flags & bootFlagChecksumEnabled)) rpc.Debug("- Flash checksum is disabled\r\n");
  if (flags & bootFlagChecksumFailed) rpc.Debug("- Flash checksum has failed\r\n");
  if (flags & bootFlagRamTestFailed) rpc.Debug("- RAM test has failed\r\n");
  if (flags & bootFlagJtagUnlocked) rpc.Debug("- JTAG interface is unlocked\r\n");
  rpc.Debug(flags & bootFlagPreProduction ? "- pre-production boot loader\r\n" : "- production boot loader\r\n");
}

// A reported 255 becomes 0; every other value is kept.
uint8_t Variant(uint8_t reported) { return reported == 255 ? 0 : reported; }

}  // namespace

// One attempt on purpose: every caller is a probe that repeats it in a loop of
// its own (alternating rates, or for as long as a power-up window lasts),
// which a retry here would stretch and put out of step.
bool ReadBootLoaderVersion(Rpc& rpc, UnitInfo& unit) {
  uint8_t versionByte = 0;
  bool ok = rpc.Exchange(Request(rpc.bootLoaderAddress, kReadBootLoaderVersion), 5, [&](Reply& r) {
    versionByte = r.U8();
    return true;
  });
  // Only BootVersionByte is written, and only on success.
  if (ok) unit.BootVersionByte = versionByte;
  return ok;
}

bool ReadBootLoaderRelease(Rpc& rpc, UnitInfo& unit) {
  struct {
    int8_t mcu, version, release;
    uint32_t checksum;
    uint8_t flags;
  } got{};
  Request request = Request(rpc.bootLoaderAddress, kReadBootLoaderRelease).U8(0x01);
  bool ok = Rpc::Attempts(kReadBootLoaderReleaseAttempts, [&] {
    return rpc.Exchange(request, 13, [&](Reply& r) {
      // The first reply byte is skipped before the fields.
      r.Skip(1);
      got.mcu = r.I8();
      got.version = r.I8();
      got.release = r.I8();
      got.checksum = r.U32();
      got.flags = r.U8();
      return true;
    });
  });
  if (ok) {
    unit.McuType = got.mcu;
    unit.BootLoaderVersion = got.version;
    unit.BootLoaderRelease = got.release;
    unit.SoftwareChecksum = got.checksum;
    unit.BootFlags = got.flags;
    TraceBootLoader(rpc, unit);
    TraceBootFlags(rpc, unit.BootFlags);
    return true;
  }
  // A boot loader that does not know the call: what ReadBootLoaderVersion said.
  unit.McuType = int8_t(unit.BootVersionByte >> 4);
  unit.BootLoaderVersion = int8_t(unit.BootVersionByte & 0x0F);
  unit.BootLoaderRelease = unit.BootLoaderVersion;
  unit.BootFlags = 0;
  TraceBootLoader(rpc, unit);
  return false;
}

bool ReadUnitInfoOnce(Rpc& rpc, UnitInfo& unit) {
  uint16_t card = 0, circuit = 0, word = 0;
  int16_t version = 0;
  bool ok = rpc.Exchange(Request(unit.UnitId, kReadUnitInfo), 12, [&](Reply& r) {
    card = r.U16();
    circuit = r.U16();
    version = r.I16();
    word = r.U16();
    return true;
  });
  if (!ok) return false;
  unit.CardNumber = card;
  unit.CircuitCode = circuit;
  unit.SoftwareVersion = version;
  // From version 600 on, the last word splits: the high byte is the build increment and the low
  // byte the variant. For example, 0x0A05 gives 10 and 5. Earlier versions use the whole word as
  // the product number.
  if (version >= 600) {
    unit.BuildIncrement = int8_t(word >> 8);
    unit.SoftwareVariant = Variant(uint8_t(word));
  } else {
    unit.ProductNumber = word;
  }
  // The fields above are already written when an unknown card number raises the fatal error.
  if (!AssignUnitKindAndMcu(unit)) rpc.frame.FatalError("Unsupported Card Number: " + Dec(card));
  return true;
}

bool ReadUnitInfo(Rpc& rpc, UnitInfo& unit) {
  rpc.TraceCall("ReadUnitInfo");
  // Each attempt writes the unit's fields as soon as its own reply is accepted.
  if (!Rpc::Attempts(kReadUnitInfoAttempts, [&] { return ReadUnitInfoOnce(rpc, unit); })) return false;
  rpc.Debug("Card Number=" + Dec(unit.CardNumber) + " " + CardLongName(unit.CardNumber) + "\r\n");
  rpc.Debug("MCU Type=" + Dec(unit.McuType) + "\r\n");
  rpc.Debug("Software Version=" + Fixed(unit.SoftwareVersion, 2) + "\r\n");
  rpc.TraceComplete();
  return true;
}

bool ReadExtendedInfo(Rpc& rpc, UnitInfo& unit) {
  // Only unit software (mode 1) of version 220 or later has this call.
  if (unit.Mode != modeCorvanta || unit.SoftwareVersion < 220) return false;
  struct {
    uint8_t hasText, textLength;
    uint16_t ft, rt, mnew;
    int32_t serial;
    std::array<int8_t, 6> buildTime;
  } got{};
  auto read = [&](Reply& r) {
    uint8_t length = r.U8();
    got.hasText = r.U8();
    got.ft = r.U16();
    got.rt = r.U16();
    got.mnew = r.U16();
    got.serial = r.I32();
    r.Skip(7);
    for (int8_t& t : got.buildTime) t = r.I8();
    got.textLength = r.U8();
    // Later software may send more than this layout; those bytes are read and dropped.
    if (length > 24) {
      if (!r.More(length - 24)) return false;
      r.Skip(length - 24);
    }
    return true;
  };
  rpc.TraceCall("ReadExtendedInfo");
  Request request(unit.UnitId, kReadExtendedInfo);
  if (!Rpc::Attempts(kReadExtendedInfoAttempts, [&] { return rpc.Exchange(request, 30, read, true); })) {
    rpc.TraceFailed();
    return false;
  }
  unit.MaskFt = got.ft;
  unit.MaskRt = got.rt;
  unit.MaskNew = got.mnew;
  unit.SerialNumber = got.serial;
  unit.BuildTime = got.buildTime;
  rpc.Debug("Serial Number=" + Dec(unit.SerialNumber) + "\r\n");
  rpc.TraceComplete();
  // A reply that announces text chains into the text read with the announced length, and the
  // result then depends on that read.
  if (got.hasText == 1) return ReadInformationText(rpc, unit, got.textLength);
  return true;
}

bool ReadInformationText(Rpc& rpc, UnitInfo& unit, uint8_t length) {
  rpc.TraceCall("ReadInformationText");
  // Cleared first, so a failed read leaves empty text.
  unit.InformationText.clear();
  std::string text;
  Request request(unit.UnitId, kReadInformationText);
  bool ok = Rpc::Attempts(kReadInformationTextAttempts, [&] {
    text.clear();
    return rpc.Exchange(request, int32_t(length) + 4, [&](Reply& r) {
      for (int i = 0; i < length; ++i) {
        uint8_t c = r.U8();
        // Control bytes below 32 become ':' so the text stays printable on one trace line.
        text += c < 32 ? ':' : char(c);
      }
      return true;
    });
  });
  if (!ok) {
    rpc.TraceFailed();
    return false;
  }
  unit.InformationText = text;
  rpc.Debug("Information=" + unit.InformationText + "\r\n");
  rpc.TraceComplete();
  return true;
}

bool ReadAdvancedInfo(Rpc& rpc, UnitInfo& unit) {
  if (unit.Mode != modeCorvanta || unit.SoftwareVersion < 600) return false;
  UnitInfo scratch;
  auto read = [&](Reply& r) {
    // Reset per attempt, so fields parsed from a rejected reply never reach the unit.
    scratch = UnitInfo{};
    int8_t length = r.I8();
    r.Skip(1);
    scratch.McuType = r.I8();
    scratch.BootLoaderVersion = r.I8();
    scratch.BootLoaderRelease = r.I8();
    scratch.CardNumber = r.U16();
    scratch.CircuitCode = r.U16();
    scratch.IssueLetter = r.U8();
    scratch.IssueNumber = r.U8();
    scratch.SoftwareVersion = r.I16();
    scratch.SoftwareRelease = r.I8();
    scratch.BuildIncrement = r.I8();
    for (int8_t& t : scratch.BuildTime) t = r.I8();
    scratch.SoftwareChecksum = r.U32();
    scratch.SoftwareCrc = r.U16();
    scratch.SerialNumber = r.I32();
    scratch.ProductNumber = r.U16();
    // Optional tail: Modbus address, software flags, one unused byte,
    // variant; anything after that is dropped.
    int rest = int8_t(length - 33);
    if (rest <= 0) return true;
    if (!r.More(rest)) return false;
    if (rest >= 1) scratch.ModbusAddress = r.U8();
    if (rest >= 2) scratch.SoftwareFlags = r.U8();
    if (rest >= 3) r.Skip(1);
    if (rest >= 4) scratch.SoftwareVariant = Variant(r.U8());
    if (rest > 4) r.Skip(rest - 4);
    return true;
  };
  rpc.TraceCall("ReadAdvancedInfo");
  Request request(unit.UnitId, kReadAdvancedInfo);
  if (!Rpc::Attempts(kReadAdvancedInfoAttempts, [&] { return rpc.Exchange(request, 37, read, true); })) {
    rpc.TraceFailed();
    return false;
  }
  // Copied field by field, so fields this reply does not carry, such as Mode and UnitId, keep
  // their values.
  unit.ModbusAddress = scratch.ModbusAddress;
  unit.CardNumber = scratch.CardNumber;
  unit.CircuitCode = scratch.CircuitCode;
  unit.IssueLetter = scratch.IssueLetter;
  unit.IssueNumber = scratch.IssueNumber;
  unit.ProductNumber = scratch.ProductNumber;
  unit.SoftwareVersion = scratch.SoftwareVersion;
  unit.SoftwareRelease = scratch.SoftwareRelease;
  unit.BuildIncrement = scratch.BuildIncrement;
  unit.SoftwareVariant = scratch.SoftwareVariant;
  unit.SerialNumber = scratch.SerialNumber;
  unit.SoftwareFlags = scratch.SoftwareFlags;
  unit.BuildTime = scratch.BuildTime;
  unit.BootLoaderVersion = scratch.BootLoaderVersion;
  unit.BootLoaderRelease = scratch.BootLoaderRelease;
  unit.SoftwareChecksum = scratch.SoftwareChecksum;
  unit.SoftwareCrc = scratch.SoftwareCrc;
  unit.McuType = scratch.McuType;
  // Replaces whatever the boot loader reported with the checksum-enabled bit alone.
  unit.BootFlags = bootFlagChecksumEnabled;
  rpc.Debug("Modbus Address=" + Dec(unit.ModbusAddress) + "\r\n");
  rpc.Debug("MCUType=" + Dec(unit.McuType) + " " + McuName(unit.McuType) + "\r\n");
  rpc.Debug("Boot loader version=" + Dec(unit.BootLoaderVersion) + "\r\n");
  rpc.Debug("Boot loader release=" + Dec(unit.BootLoaderRelease) + "\r\n");
  rpc.TraceComplete();
  return true;
}

}  // namespace fw

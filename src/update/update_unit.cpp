/*
 * Decides and carries out the update of one unit through the UpdateActions interface, so the same
 * decisions run against the link or a test double. UnitUpdate::Run checks the MCU and unit kind
 * and asks for confirmation. It then chooses the update-file route (forced on a USB virtual COM
 * port) or the boot-loader route, and handles test and pre-production boards. After selecting the
 * programmer it decides boot loader and software, programs the chosen images and writes the card's
 * resource files. On the update-file route the flash programmer is sent last. Free helpers cover
 * prompting, checksum comparison and building the big-endian resource pack.
 */
#include "update/update_unit.h"

#include <optional>

#include "link/crc.h"
#include "link/transfer_policy.h"
#include "program/images/catalogue.h"

namespace fw {

namespace {

// Nine decimal digits reach at most 999,999,999, which still fits a 32-bit int, so the
// accumulation in AskUnitKind cannot overflow.
constexpr int kDigitsLimit = 9;  // more digits than any unit kind; the rest are ignored

void Debug(Frame& frame, std::string_view text) { frame.out.Write(Level::Debug, text); }
void Always(Frame& frame, std::string_view text) { frame.out.Write(Level::Always, text); }

std::span<const uint8_t> BytesOf(const ImageRef& image) { return {image.data, image.size}; }

// Any one of the three flags counts: an unlocked JTAG boot flag, the card-tester software flag or
// the active-JTAG software flag.
bool TestSoftwarePresent(const UnitInfo& unit) {
  return (unit.BootFlags & bootFlagJtagUnlocked) != 0 || (unit.SoftwareFlags & softwareFlagCardTester) != 0 ||
         (unit.SoftwareFlags & softwareFlagJtagActive) != 0;
}

// Version is compared first and release only breaks a tie: with equal versions a release one above
// the carried release is newer, while a lower version is never newer whatever its release.
bool SoftwareIsNewer(const UnitInfo& unit) {
  return unit.SoftwareVersion > kNewSoftwareVersion ||
         (unit.SoftwareVersion == kNewSoftwareVersion && unit.SoftwareRelease > kNewSoftwareRelease);
}

// Any kind other than the three named ones falls to the default text.
const char* UnsupportedUnitText(uint8_t kind) {
  switch (kind) {
    case unitKindDisplay: return "Unsupported unit L120";
    case unitKindTransmitter: return "Unsupported unit L138";
    case unitKindIOUnit: return "Unsupported unit L147";
    default: return "Unsupported unit L153";
  }
}

// The texts of one kind of resource file: its announcement and the fatal
// error of a failed write.
struct FileTexts {
  const char* announce;
  const char* failure;
  // Generic files (the default kind) do not set somethingSent_, so writing only those never makes
  // Run send the flash programmer.
  bool counts;  // writing it counts as something sent
};

FileTexts TextsFor(images::FileKind kind) {
  switch (kind) {
    case images::FileKind::Language: return {"-- language file: $", "Unable to send language file", true};
    case images::FileKind::ImageFile: return {"-- image file: $", "Unable to send images file", true};
    case images::FileKind::Font: return {"-- font file: $", "Unable to send font file", true};
    default: return {"-- file: $", "Unable to send file", false};
  }
}

// The line is the kind's announcement text, followed by the file number in Hex4 form after the $
// and the byte count in decimal inside parentheses.
void Announce(Frame& frame, const images::DriveFile& file) {
  Debug(frame, std::string(TextsFor(file.kind).announce) + Hex4(file.fileNumber) + "(" + Dec(file.bytes.size()) +
                   ")\r\n");
}

// The update of one unit, with its decision state.
class UnitUpdate {
 public:
  // useUpdateFiles_ is only the caller's starting choice; Run overwrites it when the line is a
  // virtual COM port.
  UnitUpdate(UpdateContext& context, UnitInfo& unit, bool useUpdateFiles)
      : context_(context), frame_(context.frame), actions_(context.actions), unit_(unit), useUpdateFiles_(useUpdateFiles) {}

  // Returns false only when a downgrade is refused; keeping newer software and a completed update
  // both return true.
  bool Run(bool UpdateBootLoader, bool askFirst, bool keepNewer);

 private:
  void KeepUnitFromDrivingPort();
  void TestAndPreProductionBoards();
  void DecideBootLoader(bool UpdateBootLoader);
  // False: newer software is kept (the unit was restarted when direct).
  bool DecideSoftware(bool keepNewer);
  void Program();
  void ResourceFiles();
  void LoadProgrammerForFiles();
  void WriteFiles(const std::vector<images::DriveFile>& files);
  void WriteSet(images::ResourceSet set) { WriteFiles(images::DriveFiles(set)); }
  void WriteLanguageFiles();
  void WriteResourcePack(images::ResourceSet imageSet, images::ResourceSet fontSet);
  void DownloadProgrammer();
  void SelectBootLoaderImage();

  UpdateContext& context_;
  Frame& frame_;
  UpdateActions& actions_;
  UnitInfo& unit_;
  bool useUpdateFiles_;
  // TestAndPreProductionBoards may already set updateBootLoader_, and every rule in
  // DecideBootLoader tests !updateBootLoader_ first, so the order of these calls in Run matters.
  bool updateBootLoader_ = false;
  bool updateSoftware_ = false;
  // Set by any update file or counted resource file sent; it alone decides whether Run sends the
  // flash programmer at the end.
  bool somethingSent_ = false;
};

bool UnitUpdate::Run(bool UpdateBootLoader, bool askFirst, bool keepNewer) {
  if (unit_.McuType == mcuH8S2145)
    frame_.FatalError(
        "This version of Flashwright is unable to update the software in old H8 units. Please use the older "
        "Flashwright");
  AskUnitKind(frame_, unit_);
  // Declining ends the program with exit code 1 before anything is changed on the unit.
  if (askFirst && !AskYesNo(frame_, "Do you wish to upgrade this Corvanta unit?")) throw ProgramExit{1};
  if (unit_.Mode == modeCorvanta) KeepUnitFromDrivingPort();
  // On a virtual COM port the boot-loader route is not used at all; the unit must support update
  // files or the run ends.
  if (actions_.IsVComPort(unit_)) {
    Always(frame_, "-- vcom port detected, using update files\r\n");
    useUpdateFiles_ = actions_.CheckUpdateFileSupport(unit_);
    if (!useUpdateFiles_) frame_.FatalError("The unit does not support Update files, which are required on a vcom port");
  }
  // Only the boot-loader route reboots the unit into its boot loader; the update-file route keeps
  // the running software.
  if (!useUpdateFiles_) {
    if (!actions_.InitialiseForUpdate(unit_)) frame_.FatalError("Unable to initialise Corvanta unit");
    if (unit_.Mode != modeCorvantaBootLoader) Debug(frame_, "-- Software mode of unit is not modeCorvantaBootLoader\r\n");
  }
  // Runs before programmer selection, so a pre-production board's ProgrammerImage from Primewright
  // is set before SelectProgrammer sees the unit.
  TestAndPreProductionBoards();
  if (!actions_.SelectProgrammer(unit_, useUpdateFiles_))
    frame_.FatalError("Cannot update this unit (incompatible boot loader)");
  if (unit_.McuType == mcuH8S2148)
    frame_.FatalError(
        "This Corvanta unit cannot be upgraded as it contains a TYPE 1 CPU, please contact your supplier for further "
        "information");
  DecideBootLoader(UpdateBootLoader);
  // Checked after the boot-loader decision, but returning here means neither the boot loader nor
  // the software is written.
  if (unit_.SoftwareVersion >= 600 && unit_.BuildIncrement >= kNoDowngradeBuildIncrement) {
    Always(frame_, "The software cannot be downgraded to " + NewSoftwareVersionText() + "\r\n");
    return false;
  }
  // Newer software was kept; resource files are skipped as well.
  if (!DecideSoftware(keepNewer)) return true;
  if (updateBootLoader_) Always(frame_, "-- corvanta boot loader will be updated\r\n");
  Always(frame_, updateSoftware_ ? "-- corvanta software will be updated to " + NewSoftwareVersionText() + "\r\n"
                                 : std::string("-- corvanta software is already the correct version\r\n"));
  if (updateBootLoader_ || updateSoftware_) Program();
  // Resource files are written even when neither image needed programming.
  ResourceFiles();
  // The programmer goes last and only on the update-file route, with a CRC trailer, and only if at
  // least one counted file was sent.
  if (useUpdateFiles_ && somethingSent_) {
    Always(frame_, "Sending flash programmer to unit...\r\n");
    if (!actions_.SendFileToDrive(unit_, kProgrammerUpdateDrive, kProgrammerUpdateFile, BytesOf(unit_.ProgrammerImage),
                                  FileTrailer::Crc))
      frame_.FatalError("Unable to update unit");
  }
  return true;
}

// Up to kKeepFromDrivingPortPings pings, stopping at the first answer; an unanswered series is not
// treated as an error.
void UnitUpdate::KeepUnitFromDrivingPort() {
  Debug(frame_, "Keep unit from driving port\r\n");
  for (int attempt = 0; attempt < kKeepFromDrivingPortPings; ++attempt)
    if (actions_.PingCurrentUnit()) break;
}

// A board is pre-production when the boot flag says so, or when card-tester software is found on
// the update-file route. Outside manufacturing mode such a board is restarted and the run ends. In
// manufacturing mode its programmer comes from Primewright and the boot loader is always
// rewritten. Boards that are not pre-production only force a boot-loader update when test software
// is present.
void UnitUpdate::TestAndPreProductionBoards() {
  const bool preProduction = (unit_.BootFlags & bootFlagPreProduction) != 0 ||
                             ((unit_.SoftwareFlags & softwareFlagCardTester) != 0 && useUpdateFiles_);
  if (!preProduction) {
    if (TestSoftwarePresent(unit_)) {
      Debug(frame_, "-- updating boot loader because test software is present\r\n");
      updateBootLoader_ = true;
    }
    return;
  }
  if (!frame_.options.manufacturingMode) {
    actions_.Reset(unit_);
    frame_.FatalError("Cannot update this unit (pre-production board)");
  }
  Debug(frame_, "-- loading flash programmer from Primewright\r\n");
  unit_.ProgrammerImage = actions_.GetProgrammerFromPrimewright(unit_);
  Debug(frame_, "-- updating boot loader because test software is present\r\n");
  updateBootLoader_ = true;
}

// Three rules are tried in order and the first that fires wins, so only its reason is logged:
// manufacturing mode, then -u, then the caller's parameter. Manufacturing mode with -w gives the
// first message; -u alone with an older release gives the -u message.
void UnitUpdate::DecideBootLoader(bool UpdateBootLoader) {
  const Options& options = frame_.options;
  // Only the boot loader's release is compared; no version field enters this test.
  const bool older = unit_.BootLoaderRelease < kNewBootLoaderRelease;
  if (!updateBootLoader_ && options.manufacturingMode) {
    if (options.writeAlways) {
      Debug(frame_, "-- updating boot loader because -w command line option specified\r\n");
      updateBootLoader_ = true;
    } else if (older) {
      Debug(frame_, "-- updating boot loader because it is older than the new version\r\n");
      updateBootLoader_ = true;
    }
  }
  if (!updateBootLoader_ && options.updateBootLoaderIfOlder) {
    if (options.writeAlways) {
      Debug(frame_, "-- updating boot loader because -u and -w command line options specified\r\n");
      updateBootLoader_ = true;
    } else if (older) {
      Debug(frame_, "-- updating boot loader because -u command line option specified and it is older than the new "
                    "version\r\n");
      updateBootLoader_ = true;
    }
  }
  if (!updateBootLoader_ && UpdateBootLoader) {
    Debug(frame_, "-- updating boot loader (UpdateBootLoader parameter is true)\r\n");
    updateBootLoader_ = true;
  }
}

// With the same version and release the software is rewritten only for the first of four reasons
// found: checksum mismatch, no software, failed flash check or boot loader release below 4. Newer
// software with keepNewer returns false before -w is consulted. Any other version, including newer
// software without keepNewer, is updated.
bool UnitUpdate::DecideSoftware(bool keepNewer) {
  Debug(frame_, "New software version= " + NewSoftwareVersionText() + "\r\n");
  Debug(frame_, "Current software version= " +
                    SoftwareVersionText(unit_.SoftwareVersion, unit_.SoftwareRelease, unit_.SoftwareVariant) + "\r\n");
  if (unit_.SoftwareVersion == kNewSoftwareVersion && unit_.SoftwareRelease == kNewSoftwareRelease) {
    const char* reason = nullptr;
    if (SoftwareIsDifferent(frame_, unit_))
      reason = "-- updating corvanta software because the checksum is different\r\n";
    else if ((unit_.BootFlags & bootFlagNoSoftware) != 0)
      reason = "-- updating corvanta software because there is no software in the unit\r\n";
    else if ((unit_.BootFlags & bootFlagChecksumFailed) != 0)
      reason = "-- updating corvanta software because the MCU FLASH check failed\r\n";
    else if (unit_.BootLoaderRelease < 4)
      reason = "-- updating corvanta software because the checksum is not available (old boot loader)\r\n";
    if (reason) {
      Debug(frame_, reason);
      updateSoftware_ = true;
    }
  } else if (keepNewer && SoftwareIsNewer(unit_)) {
    Always(frame_, "-- not updating corvanta software because the software in the unit is newer\r\n");
    // Only the boot-loader route took the unit into its boot loader, so only that route must
    // restart it and reconnect after the pause.
    if (!useUpdateFiles_) {
      if (!actions_.Reset(unit_)) frame_.FatalError("Unable to restart unit");
      Debug(frame_, "Pausing to bypass boot loader and unit startup\r\n");
      actions_.Sleep(kRestartPauseMs);
      if (!actions_.ReconnectUnit(unit_)) frame_.FatalError("Unable to reconnect to unit");
    }
    return false;
  } else {
    Debug(frame_, "-- updating corvanta software because it is different than the current version\r\n");
    updateSoftware_ = true;
  }
  // -w forces the software update after the checks above, logging its own reason only when no
  // other reason was found.
  if (frame_.options.writeAlways) {
    if (!updateSoftware_) Debug(frame_, "-- updating corvanta software because -w command line option specified\r\n");
    updateSoftware_ = true;
  }
  return true;
}

void UnitUpdate::DownloadProgrammer() {
  if (!actions_.DownloadProgrammer(unit_, unit_.ProgrammerImage)) frame_.FatalError("Unable to download flash programmer");
}

void UnitUpdate::SelectBootLoaderImage() {
  if (!actions_.SelectBootLoaderImage(unit_)) frame_.FatalError("Unknown corvanta unit");
}

// On the boot-loader route the programmer is downloaded and the backup fields are read before any
// write, because ProgramMcuFlash writes them back. The boot loader is written before the software.
// flashWritten is set before programming, so it stays set even when the write fails.
void UnitUpdate::Program() {
  if (!useUpdateFiles_) {
    DownloadProgrammer();
    if (unit_.Mode != modeFlashProgrammer) Debug(frame_, "-- Software mode of unit is not modeFlashProgrammer\r\n");
  }
  SelectBootLoaderImage();
  // The result is not checked here; the interface's selection ends the run itself when no software
  // is carried.
  actions_.SelectSoftwareImage(unit_);
  if (!useUpdateFiles_ && !actions_.ReadBackupFields(unit_)) frame_.FatalError("Unable to read from MCU flash memory");
  const auto write = [this](const ImageRef& image, const char* announce, uint16_t updateFile) {
    if (useUpdateFiles_) {
      Always(frame_, announce);
      if (!actions_.SendFileToDrive(unit_, kResourceDrive, updateFile, BytesOf(image), FileTrailer::Checksum))
        frame_.FatalError("Unable to update unit");
      somethingSent_ = true;
      return;
    }
    context_.flashWritten = true;
    if (!actions_.ProgramMcuFlash(unit_, image)) frame_.FatalError("Unable to write new software");
    if (!actions_.ResetProgrammer(unit_)) frame_.FatalError("Unable to reset flash programmer");
  };
  if (updateBootLoader_) {
    if (!useUpdateFiles_) Always(frame_, "Preparing to update Boot Loader...\r\n");
    write(unit_.BootLoaderImage, "Sending boot loader update to unit...\r\n", kBootLoaderUpdateFile);
  }
  if (updateSoftware_) write(unit_.SoftwareImage, "Sending software update to unit...\r\n", kSoftwareUpdateFile);
}

// Skipped on the update-file route, or when Program has already left the unit in flash-programmer
// mode.
void UnitUpdate::LoadProgrammerForFiles() {
  if (useUpdateFiles_ || unit_.Mode == modeFlashProgrammer) return;
  DownloadProgrammer();
  SelectBootLoaderImage();
}

// Each file is announced, then skipped when the unit's copy matches by CRC; a failed write ends
// the run with that kind's text.
void UnitUpdate::WriteFiles(const std::vector<images::DriveFile>& files) {
  for (const images::DriveFile& file : files) {
    Announce(frame_, file);
    if (!actions_.IsFileDifferent(unit_, file.drive, file.fileNumber, file.bytes, true)) continue;
    const FileTexts texts = TextsFor(file.kind);
    if (!actions_.UpdateFile(unit_, file.drive, file.fileNumber, file.bytes, true)) frame_.FatalError(texts.failure);
    if (texts.counts) somethingSent_ = true;
  }
}

void UnitUpdate::WriteLanguageFiles() {
  // When no language set exists for the card and MCU, nothing is written.
  const std::optional<images::ResourceSet> set = images::LanguageSetFor(unit_.CardNumber, unit_.McuType);
  if (set) WriteSet(*set);
}

// Image and font files go into one pack. The unit's drive holds the pack with every byte inverted
// (0x12 stored as 0xED), so the comparison uses the inverted bytes. The update-file route sends
// the plain pack under its own update file, while the direct route writes the inverted pack in
// place.
void UnitUpdate::WriteResourcePack(images::ResourceSet imageSet, images::ResourceSet fontSet) {
  std::vector<PackEntry> entries;
  for (images::ResourceSet set : {imageSet, fontSet}) {
    for (const images::DriveFile& file : images::DriveFiles(set)) {
      Announce(frame_, file);
      entries.push_back({file.fileNumber, file.bytes});
    }
  }
  const std::vector<uint8_t> pack = BuildResourcePack(frame_, entries);
  std::vector<uint8_t> inverted(pack.size());
  for (size_t i = 0; i < pack.size(); ++i) inverted[i] = uint8_t(~pack[i]);
  if (!actions_.IsFileDifferent(unit_, kResourcePackDrive, kResourcePackFile, inverted, false)) return;
  bool written;
  if (useUpdateFiles_) {
    written = actions_.UpdateFile(unit_, kResourceDrive, kResourcePackUpdateFile, pack, false);
    somethingSent_ = true;
  } else {
    written = actions_.UpdateFile(unit_, kResourcePackDrive, kResourcePackFile, inverted, false);
  }
  if (!written) frame_.FatalError("Unable to write new file");
}

// Cards other than the three listed get no resource files and no programmer download.
void UnitUpdate::ResourceFiles() {
  switch (unit_.CardNumber) {
    case kCardKX2:
    case kCardKX4:
      LoadProgrammerForFiles();
      WriteLanguageFiles();
      return;
    case kCardKE2:
      LoadProgrammerForFiles();
      // The old display file area is erased only on LPC2478 units running software below 600; the
      // erase result is not checked.
      if (unit_.McuType == mcuLPC2478 && unit_.SoftwareVersion < 600) {
        Always(frame_, "Erasing files from old software version...\r\n");
        actions_.EraseFMS(unit_, kOldDisplayFileArea);
      }
      WriteLanguageFiles();
      WriteSet(images::ResourceSet::Images647);
      WriteSet(images::ResourceSet::Fonts647);
      WriteSet(images::ResourceSet::Fieldbus);
      return;
    case kCardKE3:
      LoadProgrammerForFiles();
      WriteLanguageFiles();
      WriteResourcePack(images::ResourceSet::Images653, images::ResourceSet::Fonts653);
      WriteSet(images::ResourceSet::Fieldbus);
      return;
    default: return;
  }
}

// Most significant byte first: 0x1234 in 2 bytes gives 0x12 0x34, and in 4 bytes gives 0x00 0x00
// 0x12 0x34.
void PutBigEndian(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

}  // namespace

// The variant is always 0 in the carried version's text.
std::string NewSoftwareVersionText() { return SoftwareVersionText(kNewSoftwareVersion, kNewSoftwareRelease, 0); }

// With yesToPrompts nothing is printed and the answer is yes; otherwise only Y or y count as yes.
bool AskYesNo(Frame& frame, std::string_view question) {
  if (frame.options.yesToPrompts) return true;
  frame.out.Write(Level::Console, std::string(question) + " (y/n)");
  const int key = frame.ReadKey();
  frame.out.Write(Level::Console, "\r\n");
  return key == 'Y' || key == 'y';
}

// A kind from Display to IOUnit, or the test jig, is accepted without a prompt. Otherwise the
// question repeats until a kind in range is typed. Leading spaces are skipped and the first
// non-digit ends the number, so typing "2" then Enter gives kind 2, while "7" asks again.
void AskUnitKind(Frame& frame, UnitInfo& unit) {
  const auto known = [](int kind) { return kind >= unitKindDisplay && kind <= unitKindIOUnit; };
  if (known(unit.UnitKind) || unit.UnitKind == unitKindTestJig) return;
  while (!known(unit.UnitKind)) {
    frame.out.Write(Level::Console, "Please enter corvanta unit type (1=Display, 2=Transmitter, 3=DisplayKZ7");
    frame.out.Write(Level::Console, "): ");
    int key = frame.ReadKey();
    while (key == ' ') key = frame.ReadKey();
    int number = 0;
    int digits = 0;
    while (key >= '0' && key <= '9') {
      if (digits++ < kDigitsLimit) number = number * 10 + (key - '0');
      key = frame.ReadKey();
    }
    frame.out.Write(Level::Console, "\r\n");
    // No keyboard left to answer: the question would repeat for ever.
    if (key < 0 && digits == 0) throw ProgramExit{1};
    if (known(number)) unit.UnitKind = uint8_t(number);
  }
}

// A unit kind and MCU with no carried sums end the run with the kind's unsupported text. The
// software counts as different when either the checksum or the CRC differs.
bool SoftwareIsDifferent(Frame& frame, const UnitInfo& unit) {
  const std::optional<images::SoftwareSums> expected = images::ExpectedSoftwareSums(unit.UnitKind, unit.McuType);
  if (!expected) frame.FatalError(UnsupportedUnitText(unit.UnitKind));
  Debug(frame, "New software checksum=" + Hex8(expected->checksum) + " CRC=" + Hex4(expected->crc) + "\r\n");
  Debug(frame, "Current software checksum=" + Hex8(unit.SoftwareChecksum) + " CRC=" + Hex4(unit.SoftwareCrc) + "\r\n");
  const bool different = expected->checksum != unit.SoftwareChecksum || expected->crc != unit.SoftwareCrc;
  Debug(frame, different ? "Current software is different than the new software\r\n"
                         : "Current software is the same as the new software\r\n");
  return different;
}

// Unlike SoftwareIsDifferent, a kind or MCU with no carried sums gives false instead of ending the
// run.
bool RunsCarriedSoftware(const UnitInfo& unit) {
  if (unit.SoftwareVersion != kNewSoftwareVersion || unit.SoftwareRelease != kNewSoftwareRelease) return false;
  const std::optional<images::SoftwareSums> expected = images::ExpectedSoftwareSums(unit.UnitKind, unit.McuType);
  return expected && expected->checksum == unit.SoftwareChecksum && expected->crc == unit.SoftwareCrc;
}

uint16_t DriveFileCrc(std::span<const uint8_t> bytes) {
  CrcRegister crc;
  crc.Feed(bytes.data(), bytes.size());
  return crc.Take();
}

// Each entry is a 2-byte file number, a 4-byte length, the bytes and a 2-byte CRC, all big-endian,
// and the pack ends with two zero bytes. With a capacity of 200, a 100-byte entry takes 108. A
// second entry of 91 bytes then needs 101, more than the 92 left, and the run ends.
std::vector<uint8_t> BuildResourcePack(Frame& frame, std::span<const PackEntry> entries, size_t capacity) {
  constexpr size_t kEntryFrame = 2 + 4 + 2;  // file number, length, CRC
  constexpr size_t kEndMark = 2;
  std::vector<uint8_t> pack;
  for (const PackEntry& entry : entries) {
    // Room is kept for the end mark as well: a pack without it cannot be read.
    if (entry.bytes.size() + kEntryFrame + kEndMark > capacity - pack.size())
      frame.FatalError("Cannot update unit resource file - too large");
    PutBigEndian(pack, entry.fileNumber, 2);
    PutBigEndian(pack, uint32_t(entry.bytes.size()), 4);
    pack.insert(pack.end(), entry.bytes.begin(), entry.bytes.end());
    PutBigEndian(pack, DriveFileCrc(entry.bytes), 2);
  }
  // Each entry check already reserved room for the end mark, so this fires only with no entries
  // and a capacity below 2.
  if (capacity - pack.size() < kEndMark) frame.FatalError("Cannot update unit resource file - too large");
  PutBigEndian(pack, 0, 2);
  return pack;
}

// A fresh UnitUpdate per call means the decision flags and somethingSent_ start false for every
// unit.
bool UpdateUnit(UpdateContext& context, UnitInfo& unit, bool UpdateBootLoader, bool useUpdateFiles, bool askFirst,
                bool keepNewer) {
  return UnitUpdate(context, unit, useUpdateFiles).Run(UpdateBootLoader, askFirst, keepNewer);
}

}  // namespace fw

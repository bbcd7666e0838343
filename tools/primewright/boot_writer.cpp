/*
 * Builds a boot-loader image into whole flash blocks and writes them through the chip's ROM
 * loader. FlashBlocks reads the record stream into a map of blocks keyed by flash address, each
 * padded with 0xFF. WriteBootLoader takes the sector range those blocks span from the map. It
 * unlocks, then prepares, erases and blank-checks that range. Then, one block at a time and in
 * address order, it loads the block into RAM, prepares its sector, copies it to flash and compares
 * a read-back. Any step that is not CMD_SUCCESS ends the run with that step's exit code.
 */
#include "boot_writer.h"

#include "policy.h"
#include "program/images/record_stream.h"

namespace primewright {
namespace {

// Banked parts take a trailing bank number, always 0 here: sectors 0 to 3 give "0 3 0".
std::string SectorArgs(const LpcPart& part, int first, int last) {
  std::string s = std::to_string(first) + " " + std::to_string(last);
  if (part.banked) s += " 0";
  return s;
}

// Always eight upper-case digits: 0x4000 gives "0x00004000".
std::string Hex(uint32_t v) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s += digits[(v >> shift) & 15];
  return s;
}

// error may be null; the code is returned either way.
int Fail(std::string* error, int code, const std::string& text) {
  if (error) *error = text;
  return code;
}

// A step that did not come back with CMD_SUCCESS: the line lost, or the code.
int Refused(std::string* error, IspClient::Result r, int code, int exitCode, const std::string& what) {
  // LineLost is checked first, because only an Ok result carries a code worth naming.
  if (r == IspClient::Result::LineLost) return Fail(error, kExitLineLost, what + ": the chip stopped answering");
  if (r != IspClient::Result::Ok) return Fail(error, exitCode, what + ": the chip's answer was not understood");
  return Fail(error, exitCode, what + " refused: " + std::to_string(code) + " " + IspCodeName(code));
}

}  // namespace

bool FlashBlocks(const LpcPart& part, std::span<const uint8_t> image, std::map<uint32_t, std::vector<uint8_t>>& blocks,
                 std::string* error) {
  fw::images::RecordStream stream(image);
  if (!stream.ReadHeader()) {
    if (error) *error = "the boot-loader image is too short";
    return false;
  }
  fw::images::StreamRecord record;
  for (;;) {
    auto step = stream.Next(record);
    if (step == fw::images::RecordStream::Step::End) return true;
    if (step == fw::images::RecordStream::Step::Error) {
      if (error) *error = std::string("the boot-loader image is malformed: ") + fw::images::Describe(stream.error());
      return false;
    }
    uint32_t address = record.loadAddress;
    // Only addresses below aliasSize move: with aliasSize 0x400 and flashBase 0x1A000000, 0x100
    // becomes 0x1A000100, while 0x1A000600 stays as it is.
    if (part.aliasSize && address < part.aliasSize) address += part.flashBase;
    for (size_t i = 0; i < record.payload.size(); ++i) {
      uint32_t at = address + uint32_t(i);
      // Each byte is checked, so a record that runs past the end of flash fails at its first byte
      // outside.
      if (SectorOf(part, at) < 0) {
        if (error) *error = "the boot-loader image writes outside the flash at " + Hex(at);
        return false;
      }
      // Rounds down to a block boundary counted from flashBase: with 512-byte blocks,
      // flashBase+0x610 gives flashBase+0x600.
      uint32_t base = at - (at - part.flashBase) % kBlockBytes;
      auto& block = blocks[base];
      // A new block starts as erased flash, so gaps such as the backup area are written as 0xFF.
      if (block.empty()) block.assign(kBlockBytes, 0xFF);
      block[at - base] = record.payload[i];
    }
  }
}

int WriteBootLoader(IspClient& isp, const LpcPart& part, std::span<const uint8_t> image, const Progress& progress,
                    std::string* error) {
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  // A malformed image is reported with the unknown-part exit code.
  if (!FlashBlocks(part, image, blocks, error)) return kExitUnknownPart;
  if (blocks.empty()) return Fail(error, kExitUnknownPart, "the boot-loader image is empty");
  // The map is ordered by address, so begin and rbegin give the lowest and highest block. The last
  // sector is taken from the highest block's final byte.
  int first = SectorOf(part, blocks.begin()->first);
  int last = SectorOf(part, blocks.rbegin()->first + kBlockBytes - 1);
  auto say = [&](const std::string& text) {
    if (progress.say) progress.say(text);
  };

  int code = 0;
  // The unlock must come before any prepare, erase or copy.
  IspClient::Result r = isp.Command("U " + std::to_string(kUnlockCode), code);
  if (r != IspClient::Result::Ok || code != kCmdSuccess) return Refused(error, r, code, kExitWriteFailed, "unlock");

  say("erasing sectors " + std::to_string(first) + " to " + std::to_string(last));
  const std::string sectors = SectorArgs(part, first, last);
  r = isp.Command("P " + sectors, code);
  if (r != IspClient::Result::Ok || code != kCmdSuccess) return Refused(error, r, code, kExitEraseFailed, "prepare");
  // Erasing gets its own, longer reply timeout.
  r = isp.Command("E " + sectors, code, nullptr, 0, kEraseReplyMs);
  if (r != IspClient::Result::Ok || code != kCmdSuccess) return Refused(error, r, code, kExitEraseFailed, "erase");
  std::vector<std::string> offset;
  // A failed blank check may also return an offset, and the first word returned is quoted.
  r = isp.Command("I " + sectors, code, &offset);
  if (r != IspClient::Result::Ok || code != kCmdSuccess) {
    std::string at = offset.empty() ? std::string() : " at offset " + offset[0];
    return Refused(error, r, code, kExitEraseFailed, "blank check after the erase" + at);
  }

  say("writing " + std::to_string(blocks.size()) + " blocks of " + std::to_string(kBlockBytes) + " bytes");
  for (const auto& [address, bytes] : blocks) {
    const std::string where = " at " + Hex(address);
    r = isp.WriteRam(part.ramBuffer, bytes, code);
    if (r != IspClient::Result::Ok || code != kCmdSuccess)
      return Refused(error, r, code, kExitWriteFailed, "loading RAM for" + where);
    int sector = SectorOf(part, address);
    // Each block's sector is prepared again just before its copy.
    r = isp.Command("P " + SectorArgs(part, sector, sector), code);
    if (r != IspClient::Result::Ok || code != kCmdSuccess)
      return Refused(error, r, code, kExitWriteFailed, "prepare" + where);
    r = isp.Command("C " + std::to_string(address) + " " + std::to_string(part.ramBuffer) + " " +
                        std::to_string(kBlockBytes),
                    code);
    if (r != IspClient::Result::Ok || code != kCmdSuccess)
      return Refused(error, r, code, kExitWriteFailed, "copy to flash" + where);
    std::vector<uint8_t> back;
    r = isp.ReadMemory(address, kBlockBytes, back, code);
    if (r != IspClient::Result::Ok || code != kCmdSuccess)
      return Refused(error, r, code, kExitVerifyFailed, "reading back" + where);
    // Finds the first differing byte to name its flash address.
    if (back != bytes) {
      size_t i = 0;
      while (i < back.size() && back[i] == bytes[i]) ++i;
      return Fail(error, kExitVerifyFailed, "the flash read back differs from the image at " + Hex(address + uint32_t(i)));
    }
  }

  say("starting the boot loader");
  // Starts at address 0, in Thumb mode on Thumb parts and ARM mode otherwise.
  r = isp.Command(std::string("G 0 ") + (part.thumb ? "T" : "A"), code);
  if (r != IspClient::Result::Ok || code != kCmdSuccess) return Refused(error, r, code, kExitWriteFailed, "start");
  return kExitOk;
}

}  // namespace primewright

// Embeds a firmware folder into the program.
//
//   fw_pack FIRMWARE_DIR OUT_ASM OUT_CPP DEPFILE [--development-set]
//
// Checks every file of the catalogue: present, and for programmers, boot
// loaders and software a well-formed record stream (with --development-set
// also exactly the catalogue's size, ending right after its end marker, with a
// total length that matches its records; software records must ascend in
// address without overlapping). Then writes
//   OUT_ASM   one .incbin per file, in catalogue order, into read-only data;
//   OUT_CPP   the table of embedded files and the expected software checksum
//             and CRC of each software image (image_checksum.h);
//   DEPFILE   the files read, so the build reruns this step when one changes.
// Any fault stops the build with a message naming the file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "program/images/catalogue_rows.h"
#include "program/images/image_checksum.h"
#include "program/images/record_stream.h"

namespace {

namespace fs = std::filesystem;
using namespace fw::images;

std::optional<std::vector<uint8_t>> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

// A path inside an assembler string.
std::string AsmString(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A path in a depfile (Makefile syntax).
std::string DepPath(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

bool WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6 || (argc == 6 && std::string(argv[5]) != "--development-set")) {
    std::fprintf(stderr, "usage: fw_pack FIRMWARE_DIR OUT_ASM OUT_CPP DEPFILE [--development-set]\n");
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]);
  const fs::path outAsm = fs::absolute(argv[2]);
  const fs::path outCpp = fs::absolute(argv[3]);
  const fs::path depFile = fs::absolute(argv[4]);
  const bool developmentSet = argc == 6;

  int faults = 0;
  auto fault = [&](const std::string& path, const std::string& what) {
    std::fprintf(stderr, "fw_pack: %s: %s\n", path.c_str(), what.c_str());
    ++faults;
  };

  std::vector<uint32_t> sizes(kFileCount, 0);
  std::vector<SoftwareSums> sums(kSoftwareCount);
  std::string deps = DepPath(outAsm.generic_string()) + " " + DepPath(outCpp.generic_string()) + ":";
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const CatalogueFile file = FileAt(i);
    const fs::path path = dir / file.path;
    deps += " \\\n  " + DepPath(path.generic_string());
    const auto bytes = ReadFile(path);
    if (!bytes) {
      fault(path.string(), "missing or unreadable");
      continue;
    }
    if (bytes->size() > 0xFFFFFFFFu) {
      fault(path.string(), "larger than 4 GiB");
      continue;
    }
    sizes[i] = static_cast<uint32_t>(bytes->size());
    if (developmentSet && bytes->size() != file.size) {
      fault(path.string(), "size " + std::to_string(bytes->size()) + ", the catalogue says " + std::to_string(file.size));
    }
    if (!IsRecordStream(file.kind)) continue;
    const StreamSummary s = SummariseStream(*bytes);
    if (s.error != StreamError::None) {
      fault(path.string(), std::string(Describe(s.error)) + " (offset " + std::to_string(s.errorOffset) + ")");
      continue;
    }
    if (developmentSet && s.endOffset != bytes->size()) {
      fault(path.string(), "bytes after the end marker");
    }
    if (developmentSet && s.payloadBytes != s.totalLength) {
      fault(path.string(), "total length " + std::to_string(s.totalLength) + " but the records hold " +
                               std::to_string(s.payloadBytes));
    }
    if (file.kind == FileKind::Software) {
      // The software sums run over the written bytes in address order; with
      // ascending, non-overlapping records that is the record order.
      RecordStream stream(*bytes);
      stream.ReadHeader();
      StreamRecord r;
      uint64_t next = 0;
      bool ascending = true;
      while (stream.Next(r) == RecordStream::Step::Record) {
        if (r.loadAddress < next) ascending = false;
        next = uint64_t{r.loadAddress} + r.payload.size();
      }
      if (!ascending) fault(path.string(), "records overlap or are out of address order");
      sums[i - kFirstSoftware] = *SoftwareSumsOfImage(*bytes);
    }
  }
  if (faults > 0) {
    std::fprintf(stderr, "fw_pack: %d fault(s) in the firmware folder %s\n", faults, dir.string().c_str());
    return 1;
  }

  std::string s =
      "/* Generated by fw_pack from the firmware folder; do not edit.\n"
      "   Symbols carry no label prefix: ELF and 64-bit Windows targets. */\n"
      "#if defined(_WIN32)\n"
      "  .section .rdata,\"dr\"\n"
      "#else\n"
      "  .section .rodata.flashwright_firmware,\"a\"\n"
      "#endif\n";
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const std::string sym = "fw_firmware_file_" + std::to_string(i);
    s += "\n  .balign 16\n  .globl " + sym + "\n  .globl " + sym + "_end\n";
    s += "#ifdef __ELF__\n  .type " + sym + ", %object\n#endif\n";
    s += sym + ":\n  .incbin \"" + AsmString((dir / FileAt(i).path).generic_string()) + "\"\n";
    s += sym + "_end:\n";
    s += "#ifdef __ELF__\n  .size " + sym + ", " + sym + "_end - " + sym + "\n#endif\n";
  }
  s += "\n#ifdef __ELF__\n  .section .note.GNU-stack,\"\",%progbits\n#endif\n";

  std::string c =
      "// Generated by fw_pack from the firmware folder; do not edit.\n"
      "#include \"program/images/embedded.h\"\n\n"
      "extern \"C\" {\n";
  for (std::size_t i = 0; i < kFileCount; ++i) {
    c += "extern const uint8_t fw_firmware_file_" + std::to_string(i) + "[];\n";
    c += "extern const uint8_t fw_firmware_file_" + std::to_string(i) + "_end[];\n";
  }
  c += "}\n\nnamespace fw::images {\nnamespace {\n\nconstexpr EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < kFileCount; ++i) {
    const std::string sym = "fw_firmware_file_" + std::to_string(i);
    c += "    {" + sym + ", " + sym + "_end, " + std::to_string(sizes[i]) + "u},  // " + FileAt(i).path + "\n";
  }
  c += "};\n\nconstexpr ExpectedSumsRow kSums[] = {\n";
  for (std::size_t i = 0; i < kSoftwareCount; ++i) {
    c += "    {" + std::to_string(kSoftware[i].unitKind) + ", " + std::to_string(kSoftware[i].mcuType) + ", " +
         Hex(sums[i].checksum, 8) + "u, " + Hex(sums[i].crc, 4) + "u},  // " + kSoftware[i].path + "\n";
  }
  c += "};\n\n}  // namespace\n\n"
       "std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }\n"
       "std::span<const ExpectedSumsRow> ExpectedSoftwareSumsTable() { return kSums; }\n"
       "bool EmbeddedSetIsDevelopmentSet() { return " +
       std::string(developmentSet ? "true" : "false") + "; }\n\n}  // namespace fw::images\n";

  if (!WriteText(outAsm, s) || !WriteText(outCpp, c) || !WriteText(depFile, deps + "\n")) {
    std::fprintf(stderr, "fw_pack: cannot write the generated files\n");
    return 1;
  }
  return 0;
}

// The file-frame receive path: windowed reads ('G'/'H' data frames on the
// read-ahead window), windowed writes (their acknowledgements, go-back-N on
// the transfer engine) and the single file calls, against replies from the
// input.
//
// Input: the job (first byte), its parameter (second byte), then the line
// run's flags and the replies (fuzz_support.h).
#include <array>

#include "files/remote_file.h"
#include "fuzz_support.h"

namespace {

constexpr uint8_t kUnit = 3;
constexpr uint8_t kDrive = 1;
constexpr uint16_t kFile = 0x0102;

void Broken(const char* what) {
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

void Read(fw::RemoteFiles& files, bool extended, uint8_t parameter) {
  uint8_t result = 0;
  if (!files.OpenFile(kUnit, kDrive, kFile, extended, result)) return;
  uint32_t position = 0;
  for (int block = 0; block < 24; ++block) {
    uint32_t count = 1 + (parameter + uint32_t(block) * 37) % fw::kFileBlockSize;
    const uint32_t wanted = count;
    std::vector<uint8_t> buffer(wanted);  // exactly what was asked for: the sanitizer sees any byte past it
    if (!files.ReadFileRemote(kUnit, kDrive, kFile, position, buffer.data(), count)) break;
    if (count > wanted) Broken("a read delivered more than was asked for");
    if (count == 0) break;
    position += count;
  }
  files.CloseFile(kUnit, kDrive, kFile, result);
}

void Write(fw::RemoteFiles& files, bool extended, uint8_t parameter) {
  uint8_t result = 0;
  if (!files.CreateFile(kUnit, kDrive, kFile, extended, result)) return;
  std::array<uint8_t, fw::kFileBlockSize> block{};
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
  const int blocks = 1 + parameter % 12;
  bool ok = true;
  for (int i = 0; ok && i < blocks; ++i)
    ok = files.WriteFileRemote(kUnit, kDrive, kFile, uint32_t(i) * fw::kFileBlockSize, fw::kFileBlockSize,
                               block.data(), result);
  if (ok) files.FlushFileRemote(kUnit, kDrive, kFile, result);
  if (files.Outstanding() > fw::kFileWindow) Broken("more blocks in flight than the window holds");
  files.CloseFile(kUnit, kDrive, kFile, result);
}

void Single(fw::RemoteFiles& files, uint8_t parameter) {
  uint8_t result = 0;
  fw::FileAttributes attributes;
  std::string properties;
  std::array<uint8_t, 256> buffer{};
  switch (parameter % 8) {
    case 0: files.GetFileProperties(kUnit, kDrive, kFile, properties); break;
    case 1: files.SetFileProperties(kUnit, kDrive, kFile, std::string(parameter % 64, 'p')); break;
    case 2: files.GetFileChecksums(kUnit, kDrive, kFile, 4096, result, attributes); break;
    case 3: files.GetFileAttributes(kUnit, kDrive, kFile, 4096, result, attributes); break;
    case 4: {
      uint8_t count = uint8_t(parameter / 2);
      const uint8_t wanted = count;
      std::vector<uint8_t> block(wanted);  // exactly what was asked for: the sanitizer sees any byte past it
      if (files.ReadFileBlock(kUnit, kDrive, kFile, 256, count, block.data()) && count > wanted)
        Broken("a block read delivered more than was asked for");
      break;
    }
    case 5: files.WriteFileBlock(kUnit, kDrive, kFile, 256, uint8_t(parameter / 2), buffer.data(), result); break;
    case 6: files.DeleteFile(kUnit, kDrive, kFile, result); break;
    default: files.CloseFile(kUnit, kDrive, kFile, result); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fwfuzz::InputCursor input(data, size);
  const uint8_t job = input.U8();
  const uint8_t parameter = input.U8();
  fwfuzz::LineRun run(input);
  fw::RemoteFiles files(run.rpc);
  files.software604OrLater = (job & 0x10) != 0;
  const bool extended = (job & 0x20) != 0;
  fwfuzz::Guarded([&] {
    switch (job % 3) {
      case 0: Read(files, extended, parameter); break;
      case 1: Write(files, extended, parameter); break;
      default: Single(files, parameter); break;
    }
  });
  return 0;
}

/*
 * Supplies the default UnitServices for a run. Its FindUnit ends with a fatal error saying no unit
 * could be connected. Every other call does nothing or answers as if no unit were there.
 */
#include "frame/unit_services.h"

#include "frame/frame.h"

namespace fw {
namespace {

// Stands in until the connection layer is there: no port answers.
class NoUnitServices : public UnitServices {
 public:
  explicit NoUnitServices(Frame& frame) : frame_(frame) {}
  void FindUnit() override { frame_.FatalError("Unable to connect to Corvanta unit"); }
  // kModeUnknown here, and false from ConnectUnit, are the answers of a missing unit.
  int SoftwareMode() override { return kModeUnknown; }
  void ResetUnit() override {}
  void ProgramBlankChip() override {}
  void IdentifyUnit() override {}
  bool ConnectUnit() override { return false; }
  void ReadExtendedInfo() override {}
  void ReadAdvancedInfo() override {}
  void PrintUnitReport() override {}
  void Interrogate() override {}
  void ExtractLogs() override {}
  void FieldUpdateUnit(bool) override {}
  void ClosePort() override {}

 private:
  Frame& frame_;
};

}  // namespace

// The link arguments go unread; the factory signature requires them.
std::unique_ptr<UnitServices> MakeDefaultUnitServices(Frame& frame, LinkArguments&) {
  return std::make_unique<NoUnitServices>(frame);
}

}  // namespace fw

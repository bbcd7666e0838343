// The MCU flash steps of the update run's session actions (apart from the
// download's file: the two layers' request-code headers are not meant to be
// read together).
#include "program/mcu_flash.h"
#include "update/session_update_actions.h"

namespace fw {

SessionUpdateActions::SessionUpdateActions(Connection& connection, RemoteFiles& files, Processes& processes)
    : c_(connection),
      files_(files),
      processes_(processes),
      modes_(std::make_unique<TransferModes>()),
      flash_(std::make_unique<McuFlashProgrammer>(connection.rpc, *modes_)) {}

SessionUpdateActions::~SessionUpdateActions() = default;

void SessionUpdateActions::TakeModes() {
  modes_->overlapped = c_.overlappedActive != 0;
  modes_->buffered = c_.bufferedProtocol != 0;
  modes_->verify = c_.frame.options.verifyOn;
}
void SessionUpdateActions::GiveModes() {
  c_.overlappedActive = modes_->overlapped ? 1 : 0;
  c_.frame.options.verifyOn = modes_->verify;
}
bool SessionUpdateActions::ReadBackupFields(UnitInfo& unit) {
  TakeModes();
  const bool read = flash_->ReadBackupFields(unit);
  GiveModes();
  return read;
}
bool SessionUpdateActions::ProgramMcuFlash(UnitInfo& unit, const ImageRef& image) {
  TakeModes();
  const bool written = flash_->ProgramMcuFlash(unit, image, flash_->Restore());
  GiveModes();
  return written;
}

}  // namespace fw

#include "frame/entry.h"

int main(int argc, char** argv) {
  return fw::RunProgram(argc, argv, fw::SystemPlatform(), fw::MakeDefaultUnitServices);
}

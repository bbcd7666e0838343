/*
 * Runs the program on the system platform, with sessions opening real ports.
 */
#include "app/entry.h"
#include "app/session.h"

int main(int argc, char** argv) {
  fw::Platform& platform = fw::SystemPlatform();
  return fw::RunProgram(argc, argv, platform, fw::SessionFactory(platform, fw::SystemPortOpener()));
}

/*
 * Tests the frame's services against fakes: a console that records its output and serves queued
 * keys, a virtual clock fixed at 153, and a fake environment and file system. Each RuntimeFault
 * report is checked for the clock as six digits, the fault text and the shortened source name. It
 * must then read exactly one key and end by throwing ProgramExit with code 1. AskYesNo and
 * EscapePressed are checked for their answers and for how many keys they read.
 */
#include <gtest/gtest.h>

#include "frame/runtime_fault.h"
#include "support/test_platform.h"

namespace {

class FrameServices : public ::testing::Test {
 protected:
  fw::Options options;
  fwtest::FakeConsole console;
  // The clock's 153 appears in every report as the zero-padded prefix "000153:".
  fw::VirtualClock clock{153};
  fwtest::FakeEnvironment env;
  fwtest::FaultyFileSystem fs;
  // Declared last, because members are constructed in declaration order and the frame takes
  // references to all the fakes above it.
  fw::Frame frame{options, console, clock, env, fs};
};

TEST_F(FrameServices, RuntimeFaultReportsWaitForAKeyAndExitOne) {
  struct Case {
    fw::Fault fault;
    const char* message;
    std::string text;
  };
  const Case cases[] = {
      {fw::Fault::Assert, "", "\r\n000153: Assert Failed: unit.cpp:42\r\n"},
      {fw::Fault::Stop, "", "\r\n000153: Stop: unit.cpp:42\r\n"},
      {fw::Fault::IndexOutOfBounds, "", "\r\n000153: Array index out of bounds: unit.cpp:42\r\n"},
      {fw::Fault::BadPointer, "", "\r\n000153: Bad pointer: unit.cpp:42\r\n"},
      {fw::Fault::Message, "Remote file still open", "\r\n000153: Remote file still open: unit.cpp:42\r\n"},
  };
  for (const Case& c : cases) {
    console.out.clear();
    console.keyReads = 0;
    // One queued key ends the wait after the report, and that key is echoed after the report text.
    console.keys = {'k'};
    int code = -1;
    try {
      fw::RuntimeFault(frame, c.fault, "unit.cpp", 42, c.message);
    } catch (const fw::ProgramExit& e) {
      code = e.code;
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(console.keyReads, 1);
    EXPECT_EQ(console.out, c.text + "k");  // the report, then the echoed key
  }
}

TEST_F(FrameServices, QuestionsAnswerNoAtEndOfInputAndYesUnderDashY) {
  console.keys = {'y'};
  EXPECT_TRUE(frame.AskYesNo("Update the boot loader? (y/n)"));
  console.keys = {'N'};
  EXPECT_FALSE(frame.AskYesNo("Again? (y/n)"));
  // No keys remain, so end of input answers no.
  EXPECT_FALSE(frame.AskYesNo("At end of input? (y/n)"));
  options.yesToPrompts = true;
  int reads = console.keyReads;
  EXPECT_TRUE(frame.AskYesNo("Restart now? (y/n)"));
  EXPECT_EQ(console.keyReads, reads);
}

TEST_F(FrameServices, EscapeTestNeverWaits) {
  EXPECT_FALSE(frame.EscapePressed());
  EXPECT_EQ(console.keyReads, 0);
  console.keys = {'a', 27};
  // 'a' is taken and is not escape (27), so only the next call sees the escape key.
  EXPECT_FALSE(frame.EscapePressed());  // a key is read either way
  EXPECT_TRUE(frame.EscapePressed());
}

TEST_F(FrameServices, RuntimeFaultShowsTheSourceBelowTheTreeNeverTheBuildFolder) {
  // The name after the last "src" folder is shown; with no "src" folder, only the base name is
  // shown.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/builder/work/flashwright/src/frame/entry.cpp", "frame/entry.cpp"},
      {"/srv/ci/src/checkout/src/link/serial_link.cpp", "link/serial_link.cpp"},  // the last "src" counts
      {"C:\\build\\src\\frame\\entry.cpp", "frame\\entry.cpp"},
      {"/opt/other/tree/unit.cpp", "unit.cpp"},
      {"unit.cpp", "unit.cpp"},
  };
  for (auto [file, shown] : cases) EXPECT_EQ(fw::SourceName(file), shown) << file;

  console.keys = {'k'};
  EXPECT_THROW(fw::RuntimeFault(frame, fw::Fault::Message, "/build/tree/src/frame/entry.cpp", 7, "std::bad_alloc"),
               fw::ProgramExit);
  EXPECT_EQ(console.out, "\r\n000153: std::bad_alloc: frame/entry.cpp:7\r\nk");
}

}  // namespace

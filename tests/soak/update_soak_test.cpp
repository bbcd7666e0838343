// Fifty seeds of the update soak (update_soak.h): a bad line and, now and
// then, a power loss; no run may report success for a unit that is not
// whole, every failure must say why, and every unit must come back.
// A program of its own: the soak's heap would otherwise be the high-water
// mark that the child programs of test_update inherit and measure.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "update/update_soak.h"

namespace {

TEST(UpdateSoak, FiftySeedsOfADirectUnit) {
  const updatesoak::Traffic clean = updatesoak::CleanTraffic();
  ASSERT_EQ(clean.exitCode, 0);
  ASSERT_FALSE(clean.requestsByKind.empty());
  updatesoak::Figures fig;
  for (uint64_t seed = 1; seed <= 50; ++seed) updatesoak::SoakOne(seed, clean, fig);
  for (const std::string& f : fig.faults) ADD_FAILURE() << f;
  EXPECT_EQ(fig.runs, 50u);
  EXPECT_EQ(fig.successWithDifference, 0u);
  EXPECT_EQ(fig.fatalWithoutText, 0u);
  EXPECT_EQ(fig.notRecovered, 0u);
  EXPECT_EQ(fig.successes + fig.fatalEnds, fig.runs);
  // The draws must reach both ends, or the soak proves nothing.
  EXPECT_GT(fig.successes, 0u);
  EXPECT_GT(fig.powerLosses, 0u);
}

// The same for an installation updated through update files: no partial
// update may end with exit 0, and every unit must come back whole.
TEST(UpdateSoak, FiftySeedsOfAnInstallation) {
  const updatesoak::Traffic clean = updatesoak::CleanTraffic(updatesoak::Kind::Installation);
  ASSERT_EQ(clean.exitCode, 0);
  ASSERT_EQ(clean.unitIds.size(), 3u);
  ASSERT_GT(clean.durationMs, clean.exitMs);  // the restart applies the update files after the run
  updatesoak::Figures fig;
  for (uint64_t seed = 1; seed <= 50; ++seed) updatesoak::SoakOne(seed, clean, fig);
  for (const std::string& f : fig.faults) ADD_FAILURE() << f;
  EXPECT_EQ(fig.runs, 50u);
  EXPECT_EQ(fig.successWithDifference, 0u);
  EXPECT_EQ(fig.fatalWithoutText, 0u);
  EXPECT_EQ(fig.notRecovered, 0u);
  EXPECT_EQ(fig.successes + fig.fatalEnds + fig.partialEnds, fig.runs);
  EXPECT_GT(fig.successes, 0u);
  EXPECT_GT(fig.powerLosses, 0u);
}

// A clean installation run leaves every unit whole; the judge sees a unit
// whose update files were never applied.
TEST(UpdateSoak, TheInstallationJudgeSeesAUnitLeftBehind) {
  updatesoak::SoakRun run(updatesoak::InstallationUnits(), updatesoak::Kind::Installation);
  const updatesoak::Before before = updatesoak::Remember(run);
  EXPECT_FALSE(updatesoak::AllWhole(run, before).ok);
  ASSERT_EQ(run.Run(""), 0) << run.p.console.out;
  run.Settle();
  const updatesoak::Whole w = updatesoak::AllWhole(run, before);
  EXPECT_TRUE(w.ok) << w.why;
  // The same run, but a remote unit loses power for good as the installation
  // restarts: it never applies its files.
  updatesoak::SoakRun cut(updatesoak::InstallationUnits(), updatesoak::Kind::Installation);
  const updatesoak::Before cutBefore = updatesoak::Remember(cut);
  ASSERT_EQ(cut.Run(""), 0) << cut.p.console.out;
  cut.driver->installation().Remote(1).PowerOff();
  cut.Settle();
  const updatesoak::Whole left = updatesoak::AllWhole(cut, cutBefore);
  EXPECT_FALSE(left.ok);
  EXPECT_NE(left.why.find("unit 9: "), std::string::npos) << left.why;
}

// A drawn power loss in the middle of the software write leaves the unit
// without valid software; the next run on a clean line brings it back.
TEST(UpdateSoak, PowerLossMidSoftwareIsRecovered) {
  const updatesoak::Traffic clean = updatesoak::CleanTraffic();
  ASSERT_EQ(clean.exitCode, 0);
  sim::InstallationConfig config = updatesoak::DirectUnit();
  sim::FaultConfig::PowerLoss loss;
  loss.atMs = uint32_t(clean.durationMs * 3 / 4);
  loss.offMs = 500;
  config.faults.powerLosses.push_back(loss);
  updatesoak::SoakRun run(config);
  const std::vector<uint8_t> backup = run.Unit().Flash().BackupArea();
  EXPECT_NE(run.Run(""), 0) << run.p.console.out;
  EXPECT_NE(run.p.console.out.find("Fatal Error: "), std::string::npos) << run.p.console.out;
  run.p.clock.AdvanceNs(2000000000ull);
  run.driver->installation().ClearFaults();
  run.p.calendar.now.second += 1;
  EXPECT_EQ(run.Run(""), 0) << run.p.console.out;
  const updatesoak::Whole w = updatesoak::UnitWhole(run.Unit(), backup, "iounit_lpc1768");
  EXPECT_TRUE(w.ok) << w.why;
}

}  // namespace

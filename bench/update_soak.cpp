// The update soak on virtual time (tests/update/update_soak.h): COUNT seeded
// whole updates over a bad line, one in ten with a power loss, each judged
// from the units' side: of a direct stand-in unit, or of an installation (a
// connected unit and remote units, updated through update files and
// restarted). Prints the figures and every bad run; exits 1 when any run was
// bad.
//
//   update_soak [direct|installation] [COUNT [FIRST_SEED]]   (defaults: direct, 1000 runs from seed 1)
//   SOAK_SHOW=1 update_soak installation 5 17                (also prints every run's console)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "update/update_soak.h"

int main(int argc, char** argv) {
  updatesoak::Kind kind = updatesoak::Kind::Direct;
  int arg = 1;
  if (argc > arg && (std::strcmp(argv[arg], "direct") == 0 || std::strcmp(argv[arg], "installation") == 0)) {
    if (std::strcmp(argv[arg], "installation") == 0) kind = updatesoak::Kind::Installation;
    ++arg;
  }
  const uint64_t count = argc > arg ? std::strtoull(argv[arg], nullptr, 10) : 1000;
  const uint64_t first = argc > arg + 1 ? std::strtoull(argv[arg + 1], nullptr, 10) : 1;
  const updatesoak::Traffic clean = updatesoak::CleanTraffic(kind);
  if (clean.exitCode != 0) {
    std::printf("a clean run failed (exit %d)\n", clean.exitCode);
    return 1;
  }
  std::printf("%s, clean run: %llu ms virtual (program ends at %llu ms)\n", updatesoak::KindText(kind),
              static_cast<unsigned long long>(clean.durationMs), static_cast<unsigned long long>(clean.exitMs));
  updatesoak::Figures fig;
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const size_t faults = fig.faults.size();
    updatesoak::SoakOne(seed, clean, fig);
    // Bad runs at once, and the figures so far now and then: a long soak
    // stopped early still tells what it found.
    for (size_t i = faults; i < fig.faults.size(); ++i) std::printf("%s\n", fig.faults[i].c_str());
    if ((seed - first + 1) % 25 == 0)
      std::printf("  %llu runs: %llu successes, %llu fatal, %llu partial, %llu power losses, %llu recovered\n",
                  u(seed - first + 1), u(fig.successes), u(fig.fatalEnds), u(fig.partialEnds), u(fig.powerLosses),
                  u(fig.recoveries));
    std::fflush(stdout);
  }
  std::printf("seeds %llu..%llu\n", u(first), u(first + count - 1));
  std::printf("runs                     %llu\n", u(fig.runs));
  std::printf("successes                %llu\n", u(fig.successes));
  std::printf("fatal ends               %llu\n", u(fig.fatalEnds));
  std::printf("partial ends             %llu\n", u(fig.partialEnds));
  std::printf("power losses             %llu\n", u(fig.powerLosses));
  std::printf("recoveries               %llu\n", u(fig.recoveries));
  std::printf("not recovered            %llu\n", u(fig.notRecovered));
  std::printf("fatal without its text   %llu\n", u(fig.fatalWithoutText));
  std::printf("success with a difference %llu\n", u(fig.successWithDifference));
  return fig.faults.empty() ? 0 : 1;
}

// How fast the simulation runs whole populations: the Bluetooth grid (transmitters over the
// simulated radio, 10 x 10 and 32 x 32) and the mesh simulation over the in-memory transport (100
// and 1,000 devices). Each scenario prints one row: virtual time, real time, their ratio, CPU time,
// peak resident memory per device and mesh contents sent per delivered message.
//
//   simulation_bench               every scenario, each in a process of its own (peak memory)
//   simulation_bench grid10 ...    the named scenarios only, in this process
//
// A measuring program, not a test: it checks nothing and has no time limit.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/ble/BleSimulation.h"
#include "tests/mesh/MeshSimulation.h"

namespace {

using namespace std::chrono_literals;
using tw::ble::test::BleDevice;
using tw::ble::test::BleSimulation;
using tw::test::MeshSimulation;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Real and CPU time from construction, virtual time as the scenario reports it.
struct Stopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpuSeconds();
};

struct Row {
  std::string scenario;
  std::size_t devices = 0;
  double virtualSeconds = 0, realSeconds = 0, cpuSeconds = 0;
  std::uint64_t delivered = 0, expected = 0, contents = 0;
};

void printHeader() {
  std::printf("| scenario | devices | delivered | virtual s | real s | virtual / real | CPU s | real / CPU | "
              "peak RSS / device MB | contents / delivered |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);  // before the children's rows
}

void printRow(const Row& r) {
  std::printf("| %s | %zu | %llu of %llu | %.1f | %.2f | %.1fx | %.2f | %.2f | %.3f | %.2f |\n", r.scenario.c_str(),
              r.devices, static_cast<unsigned long long>(r.delivered), static_cast<unsigned long long>(r.expected),
              r.virtualSeconds, r.realSeconds, r.virtualSeconds / r.realSeconds, r.cpuSeconds,
              r.realSeconds / r.cpuSeconds, peakResidentMegabytes() / static_cast<double>(r.devices),
              r.delivered ? static_cast<double>(r.contents) / static_cast<double>(r.delivered) : 0.0);
  std::fflush(stdout);
}

void finish(Row& row, const Stopwatch& watch, double virtualSeconds) {
  row.virtualSeconds = virtualSeconds;
  row.realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - watch.wall).count();
  row.cpuSeconds = cpuSeconds() - watch.cpu;
}

// --- The Bluetooth grid: link-up, a broadcast from a corner and 50 random mesh messages ---

Row bluetoothGrid(std::size_t side) {
  Row row{"Bluetooth grid " + std::to_string(side) + " x " + std::to_string(side), side * side};
  const Stopwatch watch;
  BleSimulation sim(7);
  const auto virtualStart = sim.world().now();
  std::vector<BleDevice*> grid;
  for (std::size_t i = 0; i < side * side; ++i) grid.push_back(&sim.addDevice("g" + std::to_string(i), BleSimulation::uuidFor(i)));
  const std::vector<std::size_t> neighbours = sim.placeGrid(grid, side);
  sim.startAll(tw::ConnectionModeAutomatic);
  sim.runUntilLinked(neighbours, 10min);

  const auto sent = sim.sendGridLoad(grid);
  sim.runUntil([&] { const auto t = BleSimulation::tally(sent); return t.delivered == t.expected; }, 5min);
  sim.advance(10s);
  const auto t = BleSimulation::tally(sent);
  row.delivered = t.delivered;
  row.expected = t.expected;
  for (BleDevice* d : grid) row.contents += BleSimulation::meshTransfersSent(*d);
  finish(row, watch, std::chrono::duration<double>(sim.world().now() - virtualStart).count());
  return row;
}

// --- The mesh simulation: a random graph of mean degree 4, a message every 20 s (every fifth a
// broadcast), three links flapping per message ---

Row meshSimulation(std::size_t devices) {
  Row row{"mesh simulation " + std::to_string(devices), devices};
  constexpr std::uint64_t kSeed = 5;
  constexpr int kMessages = 50;
  const Stopwatch watch;
  MeshSimulation sim(kSeed);
  const auto virtualStart = sim.world().now();
  sim.world().setShuffleSeed(kSeed);
  sim.world().setMaxTasksPerRun(20'000'000);
  const auto hosts = sim.addMany(devices, "d");
  const auto uuids = MeshSimulation::uuidsOf(hosts);
  sim.net().linkRandom(uuids, 2.0 / static_cast<double>(devices), kSeed);
  sim.run();
  const auto links = sim.linksAmong(uuids);
  sim.net().clearTrace();

  std::mt19937_64 random(kSeed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::vector<std::pair<std::string, std::size_t>> userPackets;  // id, receiver
  std::vector<std::string> broadcasts;
  std::set<std::size_t> down;
  for (int m = 0; m < kMessages; ++m) {
    const std::size_t from = pick(hosts.size());
    if (m % 5 == 4) {
      broadcasts.push_back(sim.broadcast(*hosts[from]));
    } else {
      std::size_t to = pick(hosts.size() - 1);
      if (to >= from) ++to;
      userPackets.emplace_back(sim.sendMesh(*hosts[from], uuids[to]), to);
    }
    for (int k = 0; k < 3; ++k) {
      const std::size_t l = pick(links.size());
      sim.flap(links[l], l, down);
    }
    sim.run(20s);
    row.contents += sim.meshContentsSent();
    sim.net().clearTrace();
  }
  for (std::size_t l : down) sim.net().link(links[l].first, links[l].second);
  sim.run(60s);
  row.contents += sim.meshContentsSent();
  for (const auto& [id, to] : userPackets) {
    ++row.expected;
    row.delivered += sim.host(uuids[to]).host->deliveriesOf(id).empty() ? 0 : 1;
  }
  for (const auto& id : broadcasts) {
    row.expected += devices - 1;
    row.delivered += sim.deliveryCounts(id).size();
  }
  finish(row, watch, std::chrono::duration<double>(sim.world().now() - virtualStart).count());
  return row;
}

const std::vector<std::pair<std::string, std::function<Row()>>>& scenarios() {
  static const std::vector<std::pair<std::string, std::function<Row()>>> all = {
      {"grid10", [] { return bluetoothGrid(10); }},
      {"grid32", [] { return bluetoothGrid(32); }},
      {"mesh100", [] { return meshSimulation(100); }},
      {"mesh1000", [] { return meshSimulation(1000); }},
  };
  return all;
}

bool runNamed(const std::string& name) {
  for (const auto& [n, run] : scenarios()) {
    if (n == name) {
      printRow(run());
      return true;
    }
  }
  std::fprintf(stderr, "unknown scenario %s (grid10, grid32, mesh100, mesh1000)\n", name.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // "--row": a child of the run below, which has printed the header.
  const bool child = argc > 1 && std::strcmp(argv[1], "--row") == 0;
  if (!child) printHeader();
  if (argc > 1) {
    bool ok = true;
    for (int i = child ? 2 : 1; i < argc; ++i) ok = runNamed(argv[i]) && ok;
    return ok ? 0 : 2;
  }
  // Each scenario in a fresh process, so that its peak memory is its own.
  for (const auto& entry : scenarios()) {
    const std::string& name = entry.first;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      std::fclose(stdin);
      execl("/proc/self/exe", argv[0], "--row", name.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s did not finish\n", name.c_str());
  }
  return 0;
}

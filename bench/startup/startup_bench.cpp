// How long `parlox version` and `parlox` (usage) take from spawn to exit: nothing heavy
// may be set up before a command needs it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

void run_program(benchmark::State& state, const char* program, std::vector<const char*> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), program);
  args.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, const_cast<char* const*>(args.data()), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_Version(benchmark::State& state) { run_program(state, PARLOX_BINARY, {"version"}); }
void BM_Usage(benchmark::State& state) { run_program(state, PARLOX_BINARY, {}); }
// The floor: spawning a program that does nothing, on the same machine in the same run.
void BM_SpawnFloor(benchmark::State& state) { run_program(state, "/bin/true", {}); }

// Sized by the wall clock: the parent's CPU time is a small part of each spawn, and sizing
// the iterations by it took minutes a run.
BENCHMARK(BM_Version)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_Usage)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_SpawnFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

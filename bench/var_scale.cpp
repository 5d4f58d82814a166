// var_scale.cpp: libvar at 10^4 to 10^6 variables, each figure beside the
// floor it is measured against, in the same process.
//
//   var_scale build N DIR [--repeat R]
//     Starts libvar in DIR with no variable file and creates N variables
//     (against the baseline registry creating the same N), then lists them
//     (against the baseline's sorted listing) and saves them (against one
//     plain write+fsync of the same bytes, the file libvar wrote). Memory:
//     the resident size after creation and its peak during the first save,
//     both less the resident size of the started, empty library. The file
//     stays in DIR/data/var.dat for the start-up run.
//
//   var_scale startup N DIR [--repeat R]
//     Reads the file that "build" left: each repeat times a plain read of
//     its bytes, then var_init reading it (companions, server and all, as a
//     host starts); var_deinit runs untimed between repeats. The first
//     repeat also gives the peak resident size during start-up, less the
//     process's size before var_init. Beside each start-up's time it gives
//     the CPU time var_init's own thread spent and that of the whole process
//     (the log's writer and every other thread), which the load of a shared
//     machine disturbs far less than the time. The log goes where LUMBRA_FILE and
//     LUMBRA_LEVEL say: scripts/bench runs this at the default level and at
//     warnings only.
//
// Baseline and libvar alternate within one process so that both see the
// same machine; scripts/bench runs several processes and takes medians. The
// output is one JSON line: times in seconds, memory in bytes.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "baseline_registry.h"
#include "plain_file.h"
#include "process_stats.h"
#include "var.h"
#include "workload.h"
#include "workspace.h"

namespace bench {
namespace {

constexpr int kDefaultRepeat = 3;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;
constexpr const char kVariableFile[] = "data/var.dat";
constexpr const char kDataDirectory[] = "data";
constexpr const char kBaselineFile[] = "baseline.dat";

double SecondsOf(const std::function<void()> &work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double CpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A stretch of work's time, and the CPU time its thread and its process
// spent meanwhile.
struct Spent {
  double seconds;
  double thread_cpu;
  double process_cpu;
};

Spent SpentOn(const std::function<void()> &work) {
  const double thread_start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process_start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double seconds = SecondsOf(work);
  return {seconds, CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread_start,
          CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_start};
}

// Builds the one JSON line, in the order fields are added.
class JsonLine {
 public:
  void Add(const char *key, const std::string &value) { Field(key) += "\"" + value + "\""; }
  void Add(const char *key, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    Field(key) += text;
  }
  void Add(const char *key, int64_t value) { Field(key) += std::to_string(value); }
  void Add(const char *key, bool value) { Field(key) += value ? "true" : "false"; }
  void Add(const char *key, const std::vector<double> &values) {
    std::string &out = Field(key);
    out += "[";
    for (size_t i = 0; i < values.size(); ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "%s%.9g", i == 0 ? "" : ",", values[i]);
      out += text;
    }
    out += "]";
  }
  void Print() const { std::printf("{%s}\n", text_.c_str()); }

 private:
  std::string &Field(const char *key) {
    if (!text_.empty()) text_ += ",";
    text_ += "\"" + std::string(key) + "\":";
    return text_;
  }
  std::string text_;
};

void AddCommon(JsonLine &out, const char *mode, int variables) {
  out.Add("mode", std::string(mode));
  out.Add("variables", static_cast<int64_t>(variables));
  out.Add("affinity_cpus", static_cast<int64_t>(AffinityCpuCount()));
  const char *level = std::getenv("LUMBRA_LEVEL");
  out.Add("log_level", std::string(level != nullptr && level[0] != '\0' ? level : "default"));
}

bool CreateAll(int variables) {
  for (int i = 0; i < variables; ++i) {
    var_info record = WorkloadRecord(i);
    if (create_var(&record) != VAR_OK) return false;
  }
  return true;
}

int Build(int variables, int repeat) {
  JsonLine out;
  AddCommon(out, "build", variables);
  std::error_code ignored;
  std::filesystem::remove_all(kDataDirectory, ignored);  // start with no file

  var_init();
  const int64_t resident_empty = ResidentBytes();
  bool created = false;
  out.Add("create_s", SecondsOf([&] { created = CreateAll(variables); }));
  const int64_t resident_created = ResidentBytes();
  if (!created) {
    std::fprintf(stderr, "var_scale: creating %d variables failed\n", variables);
    var_deinit();
    return kExitFailed;
  }

  int64_t peak_save = 0;
  bool peak_exact = false;
  {
    PeakResidentSampler sampler;
    out.Add("first_save_s", SecondsOf([] { var_save(); }));
    peak_save = sampler.Stop();
    peak_exact = sampler.exact();
  }
  const int64_t file_bytes = FileSize(kVariableFile);
  std::vector<char> bytes(file_bytes > 0 ? static_cast<size_t>(file_bytes) : 0);
  if (file_bytes <= 0 || !ReadWhole(kVariableFile, bytes)) {
    std::fprintf(stderr, "var_scale: the save wrote no readable %s\n", kVariableFile);
    var_deinit();
    return kExitFailed;
  }

  // The baseline's registry exists only from here, after libvar's memory
  // figures, so that it does not count in them.
  BaselineRegistry baseline;
  out.Add("baseline_create_s", SecondsOf([&] {
            for (int i = 0; i < variables; ++i) baseline.Create(WorkloadRecord(i));
          }));

  std::vector<double> list_s, baseline_list_s, save_s, baseline_save_s;
  std::vector<var_info> listed(static_cast<size_t>(variables));
  bool all_written = true;
  for (int r = 0; r < repeat; ++r) {
    list_s.push_back(SecondsOf([&] { get_var_list(listed.data()); }));
    baseline_list_s.push_back(SecondsOf([&] { baseline.List(listed.data()); }));
    set_int_var("v0", r);  // a change to a persistent variable: the save writes
    save_s.push_back(SecondsOf([] { var_save(); }));
    baseline_save_s.push_back(
        SecondsOf([&] { all_written &= WriteAndSync(kBaselineFile, bytes); }));
  }
  std::filesystem::remove(kBaselineFile, ignored);
  var_deinit();
  if (!all_written) {
    std::fprintf(stderr, "var_scale: the plain write of %s failed\n", kBaselineFile);
    return kExitFailed;
  }

  out.Add("file_bytes", file_bytes);
  out.Add("list_s", list_s);
  out.Add("baseline_list_s", baseline_list_s);
  out.Add("save_s", save_s);
  out.Add("baseline_save_s", baseline_save_s);
  out.Add("resident_empty", resident_empty);
  out.Add("resident_created", resident_created);
  out.Add("peak_save", peak_save);
  out.Add("peak_exact", peak_exact);
  out.Print();
  return 0;
}

int Startup(int variables, int repeat) {
  JsonLine out;
  AddCommon(out, "startup", variables);
  const int64_t file_bytes = FileSize(kVariableFile);
  if (file_bytes <= 0) {
    std::fprintf(stderr, "var_scale: no %s; run \"build\" first\n", kVariableFile);
    return kExitFailed;
  }
  std::vector<char> bytes(static_cast<size_t>(file_bytes));
  const std::string last_name = WorkloadRecord(variables - 1).name;

  const int64_t resident_before = ResidentBytes();
  int64_t peak_startup = 0;
  bool peak_exact = false;
  bool all_read = true;
  std::vector<double> startup_s, startup_cpu_s, startup_process_cpu_s, baseline_read_s;
  for (int r = 0; r < repeat; ++r) {
    // Each run starts with the disk at rest: the save of the run before
    // (var_deinit writes the file back) would otherwise still be going to
    // disk while this one is timed.
    sync();
    baseline_read_s.push_back(SecondsOf([&] { all_read &= ReadWhole(kVariableFile, bytes); }));
    Spent spent;
    if (r == 0) {
      PeakResidentSampler sampler;
      spent = SpentOn([] { var_init(); });
      peak_startup = sampler.Stop();
      peak_exact = sampler.exact();
    } else {
      spent = SpentOn([] { var_init(); });
    }
    startup_s.push_back(spent.seconds);
    startup_cpu_s.push_back(spent.thread_cpu);
    startup_process_cpu_s.push_back(spent.process_cpu);
    // A start-up that read less than the whole file must not pass as fast.
    all_read &= get_var_id(last_name.c_str()) != 0;
    var_deinit();
  }
  if (!all_read) {
    std::fprintf(stderr, "var_scale: %s was not read whole\n", kVariableFile);
    return kExitFailed;
  }
  out.Add("file_bytes", file_bytes);
  out.Add("startup_s", startup_s);
  out.Add("startup_cpu_s", startup_cpu_s);
  out.Add("startup_process_cpu_s", startup_process_cpu_s);
  out.Add("baseline_read_s", baseline_read_s);
  out.Add("resident_before", resident_before);
  out.Add("peak_startup", peak_startup);
  out.Add("peak_exact", peak_exact);
  out.Print();
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: var_scale build|startup VARIABLES DIRECTORY [--repeat R]\n");
  return kExitUsage;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  if (argc != 4 && argc != 6) return bench::Usage();
  const std::string mode = argv[1];
  const int variables = std::atoi(argv[2]);
  int repeat = bench::kDefaultRepeat;
  if (argc == 6) {
    if (std::string(argv[4]) != "--repeat") return bench::Usage();
    repeat = std::atoi(argv[5]);
  }
  if (variables <= 0 || repeat <= 0) return bench::Usage();

  bench::Workspace workspace(argv[3]);
  if (!workspace.ready()) {
    std::fprintf(stderr, "var_scale: cannot work in %s\n", argv[3]);
    return bench::kExitFailed;
  }
  if (mode == "build") return bench::Build(variables, repeat);
  if (mode == "startup") return bench::Startup(variables, repeat);
  return bench::Usage();
}

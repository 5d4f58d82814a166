/*
 * library_test.cpp: finding libraries by their portable names.
 *
 * The build puts copies of libhalvexprobe.so in several places, each
 * answering its own number: beside this test executable (which holds the
 * halvex code, so that is "beside halvex"), in a directory for
 * HALVEX_LIBRARY_PATH, and a broken one in a third. libhalvexloaderprobe.so
 * is found only by the loader's search (LD_LIBRARY_PATH, set for this
 * executable). Each test runs in its own process, so no library stays
 * loaded from one test to the next.
 */
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "halvex.h"
#include "testing/temp_dir.h"

namespace {

constexpr char kProbe[] = "halvexprobe.dll";
constexpr char kProbeSymbol[] = "halvex_probe_answer";
constexpr int kPathAnswer = PROBE_PATH_ANSWER;
constexpr int kBesideAnswer = PROBE_BESIDE_ANSWER;
constexpr int kLoaderAnswer = PROBE_LOADER_ANSWER;
constexpr int kNotLoaded = -1;

using ProbeFunction = int (*)();

// The probe's answer through a library loaded by sys_LoadLibrary, or
// kNotLoaded.
int AnswerOf(sys_library library) {
  if (library == SYS_NO_LIBRARY) return kNotLoaded;
  auto probe = reinterpret_cast<ProbeFunction>(sys_GetProcAddress(library, kProbeSymbol));
  return probe == nullptr ? kNotLoaded : probe();
}

int LoadAndAsk(const char *name) { return AnswerOf(sys_LoadLibrary(name)); }

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("HALVEX_LIBRARY_PATH"); }
  void SetSearchPath(const std::string &list) { setenv("HALVEX_LIBRARY_PATH", list.c_str(), 1); }
};

TEST_F(LibraryTest, SearchPathComesFirst) {
  SetSearchPath(PROBE_PATH_DIR);
  EXPECT_EQ(LoadAndAsk(kProbe), kPathAnswer);
}

TEST_F(LibraryTest, SearchPathSkipsEmptyAndUselessEntries) {
  SetSearchPath(std::string("::/nonexistent-halvex-dir:") + PROBE_PATH_DIR + "/:");
  EXPECT_EQ(LoadAndAsk(kProbe), kPathAnswer);
}

TEST_F(LibraryTest, BesideHalvexWhenSearchPathHasNone) {
  EXPECT_EQ(LoadAndAsk(kProbe), kBesideAnswer);
  SetSearchPath("/nonexistent-halvex-dir");
  EXPECT_EQ(LoadAndAsk(kProbe), kBesideAnswer);
}

TEST_F(LibraryTest, SearchPathIsReadAtEachCall) {
  EXPECT_EQ(LoadAndAsk(kProbe), kBesideAnswer);
  SetSearchPath(PROBE_PATH_DIR);
  EXPECT_EQ(LoadAndAsk(kProbe), kPathAnswer);
}

TEST_F(LibraryTest, CandidateThatFailsToLoadIsPassedOver) {
  SetSearchPath(std::string(PROBE_BROKEN_DIR) + ":" + PROBE_PATH_DIR);
  EXPECT_EQ(LoadAndAsk(kProbe), kPathAnswer);
  SetSearchPath(PROBE_BROKEN_DIR);
  EXPECT_EQ(LoadAndAsk(kProbe), kBesideAnswer);
}

TEST_F(LibraryTest, LoaderSearchComesLast) {
  EXPECT_EQ(LoadAndAsk("halvexloaderprobe.dll"), kLoaderAnswer);
}

TEST_F(LibraryTest, NameWithoutDllIsTakenAsGiven) {
  SetSearchPath(PROBE_PATH_DIR);
  EXPECT_EQ(LoadAndAsk("libhalvexprobe.so"), kPathAnswer);
  EXPECT_EQ(LoadAndAsk("halvexprobe.so"), kNotLoaded);
}

TEST_F(LibraryTest, NameWithSlashIsLoadedWithoutSearch) {
  SetSearchPath(PROBE_PATH_DIR);
  const std::string beside = std::string(PROBE_BESIDE_DIR) + "/halvexprobe.dll";
  EXPECT_EQ(LoadAndAsk(beside.c_str()), kBesideAnswer);
  const std::string broken = std::string(PROBE_BROKEN_DIR) + "/libhalvexprobe.so";
  EXPECT_EQ(LoadAndAsk(broken.c_str()), kNotLoaded);
}

TEST_F(LibraryTest, NotFoundAnswersNoLibrary) {
  SetSearchPath(PROBE_PATH_DIR);
  for (const char *name : {"halvexnosuchlibrary.dll", ".dll", "", "/nonexistent/x.dll"}) {
    EXPECT_EQ(sys_LoadLibrary(name), SYS_NO_LIBRARY) << '"' << name << '"';
  }
  EXPECT_EQ(sys_LoadLibrary(nullptr), SYS_NO_LIBRARY);
}

TEST_F(LibraryTest, ProcAddressAndFree) {
  const sys_library library = sys_LoadLibrary(kProbe);
  ASSERT_NE(library, SYS_NO_LIBRARY);
  EXPECT_NE(sys_GetProcAddress(library, kProbeSymbol), nullptr);
  EXPECT_EQ(sys_GetProcAddress(library, "halvex_probe_no_such_function"), nullptr);
  EXPECT_EQ(sys_GetProcAddress(library, nullptr), nullptr);
  EXPECT_EQ(sys_GetProcAddress(SYS_NO_LIBRARY, kProbeSymbol), nullptr);
  EXPECT_EQ(sys_GetProcAddress(0, kProbeSymbol), nullptr);
  EXPECT_EQ(sys_FreeLibrary(library), 0);
  EXPECT_EQ(sys_FreeLibrary(SYS_NO_LIBRARY), -1);
}

// With the shared library, "beside halvex" is the directory of
// libhalvex.so, not of the executable: a copy of it in a fresh directory,
// next to a probe of its own, must find that probe.
TEST_F(LibraryTest, SharedLibraryLooksBesideItself) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::copy_file(HALVEX_SHARED_FILE, dir / "libhalvex.so");
  fs::copy_file(std::string(PROBE_PATH_DIR) + "/libhalvexprobe.so", dir / "libhalvexprobe.so");
  void *halvex = dlopen((dir / "libhalvex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(halvex, nullptr) << dlerror();
  using LoadFunction = sys_library (*)(const char *);
  using ProcFunction = void *(*)(sys_library, const char *);
  auto load = reinterpret_cast<LoadFunction>(dlsym(halvex, "sys_LoadLibrary"));
  auto proc = reinterpret_cast<ProcFunction>(dlsym(halvex, "sys_GetProcAddress"));
  ASSERT_NE(load, nullptr);
  ASSERT_NE(proc, nullptr);
  const sys_library library = load(kProbe);
  ASSERT_NE(library, SYS_NO_LIBRARY);
  auto probe = reinterpret_cast<ProbeFunction>(proc(library, kProbeSymbol));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe(), kPathAnswer);
}

// A setuid program must not let whoever starts it choose the code it runs:
// there the search path is ignored. Run as an unprivileged user, a
// root-owned setuid copy of the look-up program is such a program.
constexpr uid_t kNobody = 65534;
constexpr mode_t kSetuidProgram = S_ISUID | 0755;
constexpr mode_t kOpenDirectory = 0755;
constexpr int kNotFound = 0;

// The program's exit status when run with these user and group ids.
int RunAs(const std::string &program, uid_t user) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(user) != 0 || setuid(user) != 0) _exit(kNotLoaded & 0xff);
    execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
    _exit(kNotLoaded & 0xff);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : kNotLoaded;
}

TEST_F(LibraryTest, SearchPathIsIgnoredInAPrivilegedProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "making a setuid program takes root";
  TempDir dir;
  const std::string program = dir / "lookup";
  ASSERT_EQ(chmod(dir.path().c_str(), kOpenDirectory), 0);
  std::filesystem::copy_file(LOOKUP_PROGRAM, program);
  ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(program.c_str(), kSetuidProgram), 0);
  SetSearchPath(PROBE_PATH_DIR);

  EXPECT_EQ(RunAs(program, 0), kPathAnswer);  // root runs it without a change of rights
  EXPECT_EQ(RunAs(program, kNobody), kNotFound);
}

}  // namespace

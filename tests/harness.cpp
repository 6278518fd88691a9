#include "harness.hpp"

#include "executable_file.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only for _GNU_SOURCE

namespace harness {
namespace {

[[noreturn]] void fail(const std::string& what)
{
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// One owned descriptor, closed when it goes.
class descriptor
{
public:
  descriptor() = default;
  explicit descriptor(int value) : value_(value) {}
  descriptor(descriptor&& other) noexcept : value_(std::exchange(other.value_, -1)) {}
  descriptor& operator=(descriptor&& other) noexcept
  {
    reset(std::exchange(other.value_, -1));
    return *this;
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() { reset(); }

  [[nodiscard]] int get() const { return value_; }
  [[nodiscard]] bool valid() const { return value_ >= 0; }
  void reset(int value = -1)
  {
    if (value_ >= 0) {
      ::close(value_);
    }
    value_ = value;
  }

private:
  int value_ = -1;
};

struct pipe_ends {
  descriptor read;
  descriptor write;
};

pipe_ends make_pipe()
{
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    fail("pipe");
  }
  return {descriptor{ends[0]}, descriptor{ends[1]}};
}

descriptor open_device(const char* path, int flags)
{
  descriptor opened{::open(path, flags | O_CLOEXEC)};
  if (!opened.valid()) {
    fail(std::string{"open "} + path);
  }
  return opened;
}

struct terminal_pair {
  descriptor master;
  descriptor slave;
};

terminal_pair open_terminal()
{
  descriptor master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    fail("pseudo-terminal");
  }
  const char* slave_name = ::ptsname(master.get());
  if (slave_name == nullptr) {
    fail("ptsname");
  }
  descriptor slave = open_device(slave_name, O_RDWR | O_NOCTTY);
  return {std::move(master), std::move(slave)};
}

std::string read_file(const std::string& path)
{
  std::ifstream in{path, std::ios::binary};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

std::string_view name_of(std::string_view variable)
{
  return variable.substr(0, variable.find('='));
}

std::vector<std::string> child_environment(const arrangement& how)
{
  std::vector<std::string> added = current_settings().launcher_environment;
  for (const auto& name : current_settings().launcher_passes) {
    if (const char* value = std::getenv(name.c_str()); value != nullptr) {
      added.push_back(name + "=" + value);
    }
  }
  added.insert(added.end(), how.environment.begin(), how.environment.end());
  std::vector<std::string> result;
  if (!how.clear_environment) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view variable{*entry};
      const bool overridden =
          std::ranges::any_of(added, [&](const std::string& each) { return name_of(each) == name_of(variable); });
      if (!overridden) {
        result.emplace_back(variable);
      }
    }
  }
  result.insert(result.end(), added.begin(), added.end());
  return result;
}

std::vector<char*> c_strings(std::vector<std::string>& strings)
{
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& text : strings) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

// Fills a pipe as far as it takes, so that the next write to it waits until
// its reader reads; returns how much it wrote.
std::size_t fill(const descriptor& write_end)
{
  // The smallest a pipe can be: one page.
  ::fcntl(write_end.get(), F_SETPIPE_SZ, 4096);
  const int flags = ::fcntl(write_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    fail("fcntl");
  }
  std::size_t filled = 0;
  const std::array<char, 512> filler{};
  for (ssize_t wrote = 0; (wrote = ::write(write_end.get(), filler.data(), filler.size())) > 0;) {
    filled += static_cast<std::size_t>(wrote);
  }
  if (::fcntl(write_end.get(), F_SETFL, flags) != 0) {
    fail("fcntl");
  }
  return filled;
}

// The descriptor a child gets for one of its standard streams, and what the
// parent keeps to collect it.
struct stream_plan {
  descriptor child;                        // installed as the stream; invalid means closed
  descriptor collect;                      // the parent reads this to its end
  descriptor held;                         // or keeps this open, unread, until the run ends
  std::string file;                        // or reads this file after the run
  std::size_t filled = 0;                  // bytes the harness put in first, which it drops from what it reads
  std::chrono::milliseconds read_after{};  // read from only this long after the program starts
};

stream_plan plan_output(output_target target)
{
  stream_plan plan;
  switch (target) {
  case output_target::pipe: {
    auto ends = make_pipe();
    plan.child = std::move(ends.write);
    plan.collect = std::move(ends.read);
    break;
  }
  case output_target::file: {
    std::string path = "/tmp/harness-XXXXXX";
    plan.child = descriptor{::mkostemp(path.data(), O_CLOEXEC)};
    if (!plan.child.valid()) {
      fail("mkostemp");
    }
    plan.file = path;
    break;
  }
  case output_target::terminal: {
    auto terminal = open_terminal();
    plan.child = std::move(terminal.slave);
    plan.collect = std::move(terminal.master);
    break;
  }
  case output_target::closed:
  case output_target::same_as_stdout:
    break;
  case output_target::read_only:
    plan.child = open_device("/dev/null", O_RDONLY);
    break;
  case output_target::full_device:
    plan.child = open_device("/dev/full", O_WRONLY);
    break;
  case output_target::broken_pipe:
    plan.child = std::move(make_pipe().write);  // the read end closes right here
    break;
  case output_target::hung_up_terminal:
    plan.child = std::move(open_terminal().slave);  // and the master closes here
    break;
  case output_target::full_nonblocking_pipe: {
    // Kept open but never read, so the pipe stays full for the whole run.
    auto ends = make_pipe();
    if (::fcntl(ends.write.get(), F_SETFL, O_NONBLOCK) != 0) {
      fail("fcntl");
    }
    const std::array<char, 4096> filler{};
    while (::write(ends.write.get(), filler.data(), filler.size()) > 0) {
    }
    plan.child = std::move(ends.write);
    plan.held = std::move(ends.read);
    break;
  }
  case output_target::full_pipe_read_late: {
    auto ends = make_pipe();
    plan.filled = fill(ends.write);
    plan.child = std::move(ends.write);
    plan.collect = std::move(ends.read);
    plan.read_after = std::chrono::milliseconds{3500};
    break;
  }
  case output_target::briefly_full_nonblocking_pipe:
  case output_target::long_full_nonblocking_pipe: {
    auto ends = make_pipe();
    plan.filled = fill(ends.write);
    if (::fcntl(ends.write.get(), F_SETFL, ::fcntl(ends.write.get(), F_GETFL) | O_NONBLOCK) != 0) {
      fail("fcntl");
    }
    plan.child = std::move(ends.write);
    plan.collect = std::move(ends.read);
    plan.read_after = std::chrono::milliseconds{target == output_target::briefly_full_nonblocking_pipe ? 300 : 3500};
    break;
  }
  }
  return plan;
}

stream_plan plan_input(input_source source)
{
  stream_plan plan;
  switch (source) {
  case input_source::null_device:
    plan.child = open_device("/dev/null", O_RDONLY);
    break;
  case input_source::closed:
    break;
  case input_source::pipe_with_data: {
    auto ends = make_pipe();
    constexpr std::string_view data = "1 2 3\nnot a number\n\n";
    if (::write(ends.write.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      fail("write stdin");
    }
    plan.child = std::move(ends.read);
    break;
  }
  case input_source::terminal: {
    auto terminal = open_terminal();
    plan.child = std::move(terminal.slave);
    plan.collect = std::move(terminal.master);  // held open so the terminal stays up
    break;
  }
  }
  return plan;
}

std::string link_target(const std::string& path)
{
  std::array<char, PATH_MAX> target{};
  const ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
  return size > 0 ? std::string{target.data(), static_cast<std::size_t>(size)} : std::string{};
}

// Whether one of the child's threads waits in write(2) on the pipe that
// /proc names pipe_name. Under Wine the descriptor is a copy of the one
// the harness installed, so it is matched by the pipe it leads to.
bool writing_to(pid_t child, const std::string& pipe_name)
{
#if defined(__x86_64__)
  constexpr bool x86_64_host = true;
#else
  constexpr bool x86_64_host = false;
#endif
  const std::string process = "/proc/" + std::to_string(child);
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator{process + "/task", error}) {
    std::ifstream syscall{task.path() / "syscall"};
    std::string number;
    std::string descriptor_number;
    if (!(syscall >> number >> descriptor_number)) {
      continue;
    }
    // write(2): 1 on x86-64 (and in an emulator, whose own call it is); 4
    // for an i386 program the kernel runs itself.
    if (number == "1" || (x86_64_host && number == "4")) {
      const long fd = std::strtol(descriptor_number.c_str(), nullptr, 16);
      if (link_target(process + "/fd/" + std::to_string(fd)) == pipe_name) {
        return true;
      }
    }
  }
  return false;
}

using clock = std::chrono::steady_clock;

// Whether the child began to write to the pipe before the deadline.
bool wait_until_writing(pid_t child, const std::string& pipe_name, clock::time_point deadline)
{
  while (!writing_to(child, pipe_name)) {
    if (clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
  return true;
}

// Reads every collected descriptor to its end, or until the deadline;
// returns whether it reached every end. A terminal's master reports EIO
// once the last slave is closed, which is its end of file.
bool drain(std::vector<std::pair<int, std::string*>> sources, clock::time_point deadline)
{
  while (!sources.empty()) {
    std::vector<pollfd> waiting;
    waiting.reserve(sources.size());
    for (const auto& source : sources) {
      waiting.push_back({source.first, POLLIN, 0});
    }
    if (clock::now() > deadline) {
      return false;
    }
    if (::poll(waiting.data(), waiting.size(), 1000) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("poll");
    }
    for (std::size_t i = waiting.size(); i-- > 0;) {
      if (waiting[i].revents == 0) {
        continue;
      }
      std::array<char, 4096> chunk{};
      const ssize_t count = ::read(waiting[i].fd, chunk.data(), chunk.size());
      if (count > 0) {
        sources[i].second->append(chunk.data(), static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return true;
}

// How the child ended: killed at the deadline if it has not ended by then.
int reap(pid_t child, clock::time_point deadline, bool& timed_out)
{
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(child, &status, timed_out ? 0 : WNOHANG);
    if (ended == child) {
      return status;
    }
    if (ended < 0 && errno != EINTR) {
      fail("waitpid");
    }
    if (!timed_out && clock::now() > deadline) {
      ::kill(child, SIGKILL);
      timed_out = true;
    } else if (ended == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
  }
}

// The architecture of the calls the filter sees: the harness's own, which
// is the child's, or its emulator's.
#if defined(__x86_64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_ARM;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t audit_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_S390X;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t audit_arch = AUDIT_ARCH_RISCV64;
#else
#error "no seccomp architecture known for this target: add it here"
#endif

// A seccomp filter that fails each refused call with its errno value and
// lets every other call through. Made before fork: the child only installs it.
#if defined(__x86_64__)
// An i386 program that an x86-64 kernel runs natively makes its calls as
// i386, by i386's numbers: those of the calls the tests refuse.
long i386_number(long number)
{
  switch (number) {
  case SYS_rt_sigaction:
    return 174;
  case SYS_rt_sigprocmask:
    return 175;
  case SYS_pread64:
    return 180;
  case SYS_sigaltstack:
    return 186;
  case SYS_timer_create:
    return 259;
  case SYS_tgkill:
    return 270;
  case SYS_rt_tgsigqueueinfo:
    return 335;
  default:
    throw std::invalid_argument{"no i386 number known for call " + std::to_string(number) + ": add it here"};
  }
}
#endif

// The filter's part for calls of one architecture: past it, if the call is
// of another.
void refuse_in(std::vector<sock_filter>& program, std::uint32_t arch, const std::vector<refused_call>& refused,
               long (*number_of)(long))
{
  const auto count = static_cast<std::uint8_t>(2 * refused.size() + 2);
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, count));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const auto& [number, error] : refused) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number_of(number)), 0, 1));
    program.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

std::vector<sock_filter> seccomp_filter(const std::vector<refused_call>& refused)
{
  if (refused.size() > 100) {
    throw std::invalid_argument{"too many refused calls for one jump of the filter"};
  }
  std::vector<sock_filter> program;
  refuse_in(program, audit_arch, refused, [](long number) { return number; });
#if defined(__x86_64__)
  refuse_in(program, AUDIT_ARCH_I386, refused, i386_number);
#endif
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// The steps a child takes between fork and exec, each of which it reports
// if it fails.
enum class start_step : std::uint8_t {
  streams,
  signal_mask,
  alarm,
  fixed_layout,
  limits,
  working_directory,
  mount_namespace,
  private_root,
  debug_folder,
  hidden_mapped_files,
  hidden_proc,
  seccomp_filter,
  exec,
};

// What the child reported through its pipe before exec, if anything: the
// step, its errno, and whether it is a precondition this machine may not
// grant (a mount namespace of the child's own) rather than a fault. A child
// that reported has exited, and is reaped here.
std::optional<std::pair<std::string, bool>> start_failure(int pipe, pid_t child)
{
  std::array<int, 2> report{};
  ssize_t got = 0;
  do {
    got = ::read(pipe, report.data(), sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof report)) {
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  static constexpr std::array<std::pair<const char*, bool>, 13> steps{{
      {"dup2 of its standard streams", false},
      {"sigprocmask", false},
      {"setitimer", false},
      {"personality(ADDR_NO_RANDOMIZE)", false},
      {"setrlimit", false},
      {"chdir to its working directory", false},
      {"needs a mount namespace of its own: unshare(CLONE_NEWNS)", true},
      {"needs a mount namespace of its own: making / private, which needs / to be a mount point (not a chroot)", true},
      {"needs a mount namespace of its own: bind-mounting a folder over /usr/lib/debug", true},
      {"needs a mount namespace of its own: mounting over /proc/self/map_files", true},
      {"needs a mount namespace of its own: mounting over /proc", true},
      {"prctl, to set its seccomp filter", false},
      {"execve", false},
  }};
  const auto step = static_cast<std::size_t>(report[0]);
  if (step >= steps.size()) {
    return std::pair{"an unknown step", false};
  }
  return std::pair{std::string{steps.at(step).first} + " failed: " + std::strerror(report[1]), steps.at(step).second};
}

}  // namespace

settings& current_settings()
{
  static settings instance;
  return instance;
}

bool mingw_gcc_lto()
{
  const auto& given = current_settings();
  return given.windows && given.lto && given.compiler == "GNU";
}

int wine_major()
{
  const std::string_view version = current_settings().wine_version;
  const std::string_view lead = "wine-";
  if (!version.starts_with(lead)) {
    return 0;
  }
  return static_cast<int>(std::strtol(std::string{version.substr(lead.size())}.c_str(), nullptr, 10));
}

bool linkage_names_in_line_tables()
{
  return current_settings().compiler == "GNU" && !mingw_gcc_lto();
}

const char* const usage =
    "usage: cli-tests [gtest flags] --program=PATH --failing-check=PATH --forced-failure-program=PATH\n"
    "                 --long-name-check=PATH --deep-check=PATH --thread-check=PATH --outside-main-check=PATH\n"
    "                 --recursion-check=PATH --shapes-check=PATH\n"
    "                 --edited-program=PATH --source-dir=PATH\n"
    "                 --strip=PATH\n"
    "                 --hooked-program=PATH [--elsewhere-program=PATH] [--dynamic-program=PATH]\n"
    "                 [--no-eh-frame-hdr-program=PATH] [--rebuilt-program=PATH]\n"
    "                 [--library-host-exported=PATH] [--library-host-loader=PATH]\n"
    "                 [--objcopy=PATH] [--objdump=PATH] [--eu-strip=PATH]\n"
    "                 [--compiler=ID]\n"
    "                 [--build-type=TYPE] [--dynamic] [--lto]\n"
    "                 [--launcher=PATH]... [--launcher-env=NAME=VALUE]... [--launcher-pass=NAME]...\n"
    "                 [--platform=windows] [--wine-version=VERSION] [--sanitized]\n"
    "                 [--dll-host=PATH] [--console-host=PATH --display-file=PATH]\n"
    "                 [--console-skip=REASON] [--skip=REASON] [--emulated=PATH] [--campaign-cases=N]\n"
    "                 [--campaign-case=N]\n"
    "  --program                 the program under test\n"
    "  --failing-check           the test-only program whose check fails\n"
    "  --forced-failure-program  the program built so that its own check fails\n"
    "  --long-name-check         the test-only program that fails under a frame with a very long name\n"
    "  --deep-check              the test-only program that fails deeper below main than a trace goes\n"
    "  --thread-check            the test-only program that fails on a thread of its own\n"
    "  --outside-main-check      the test-only program that fails before main starts or after it returns\n"
    "  --recursion-check         the test-only program that fails at the bottom of a recursion\n"
    "  --shapes-check            the test-only program that fails in a lambda, a template, and other shapes\n"
    "  --edited-program          the program with the change the README has its reader make\n"
    "  --hooked-program          failing-check with a test build of the trace, whose steps can be made to fall short\n"
    "  --check-build             a failing check built another way: inside an inline function, unoptimised\n"
    "  --elsewhere-program       Linux: the program, made to fail, built as for another platform\n"
    "  --dynamic-program         Linux: failing-check, linked dynamically\n"
    "  --no-eh-frame-hdr-program Linux: failing-check, linked without .eh_frame_hdr\n"
    "  --rebuilt-program         Linux: failing-check built again, its lines one further down\n"
    "  --library-host-exported   Linux: fails in a library it links, which takes the program's exported trace\n"
    "  --library-host-loader     Linux: fails in a library it dlopen()s, which has a trace of its own\n"
    "  --objcopy                 the objcopy that fits the programs\n"
    "  --objdump                 binutils' objdump that fits the programs\n"
    "  --eu-strip                elfutils' eu-strip, where it is installed\n"
    "  --dynamic                 the programs are linked dynamically\n"
    "  --lto                     the programs are optimised at the link\n"
    "  --dll-host                Windows: runs failing-check's code from a DLL that the loader moves\n"
    "  --compiler                the compiler that built the programs, as CMake names it\n"
    "  --build-type              the build type they were built with, as CMake names it\n"
    "  --source-dir              the source tree, where the checks' locations are looked up\n"
    "  --strip                   the strip that fits the programs\n"
    "  --console-host            Windows: the helper that runs a program in a console of its own\n"
    "  --display-file            Windows: the file that names the X display the console host uses\n"
    "  --console-skip            skip the console tests with this reason\n"
    "  --launcher                a command put before each program, such as an emulator\n"
    "  --launcher-env            a variable the launcher needs, even in a cleared environment\n"
    "  --launcher-pass           a variable of the tests' own that the launcher needs, even in a cleared one\n"
    "  --platform=windows        the programs are Windows executables\n"
    "  --wine-version            Windows: the Wine they run under, as wine --version says it\n"
    "  --sanitized               the programs are built with sanitizers\n"
    "  --skip                    skip every test with this reason; no program is needed\n"
    "  --emulated                the programs run under this emulator, whose limits some tests skip\n"
    "  --campaign-cases          how many damaged copies of failing-check the campaign runs (200)\n"
    "  --campaign-case           run the campaign's case N alone\n"
    "CTest passes these; to run one test, use ctest --preset dev -R NAME\n";

std::string parse_settings(int argc, char** argv)
{
  auto& given = current_settings();
  struct single_flag {
    std::string_view prefix;
    std::string* target;
    bool required;
  };
  const std::vector<single_flag> single = {
      {"--program=", &given.program, true},
      {"--failing-check=", &given.failing_check, true},
      {"--forced-failure-program=", &given.forced_failure_program, true},
      {"--long-name-check=", &given.long_name_check, true},
      {"--deep-check=", &given.deep_check, true},
      {"--thread-check=", &given.thread_check, true},
      {"--outside-main-check=", &given.outside_main_check, true},
      {"--recursion-check=", &given.recursion_check, true},
      {"--shapes-check=", &given.shapes_check, true},
      {"--edited-program=", &given.edited_program, true},
      {"--compiler=", &given.compiler, false},
      {"--build-type=", &given.build_type, false},
      {"--dll-host=", &given.dll_host, false},
      {"--elsewhere-program=", &given.elsewhere_program, false},
      {"--dynamic-program=", &given.dynamic_program, false},
      {"--library-host-exported=", &given.library_host_exported, false},
      {"--library-host-loader=", &given.library_host_loader, false},
      {"--no-eh-frame-hdr-program=", &given.no_eh_frame_hdr_program, false},
      {"--rebuilt-program=", &given.rebuilt_program, false},
      {"--hooked-program=", &given.hooked_program, true},
      {"--objcopy=", &given.objcopy, false},
      {"--eu-strip=", &given.eu_strip, false},
      {"--objdump=", &given.objdump, false},
      {"--source-dir=", &given.source_dir, true},
      {"--strip=", &given.strip, true},
      {"--console-host=", &given.console_host, false},
      {"--display-file=", &given.display_file, false},
      {"--console-skip=", &given.console_skip_reason, false},
      {"--skip=", &given.skip_reason, false},
      {"--emulated=", &given.emulator, false},
      {"--wine-version=", &given.wine_version, false},
  };
  const std::vector<std::pair<std::string_view, std::vector<std::string>*>> repeated = {
      {"--launcher=", &given.launcher},
      {"--launcher-env=", &given.launcher_environment},
      {"--launcher-pass=", &given.launcher_passes},
      {"--check-build=", &given.check_builds},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument{argv[i]};
    const bool windows = argument == "--platform=windows";
    const bool sanitized = argument == "--sanitized";
    const bool dynamic = argument == "--dynamic";
    const bool lto = argument == "--lto";
    given.lto = given.lto || lto;
    given.windows = given.windows || windows;
    given.sanitized = given.sanitized || sanitized;
    given.dynamic = given.dynamic || dynamic;
    bool known = windows || sanitized || dynamic || lto;
    for (const auto& [prefix, target] : {std::pair{std::string_view{"--campaign-cases="}, &given.campaign_cases},
                                         std::pair{std::string_view{"--campaign-case="}, &given.campaign_case}}) {
      if (argument.starts_with(prefix)) {
        *target = std::strtol(std::string{argument.substr(prefix.size())}.c_str(), nullptr, 10);
        known = true;
      }
    }
    for (const auto& [prefix, target, required] : single) {
      if (argument.starts_with(prefix)) {
        *target = argument.substr(prefix.size());
        known = true;
      }
    }
    for (const auto& [prefix, target] : repeated) {
      if (argument.starts_with(prefix)) {
        target->emplace_back(argument.substr(prefix.size()));
        known = true;
      }
    }
    if (!known) {
      return "unknown argument " + std::string{argument};
    }
  }
  if (!given.skip_reason.empty()) {
    return {};
  }
  for (const auto& [prefix, target, required] : single) {
    if (required && target->empty()) {
      return std::string{prefix.substr(0, prefix.size() - 1)} + " is missing";
    }
  }
  // A cross build links dynamically where its C library has no -static-pie:
  // the program itself says so, by the loader it names.
  if (!given.windows && std::filesystem::is_regular_file(given.failing_check)) {
    const executable_file::file program{given.failing_check};
    given.dynamic = given.dynamic || (program.is_elf() && program.region_of(".interp").has_value());
  }
  return {};
}

outcome run(const std::string& program, const arrangement& how)
{
  if (how.err == output_target::same_as_stdout && how.out != output_target::pipe &&
      how.out != output_target::terminal) {
    throw std::invalid_argument("stderr can share stdout only when stdout is a pipe or a terminal, which it reads");
  }
  if (how.while_stderr_waits && how.err != output_target::pipe) {
    throw std::invalid_argument("the harness can hold stderr back only when it is a pipe");
  }
  stream_plan in = plan_input(how.in);
  stream_plan out = plan_output(how.out);
  stream_plan err = plan_output(how.err);
  const std::size_t filler = how.while_stderr_waits ? fill(err.child) : 0;
  const std::string err_pipe = filler > 0 ? link_target("/proc/self/fd/" + std::to_string(err.child.get())) : "";
  const int err_child = how.err == output_target::same_as_stdout ? out.child.get() : err.child.get();

  std::vector<std::string> command = current_settings().launcher;
  command.push_back(program);
  command.insert(command.end(), how.arguments.begin(), how.arguments.end());
  auto environment = child_environment(how);
  auto argv = c_strings(command);
  auto envp = c_strings(environment);
  auto filter = seccomp_filter(how.refused_calls);
  const sock_fprog filter_program{static_cast<unsigned short>(filter.size()), filter.data()};
  sigset_t blocked{};
  sigemptyset(&blocked);
  for (const int each : how.blocked_signals) {
    sigaddset(&blocked, each);
  }
  for (const int each : how.pending_signals) {
    sigaddset(&blocked, each);
  }

  // The child tells, before it execs, which step failed and its errno; a
  // successful exec closes the pipe's writing end, and the parent reads
  // end of file.
  pipe_ends start_report = make_pipe();
  const pid_t child = ::fork();
  if (child < 0) {
    fail("fork");
  }
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    const auto give_up = [&](start_step step) {
      const std::array<int, 2> report{static_cast<int>(step), errno};
      [[maybe_unused]] const auto written = ::write(start_report.write.get(), report.data(), sizeof report);
      ::_exit(126);
    };
    const std::array<int, 3> wanted = {in.child.get(), out.child.get(), err_child};
    for (int stream = 0; stream < 3; ++stream) {
      const int source = wanted[static_cast<std::size_t>(stream)];
      if (source < 0) {
        ::close(stream);
      } else if (::dup2(source, stream) < 0) {
        give_up(start_step::streams);
      }
    }
    // Whatever the test binary was given, the child starts from the
    // defaults and then what the arrangement hands it.
    for (const int each : {SIGPIPE, SIGXFSZ, SIGSEGV, SIGBUS}) {
      ::signal(each, SIG_DFL);
    }
    for (const int each : how.ignored_signals) {
      ::signal(each, SIG_IGN);
    }
    if (::sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0) {
      give_up(start_step::signal_mask);
    }
    for (const int each : how.pending_signals) {
      ::kill(::getpid(), each);
    }
    if (how.alarm.count() > 0) {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(how.alarm).count();
      itimerval ring{};
      ring.it_value.tv_sec = static_cast<time_t>(micros / 1'000'000);
      ring.it_value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
      if (::setitimer(ITIMER_REAL, &ring, nullptr) != 0) {
        give_up(start_step::alarm);
      }
    }
    if (how.fixed_layout && ::personality(ADDR_NO_RANDOMIZE) < 0) {
      give_up(start_step::fixed_layout);
    }
    for (const auto& [resource, value] : how.limits) {
      const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (::setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) != 0) {
        give_up(start_step::limits);
      }
    }
    if (!how.working_directory.empty() && ::chdir(how.working_directory.c_str()) != 0) {
      give_up(start_step::working_directory);
    }
    // Mounted where only this child sees it, and gone when it ends; after
    // exec, /proc/self is still this process. A mount namespace of one's
    // own needs privilege, and / must be a mount point to be made private
    // (in a chroot it is not): where either fails, the outcome says so.
    if (!how.debug_folder.empty() || how.hide_mapped_files || how.hide_proc) {
      if (::unshare(CLONE_NEWNS) != 0) {
        give_up(start_step::mount_namespace);
      }
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        give_up(start_step::private_root);
      }
    }
    if (!how.debug_folder.empty() &&
        ::mount(how.debug_folder.c_str(), "/usr/lib/debug", nullptr, MS_BIND, nullptr) != 0) {
      give_up(start_step::debug_folder);
    }
    if (how.hide_mapped_files && ::mount("none", "/proc/self/map_files", "tmpfs", MS_RDONLY, nullptr) != 0) {
      give_up(start_step::hidden_mapped_files);
    }
    if (how.hide_proc && ::mount("none", "/proc", "tmpfs", MS_RDONLY, nullptr) != 0) {
      give_up(start_step::hidden_proc);
    }
    // Last, so that nothing above is refused.
    if (!how.refused_calls.empty() && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                       ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter_program) != 0)) {
      give_up(start_step::seccomp_filter);
    }
    ::execve(argv[0], argv.data(), envp.data());
    give_up(start_step::exec);
  }
  start_report.write.reset();
  if (auto not_started = start_failure(start_report.read.get(), child)) {
    if (not_started->second) {
      outcome refused;
      refused.unavailable = std::move(not_started->first);
      return refused;
    }
    throw std::runtime_error("the child of " + program + " did not start: " + not_started->first);
  }

  // Only the child may hold the writing ends, so that reads see end of file.
  in.child.reset();
  out.child.reset();
  err.child.reset();

  outcome result;
  std::vector<std::pair<int, std::string*>> sources;
  if (how.err == output_target::same_as_stdout) {
    // Both streams arrive on stdout's pipe or terminal: report them as one.
    sources.emplace_back(out.collect.get(), &result.err.emplace());
  } else {
    if (out.collect.valid()) {
      sources.emplace_back(out.collect.get(), &result.out.emplace());
    }
    if (err.collect.valid()) {
      sources.emplace_back(err.collect.get(), &result.err.emplace());
    }
  }
  const auto deadline = clock::now() + how.time_limit;
  bool timed_out = false;
  if (filler > 0) {
    if (wait_until_writing(child, err_pipe, deadline)) {
      how.while_stderr_waits(child);
    } else {
      ::kill(child, SIGKILL);
      timed_out = true;
    }
  }
  std::this_thread::sleep_for(std::max(out.read_after, err.read_after));
  if (!drain(sources, deadline)) {
    ::kill(child, SIGKILL);
    timed_out = true;
  }
  if (result.err) {
    result.err->erase(0, std::min(filler + err.filled, result.err->size()));
  }
  if (result.out) {
    result.out->erase(0, std::min(out.filled, result.out->size()));
  }
  const int status = reap(child, deadline, timed_out);
  result.timed_out = timed_out;
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  for (const auto* plan : {&out, &err}) {
    if (!plan->file.empty()) {
      (plan == &out ? result.out : result.err) = read_file(plan->file);
      ::unlink(plan->file.c_str());
    }
  }
  return result;
}

long limit_of(const arrangement& how, int resource)
{
  const auto found =
      std::ranges::find_if(how.limits, [&](const resource_limit& each) { return each.resource == resource; });
  return found == how.limits.end() ? -1 : found->value;
}

std::string as_seen(const std::string& received)
{
  std::string seen;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i] == '\r') {
      continue;
    }
    if (received.compare(i, 2, "\x1b[") == 0) {
      // A control sequence runs to its final byte, a letter.
      i = received.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", i + 2);
      if (i == std::string::npos) {
        break;
      }
      continue;
    }
    seen.push_back(received[i]);
  }
  return seen;
}

}  // namespace harness

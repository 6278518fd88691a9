#pragma once

// Runs a built program as a child process under a chosen arrangement of its
// standard streams, and collects what it wrote and how it ended.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// Each way a write can fail is here once: the errno it gives is in brackets.
enum class output_target {
  pipe,                   // a pipe read to its end
  file,                   // a regular file, read back afterwards
  terminal,               // the slave side of a pseudo-terminal
  closed,                 // no descriptor at all [EBADF]
  read_only,              // a descriptor open for reading only [EBADF]
  full_device,            // /dev/full: no space left [ENOSPC]
  broken_pipe,            // a pipe whose reader has already gone [EPIPE, and SIGPIPE]
  hung_up_terminal,       // a terminal whose other side has closed [EIO]
  full_nonblocking_pipe,  // a pipe already full, set not to block [EAGAIN]
  // The same, but read from a moment after the program starts: where a
  // write finds no room, there will be some soon; or only from well past
  // the few seconds a write waits for room.
  briefly_full_nonblocking_pipe,
  long_full_nonblocking_pipe,
  // A pipe already full, which a write waits on, as it does on a slow
  // reader: read from only some seconds after the program starts.
  full_pipe_read_late,
  same_as_stdout,  // stderr only: shares stdout's pipe or terminal, so the order of the two shows
};

enum class input_source {
  null_device,  // /dev/null
  closed,
  pipe_with_data,  // a pipe holding a few lines, then end of file
  terminal,
};

// A limit a parent puts on its child with setrlimit: RLIMIT_FSIZE [EFBIG, and
// SIGXFSZ], RLIMIT_STACK, RLIMIT_AS, RLIMIT_NOFILE and so on.
struct resource_limit {
  int resource;
  long value;
};

// A system call that a seccomp filter, as a sandbox sets one, fails with an
// errno value instead of running it.
struct refused_call {
  long number;  // SYS_...
  int error;
};

struct arrangement {
  input_source in = input_source::null_device;
  output_target out = output_target::pipe;
  output_target err = output_target::pipe;
  // What a parent hands down across exec besides its limits: signals it
  // ignores (some shells ignore SIGPIPE), signals it blocks, signals left
  // pending (blocked, and raised before exec), a seccomp filter, and the
  // working directory.
  std::vector<int> ignored_signals{};
  std::vector<int> blocked_signals{};
  std::vector<int> pending_signals{};
  std::vector<refused_call> refused_calls{};
  std::string working_directory{};
  // A folder to stand in for /usr/lib/debug, seen by the child alone (in a
  // mount namespace of its own): where it finds debug files by build id.
  std::string debug_folder{};
  // /proc/self/map_files hidden from the child, by the same means, as some
  // kernels and sandboxes hide it.
  bool hide_mapped_files = false;
  // All of /proc hidden from the child, by the same means, as a minimal
  // container or a sandbox may leave it.
  bool hide_proc = false;
  std::vector<resource_limit> limits{};
  // Without address-space randomisation, which moves the start of the stack
  // by up to two pages from run to run: near a stack limit, what a run
  // needs then repeats exactly.
  bool fixed_layout = false;
  // With stderr a pipe: run, given the child's process id, while the
  // program waits to write its first bytes there, which the harness holds
  // back until this returns. For a failed check, that is after the report
  // and before the trace.
  std::function<void(pid_t)> while_stderr_waits{};
  std::vector<std::string> arguments{};
  bool clear_environment = false;          // start from nothing but the launcher's own variables
  std::vector<std::string> environment{};  // NAME=VALUE, added to what the child inherits
  // An alarm the parent sets before exec (ITIMER_REAL, which exec keeps):
  // SIGALRM ends the child this long after it starts, unless zero.
  std::chrono::milliseconds alarm{0};
  // Past this the child is killed, and the outcome says it timed out.
  std::chrono::milliseconds time_limit{std::chrono::seconds{60}};
};

// What a stream received, where the harness could read it back: none for a
// stream that went nowhere readable.
struct outcome {
  std::optional<std::string> out;  // stdout, as a pipe, file or terminal received it
  std::optional<std::string> err;  // stderr as a pipe received it, or both streams when they share one
  int exit_status = -1;            // -1 unless the process exited
  int signal = 0;                  // the signal that killed it, or 0
  bool timed_out = false;          // it ran past the arrangement's time limit, and was killed
  // Set when the program was not run because this machine does not grant
  // what the arrangement needs (a mount namespace of its own): the step
  // that failed, and why. Any other step that fails throws.
  std::optional<std::string> unavailable{};
};

// What the test binary was told at registration: the programs under test, and
// a launcher (such as an emulator) placed before each of them.
struct settings {
  std::vector<std::string> launcher;
  std::vector<std::string> launcher_environment;  // NAME=VALUE the launcher needs, given even in a cleared environment
  std::vector<std::string> launcher_passes;       // NAMEs the launcher needs from the tests' own environment
  bool windows = false;                           // the programs are Windows executables
  bool sanitized = false;                         // the programs are built with sanitizers, whose runtime has needs
  bool dynamic = false;                           // the programs are linked dynamically
  bool lto = false;                               // the programs are optimised at the link
  std::string compiler;                           // the compiler that built them, as CMake names it: GNU, Clang
  std::string build_type;                         // how: Release, Debug, or empty for a plain build
  std::string program;                            // the program itself
  std::string failing_check;                      // the test-only program whose check fails
  std::string forced_failure_program;             // the program, built so that its own check fails
  std::string long_name_check;                    // a failing check under a frame with a very long name
  std::string deep_check;                         // a failing check deeper below main than a trace goes
  std::string thread_check;                       // a failing check on a thread of the program's own
  std::string outside_main_check;                 // a failing check before main starts or after it returns
  std::string recursion_check;                    // a failing check at the bottom of a recursion
  std::string shapes_check;                       // a failing check in a lambda, a template, and others
  std::string edited_program;                     // the program with the README's change: a check that fails
  std::string elsewhere_program;                  // Linux: the program, failing, built as for another platform
  std::string dynamic_program;                    // Linux: failing-check, linked dynamically
  std::string library_host_exported;              // Linux: a check in a linked library, the program's trace
  std::string library_host_loader;                // Linux: a check in a dlopen()ed library with a trace of its own
  std::string no_eh_frame_hdr_program;            // Linux: failing-check, linked without .eh_frame_hdr
  std::string rebuilt_program;                    // Linux: failing-check built again, its lines one further down
  std::string hooked_program;                     // failing-check with a test build of the trace (its hooks)
  std::vector<std::string> check_builds;          // failed checks as other builds place them: inlined, unoptimised
  std::string dll_host;                           // Windows: runs failing-check's code from a DLL the loader moves
  std::string source_dir;                         // where the sources of those programs are
  std::string strip;                              // the strip that fits the programs
  std::string objcopy;                            // Linux: the objcopy that fits them
  std::string objdump;                            // binutils' objdump that fits them
  std::string eu_strip;                           // Linux: elfutils' eu-strip, or empty where it is not installed
  std::string console_host;                       // Windows: runs a program in a console of its own
  std::string display_file;                       // Windows: holds the X display for the console host
  std::string console_skip_reason;                // set when the console tests cannot run here
  std::string skip_reason;                        // set when the programs cannot be run here
  std::string emulator;                           // set when the programs run under this emulator
  std::string wine_version;                       // Windows: the Wine they run under, as its --version says it
  long campaign_cases = 200;                      // how many damaged copies the campaign runs
  long campaign_case = -1;                        // or the one case it runs alone
};

// The limit of that resource in how, or -1.
long limit_of(const harness::arrangement& how, int resource);

settings& current_settings();

// Whether the programs are MinGW GCC's, optimised at the link: their debug
// information names no inlined function, and names the others as they are
// written, not as the symbols spell them.
bool mingw_gcc_lto();

// The major version of the Wine the programs run under ("wine-10.0": 10),
// or 0 where they do not run under Wine.
int wine_major();

// Whether the line tables name a function as the symbols spell it, as
// g++'s do but for that build; clang's name it as it is written.
bool linkage_names_in_line_tables();

// The test binary's own flags, as its usage message lists them.
extern const char* const usage;

// Reads the flags in usage from the test binary's command line. Returns what
// is wrong with them, or an empty string: a flag it does not know, or one of
// the programs missing (they may be left out only with --skip).
std::string parse_settings(int argc, char** argv);

outcome run(const std::string& program, const arrangement& how);

// The text a terminal shows for what it received: without the carriage
// returns it adds to line ends, and without the escape sequences that Wine's
// console sends around each write to hide the cursor.
std::string as_seen(const std::string& received);

}  // namespace harness
